#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quillet::testkit {

// Network helpers for the sandbox's own network namespace. They throw
// std::runtime_error with the tool's error text when a step fails.

// A veth pair: name stays in the test's namespace (eth0, eth1, eth0.11...),
// peer in the test's namespace too unless peer_netns names a namespace made
// by make_peer_netns.
void add_veth(const std::string& name, const std::string& peer, const std::string& peer_netns = {});
void set_address(const std::string& dev, const std::string& cidr);
// The WAN port eth0 holds cidr alone (empty: no address), and the nmcli
// fake reports it, as NetworkManager does on a box: the WAN-admin decision
// asks NetworkManager again only when the kernel's addresses change. The
// fake's earlier rules come first: fake_reset() before changing an answer.
void wan_address(const std::string& cidr);
void link_up(const std::string& dev);
// A named network namespace standing for a client device; removed when the
// test process ends.
void make_peer_netns(const std::string& name);
// A client device on the box's LAN: namespace name (as make_peer_netns)
// joined to the box's eth1 by a veth whose far end is "<name>0", the box at
// 10.0.10.1/24 and the client at client_cidr, every link up.
void add_lan_client(const std::string& name, const std::string& client_cidr = "10.0.10.25/24");
// A device in namespace name (as make_peer_netns) on the box's bridge: a
// veth whose box end "lp-<name>" is a port of bridge and whose own end wlan0
// has mac and cidr. Returns once the port forwards.
void join_bridge(const std::string& name, const std::string& mac, const std::string& cidr,
                 const std::string& bridge = "eth1");
// Runs argv inside the named namespace; returns its exit code.
int run_in_netns(const std::string& netns, const std::vector<std::string>& argv);
// A neighbour entry on dev: state "reachable", "stale", "permanent", "failed"...
// A listening TCP socket on ip:port made inside the named namespace (from
// make_peer_netns), so only traffic routed into that namespace reaches it.
// Throws std::runtime_error when it cannot be made.
int listen_in_netns(const std::string& netns, const std::string& ip, int port);
void plant_neighbour(const std::string& ip, const std::string& mac, const std::string& dev,
                     const std::string& state = "permanent");
// A UDP socket made inside the named namespace, bound to ip:port (port 0:
// any). Throws std::runtime_error when it cannot be made.
int udp_socket_in_netns(const std::string& netns, const std::string& ip, int port);
// A TCP connection made inside the named namespace to ip:port, from source
// when given (an address of that namespace). Returns the connected socket;
// throws std::runtime_error when it cannot connect.
int connect_from_netns(const std::string& netns, const std::string& ip, int port, const std::string& source = {});
// One ARP request, made by hand, from the named namespace out of dev to
// target_ip: its frame comes from frame_mac, and its payload says that
// sender_ip is at sender_mac. What a hostile device sends to make the box
// take its address for another's MAC.
void send_arp_request(const std::string& netns, const std::string& dev, const std::string& frame_mac,
                      const std::string& sender_mac, const std::string& sender_ip, const std::string& target_ip);
// One ARP reply, made by hand, from the named namespace out of dev,
// straight to to_mac: its frame comes from frame_mac, and its payload says
// that sender_ip is at sender_mac, answering to_ip at to_mac.
void send_arp_reply(const std::string& netns, const std::string& dev, const std::string& frame_mac,
                    const std::string& sender_mac, const std::string& sender_ip, const std::string& to_mac,
                    const std::string& to_ip);
// One DHCP message, made by hand: what a device sends to release or take a
// lease in another's name. type is option 53 (3 request, 7 release);
// chaddr the hardware address it claims; client_id option 61 as dnsmasq's
// lease file shows it ("01:02:00:..."); requested_ip option 50, server_id
// option 54. Empty fields are left out (ciaddr 0.0.0.0).
struct DhcpMessage {
  int type = 0;
  std::string chaddr, client_id, ciaddr, requested_ip, server_id;
};
// Sends message over UDP from port 68 of the named namespace to
// server_ip:67.
void send_dhcp_message(const std::string& netns, const std::string& server_ip, const DhcpMessage& message);
// One IPv6 Neighbour Discovery message, made by hand, from the named
// namespace out of dev to all nodes, from frame_mac and its link-local
// address, whose source link-layer option names option_mac: a Router
// Advertisement with lifetime 0, or a Neighbour Solicitation for
// target_ip6 (an address of the box). What a hostile device sends to make
// the box's IPv6 neighbour table hold another's MAC.
enum class Discovery { RouterAdvertisement, NeighbourSolicitation };
void send_neighbour_discovery(const std::string& netns, const std::string& dev, const std::string& frame_mac,
                              Discovery kind, const std::string& option_mac, const std::string& target_ip6 = {});
// While it lives, the device in the named namespace answers ARP requests
// for ip (its address on dev, of mac) only after delay, as a phone in
// power save does: its kernel's own ARP replies are dropped there (an nft
// table of its namespace), and each request is answered by hand that late.
class LateArpAnswers {
 public:
  LateArpAnswers(std::string netns, std::string dev, std::string mac, std::string ip,
                 std::chrono::milliseconds delay);
  ~LateArpAnswers();
  LateArpAnswers(const LateArpAnswers&) = delete;
  LateArpAnswers& operator=(const LateArpAnswers&) = delete;
  // How many requests it has answered.
  int answered() const { return answered_; }

 private:
  void run();

  std::string netns_, dev_, mac_, ip_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  std::atomic<bool> done_ = false;
  std::atomic<int> answered_ = 0;
  std::thread thread_;
};

// Whether a connection from the named namespace to ip:port succeeds within
// 30 s: the port of a program just started has opened.
bool reachable_from_netns(const std::string& netns, const std::string& ip, int port);

}  // namespace quillet::testkit
