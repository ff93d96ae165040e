/*
 * Builds small test networks from veth pairs and named network namespaces, and sends hand-made
 * frames and datagrams from inside them. Links, addresses and namespaces are set up by running the
 * ip program through one helper that throws on failure. Sockets come from socket_in_netns, which
 * enters the namespace on a thread of its own, so the caller's thread stays where it was. The ARP
 * and IPv6 senders lay out whole Ethernet frames and pass them to send_frame. A namespace must
 * exist before a socket is asked for in it.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fake_commands.h"
#include "platform/command.h"
#include "running_program.h"

namespace quillet::testkit {
namespace {

// Throws with the whole command line and its error output, so each set-up step can count on the
// ones before it.
void ip(const std::vector<std::string>& args) {
  command::Argv argv{"/usr/sbin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = command::run(argv, std::chrono::seconds(10));
  if (!r.ok()) {
    std::string shown;
    for (const auto& a : argv) shown += a + " ";
    throw std::runtime_error(shown + "failed: " + r.err + r.error);
  }
}

// The -d option adds the bridge port details that await_link_ready searches for, and -o puts the
// link on one line. A failed call gives an empty string, which reads as "not up yet" and lets the
// polling go on.
std::string link_details(const std::string& dev) {
  const auto r = command::run({"/usr/sbin/ip", "-d", "-o", "link", "show", "dev", dev}, std::chrono::seconds(10));
  return r.ok() ? r.out : std::string{};
}

// The kernel finishes bringing a link up on its own time (its link-watch
// work): until then the link drops what it is given, and a bridge port does
// not forward. A test whose first packet must arrive waits for it.
void await_link_ready(const std::string& dev) {
  const bool ready = wait_until(
      [&] {
        const auto details = link_details(dev);
        const bool up = details.find(" state UP ") != std::string::npos;
        // A link outside a bridge is ready once its state is UP; a bridge port must also be
        // forwarding.
        const bool port = details.find("bridge_slave") != std::string::npos;
        return up && (!port || details.find("bridge_slave state forwarding") != std::string::npos);
      },
      std::chrono::seconds(10));
  if (!ready) throw std::runtime_error(dev + " did not come up: " + link_details(dev));
}

}  // namespace

// Moving a link into another namespace takes it down, so a peer that is moved stays down here and
// the caller raises it inside its namespace.
void add_veth(const std::string& name, const std::string& peer, const std::string& peer_netns) {
  ip({"link", "add", name, "type", "veth", "peer", "name", peer});
  if (!peer_netns.empty()) ip({"link", "set", peer, "netns", peer_netns});
  link_up(name);
  if (peer_netns.empty()) link_up(peer);
}

void set_address(const std::string& dev, const std::string& cidr) { ip({"addr", "add", cidr, "dev", dev}); }

// Changes the kernel's address and the fake nmcli's answer together, so code that reads either one
// sees the same value. An empty cidr leaves eth0 without an IPv4 address and makes nmcli answer
// with an empty line.
void wan_address(const std::string& cidr) {
  ip({"-4", "addr", "flush", "dev", "eth0"});
  if (!cidr.empty()) set_address("eth0", cidr);
  fake_reply("nmcli", {"-g", "IP4.ADDRESS", "device", "show", "eth0"}, {0, cidr + "\n"});
}

void link_up(const std::string& dev) { ip({"link", "set", dev, "up"}); }

void make_peer_netns(const std::string& name) {
  // Named namespaces live under /run/netns, which is the sandbox's own tmpfs.
  ip({"netns", "add", name});
  // The loopback link of a new namespace starts down.
  ip({"-n", name, "link", "set", "lo", "up"});
}

// Makes eth1 one end of a veth pair and gives the other end, in a new namespace, the client's
// address. The peer is called name + "0", so "c1" gives "c10"; Linux allows 15 characters for a
// link name, which leaves 14 for name.
void add_lan_client(const std::string& name, const std::string& client_cidr) {
  make_peer_netns(name);
  const std::string peer = name + "0";
  add_veth("eth1", peer, name);
  set_address("eth1", "10.0.10.1/24");
  link_up("eth1");
  ip({"-n", name, "addr", "add", client_cidr, "dev", peer});
  ip({"-n", name, "link", "set", peer, "up"});
  // This wait has to come last: a veth end gets its carrier only when the other end is up too.
  await_link_ready("eth1");
}

// The bridge must exist already. The peer is created as wlan0 in the caller's namespace and then
// moved, so that name must be free there; the move frees it again for the next client. With "lp-"
// in front, name can have at most 12 characters.
void join_bridge(const std::string& name, const std::string& mac, const std::string& cidr,
                 const std::string& bridge) {
  make_peer_netns(name);
  add_veth("lp-" + name, "wlan0", name);
  ip({"link", "set", "lp-" + name, "master", bridge});
  ip({"-n", name, "link", "set", "wlan0", "address", mac});
  ip({"-n", name, "addr", "add", cidr, "dev", "wlan0"});
  ip({"-n", name, "link", "set", "wlan0", "up"});
  // The port joined its bridge above, so this waits for forwarding as well as for the link.
  await_link_ready("lp-" + name);
}

// Does not throw when the command fails: the exit code goes back to the caller, who has to look at
// it.
int run_in_netns(const std::string& netns, const std::vector<std::string>& argv) {
  command::Argv full{"/usr/sbin/ip", "netns", "exec", netns};
  full.insert(full.end(), argv.begin(), argv.end());
  return command::run(full, std::chrono::seconds(30)).exit_code;
}

// With replace, the entry is set whether or not the address already has one.
void plant_neighbour(const std::string& ip_address, const std::string& mac, const std::string& dev,
                     const std::string& state) {
  ip({"neigh", "replace", ip_address, "lladdr", mac, "dev", dev, "nud", state});
}

namespace {

// setns moves only the calling thread: a short-lived one makes the socket,
// which keeps its namespace after the thread has gone. make returns the
// socket, or -1 with error set.
int socket_in_netns(const std::string& netns, const std::function<int(std::string& error)>& make) {
  // make runs on the helper thread, where an exception that escapes would end the process. It
  // therefore reports failure through error and -1, and callers convert MACs and other text that
  // may throw before they get here.
  int fd = -1;
  std::string error;
  // The join comes before fd and error are read, so the captured references stay valid and no lock
  // is needed.
  std::thread([&] {
    const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      error = "cannot enter namespace " + netns;
      if (ns >= 0) close(ns);
      return;
    }
    close(ns);
    fd = make(error);
  }).join();
  // The exception is raised on the caller's thread. On success the caller owns the socket and must
  // close it.
  if (fd < 0) throw std::runtime_error(error);
  return fd;
}

sockaddr_in ipv4(const std::string& ip, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  return addr;
}

}  // namespace

// Returns a listening socket that the caller accepts on and closes. SO_REUSEADDR lets a test
// listen again on a port whose earlier connections are still in TIME_WAIT.
int listen_in_netns(const std::string& netns, const std::string& ip, int port) {
  return socket_in_netns(netns, [&](std::string& error) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in addr = ipv4(ip, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 16) == 0) return fd;
    error = "cannot listen on " + ip;
    close(fd);
    return -1;
  });
}

// The socket is bound but not connected, so it takes datagrams from any sender that reaches ip and
// port.
int udp_socket_in_netns(const std::string& netns, const std::string& ip, int port) {
  return socket_in_netns(netns, [&](std::string& error) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = ipv4(ip, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    error = "cannot bind " + ip + ":" + std::to_string(port);
    close(fd);
    return -1;
  });
}

// An empty source leaves the choice of address to the kernel; otherwise the socket is bound to
// source with port 0, which lets the kernel pick the port. connect blocks, so a target that drops
// the packets holds the caller until the kernel gives up.
int connect_from_netns(const std::string& netns, const std::string& ip, int port, const std::string& source) {
  return socket_in_netns(netns, [&](std::string& error) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in from = ipv4(source, 0);
    const sockaddr_in to = ipv4(ip, port);
    if (!source.empty() && bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
      error = "cannot bind " + source;
    else if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      error = "cannot connect to " + ip + ":" + std::to_string(port);
    else
      return fd;
    close(fd);
    return -1;
  });
}

namespace {

std::array<std::uint8_t, 6> mac_bytes(const std::string& mac) {
  // %x stores a whole unsigned int, so the values land in wide slots first; scanning straight into
  // bytes would write past them.
  std::array<unsigned, 6> parts{};
  if (std::sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &parts[0], &parts[1], &parts[2], &parts[3], &parts[4],
                  &parts[5]) != 6)
    throw std::runtime_error("not a MAC: " + mac);
  std::array<std::uint8_t, 6> bytes{};
  for (std::size_t i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(parts[i]);
  return bytes;
}

std::array<std::uint8_t, 4> ipv4_bytes(const std::string& ip) {
  std::array<std::uint8_t, 4> bytes{};
  if (inet_pton(AF_INET, ip.c_str(), bytes.data()) != 1) throw std::runtime_error("not an IPv4 address: " + ip);
  return bytes;
}

}  // namespace

namespace {

// One Ethernet frame of the given type out of dev in the named namespace.
void send_frame(const std::string& netns, const std::string& dev, std::uint16_t ether_type,
                const std::vector<std::uint8_t>& frame) {
  // The frame must already hold its Ethernet header, as a raw packet socket sends the bytes as
  // they are. The socket is returned only to show that sending worked, and is closed straight
  // after.
  const int fd = socket_in_netns(netns, [&](std::string& error) {
    const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ether_type));
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ether_type);
    // The lookup runs on the helper thread and so finds dev inside the namespace; 0 means there is
    // no such link.
    to.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
    to.sll_halen = 6;
    // The link-layer destination repeats the first six bytes of the frame, so a frame shorter than
    // that must not be passed in.
    std::copy(frame.begin(), frame.begin() + 6, std::begin(to.sll_addr));
    if (s < 0 || to.sll_ifindex == 0) {
      error = "no packet socket on " + dev + " in " + netns;
    } else if (sendto(s, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
               static_cast<ssize_t>(frame.size())) {
      error = "frame not sent on " + dev;
    } else {
      return s;
    }
    if (s >= 0) close(s);
    return -1;
  });
  close(fd);
}

// Appends bytes to frame.
template <typename Bytes>
void put(std::vector<std::uint8_t>& frame, const Bytes& bytes) {
  for (const auto byte : bytes) frame.push_back(static_cast<std::uint8_t>(byte));
}

}  // namespace

void send_arp_request(const std::string& netns, const std::string& dev, const std::string& frame_mac,
                      const std::string& sender_mac, const std::string& sender_ip, const std::string& target_ip) {
  // Ethernet header, then the ARP request for IPv4 over Ethernet, padded
  // to the shortest frame.
  std::vector<std::uint8_t> frame;
  put(frame, std::array<std::uint8_t, 6>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  // frame_mac goes into the Ethernet header and sender_mac into the ARP body, so a test can make
  // the two disagree.
  put(frame, mac_bytes(frame_mac));
  // The last two bytes are the operation, 1 for a request; send_arp_reply differs here with 2.
  put(frame, std::array<std::uint8_t, 10>{0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01});
  put(frame, mac_bytes(sender_mac));
  put(frame, ipv4_bytes(sender_ip));
  // The target's MAC is left zero, since it is what the request asks for.
  put(frame, std::array<std::uint8_t, 6>{});
  put(frame, ipv4_bytes(target_ip));
  // The fields add up to 6 + 6 + 10 + 6 + 4 + 6 + 4 = 42 bytes; the other 18 are zeros.
  frame.resize(60);
  send_frame(netns, dev, ETH_P_ARP, frame);
}

// Sends a reply straight to to_mac, which fills both the Ethernet destination and the target field
// of the body. It does not wait for a request, so a test can send an answer nobody asked for.
void send_arp_reply(const std::string& netns, const std::string& dev, const std::string& frame_mac,
                    const std::string& sender_mac, const std::string& sender_ip, const std::string& to_mac,
                    const std::string& to_ip) {
  std::vector<std::uint8_t> frame;
  put(frame, mac_bytes(to_mac));
  put(frame, mac_bytes(frame_mac));
  put(frame, std::array<std::uint8_t, 10>{0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02});
  put(frame, mac_bytes(sender_mac));
  put(frame, ipv4_bytes(sender_ip));
  put(frame, mac_bytes(to_mac));
  put(frame, ipv4_bytes(to_ip));
  frame.resize(60);
  send_frame(netns, dev, ETH_P_ARP, frame);
}

LateArpAnswers::LateArpAnswers(std::string netns, std::string dev, std::string mac, std::string ip,
                               std::chrono::milliseconds delay)
    : netns_(std::move(netns)), dev_(std::move(dev)), mac_(std::move(mac)), ip_(std::move(ip)), delay_(delay) {
  // Drops the ARP replies the namespace's own kernel would send at once, so that only the late
  // ones go out. Frames from a packet socket do not pass this output hook, so the replies sent by
  // run are not dropped.
  if (run_in_netns(netns_, {"/usr/sbin/nft", "add table arp late_answers; "
                                             "add chain arp late_answers out { type filter hook output priority 0; }; "
                                             "add rule arp late_answers out arp operation reply drop"}) != 0)
    throw std::runtime_error("cannot hold back the ARP replies of " + netns_);
  fd_ = socket_in_netns(netns_, [&](std::string& error) {
    const int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ARP);
    at.sll_ifindex = static_cast<int>(if_nametoindex(dev_.c_str()));
    // Binding to the link limits the socket to ARP frames seen on dev_.
    if (s >= 0 && at.sll_ifindex != 0 && bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) return s;
    error = "no packet socket on " + dev_ + " in " + netns_;
    if (s >= 0) close(s);
    return -1;
  });
  // Started last, because run uses fd_ and the other fields from its first step.
  thread_ = std::thread([this] { run(); });
}

// The thread must have ended before fd_ is closed, or it could poll a descriptor number that is
// already used for something else. Deleting the table then lets the kernel answer for itself
// again.
LateArpAnswers::~LateArpAnswers() {
  done_ = true;
  thread_.join();
  close(fd_);
  run_in_netns(netns_, {"/usr/sbin/nft", "delete", "table", "arp", "late_answers"});
}

void LateArpAnswers::run() {
  const auto own_mac = mac_bytes(mac_);
  const auto own_ip = ipv4_bytes(ip_);
  while (!done_) {
    pollfd p{fd_, POLLIN, 0};
    // Waking every 50 ms lets the loop notice done_ when no frames arrive, so the destructor's
    // join does not hang on a quiet link.
    if (poll(&p, 1, 50) <= 0) continue;
    std::array<std::uint8_t, 128> frame{};
    sockaddr_ll from{};
    socklen_t size = sizeof from;
    // The 42 bytes required below are the 14-byte Ethernet header and the 28-byte ARP body, so
    // each offset used is within what was received: the operation at 20, the sender from 22 and
    // the target address at 38 to 41.
    const ssize_t got = recvfrom(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    // A request (operation 1) for our address, from another device: the
    // Ethernet header, then the ARP header, the sender's MAC and address,
    // the target's MAC and address.
    if (got < 42 || from.sll_pkttype == PACKET_OUTGOING || frame[20] != 0 || frame[21] != 1 ||
        !std::equal(own_ip.begin(), own_ip.end(), frame.begin() + 38))
      continue;
    // Requests are served one at a time, and later ones wait in the socket. With a delay of 200
    // ms, two that arrive together are answered after about 200 and 400 ms.
    std::this_thread::sleep_for(delay_);
    std::vector<std::uint8_t> reply;
    // The reply goes to the sender MAC named in the ARP body, not to the source in the Ethernet
    // header.
    put(reply, std::array<std::uint8_t, 6>{frame[22], frame[23], frame[24], frame[25], frame[26], frame[27]});
    put(reply, own_mac);
    put(reply, std::array<std::uint8_t, 10>{0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02});
    put(reply, own_mac);
    put(reply, own_ip);
    // Bytes 22 to 31 are the asker's MAC and address side by side, so one copy fills both target
    // fields.
    reply.insert(reply.end(), frame.begin() + 22, frame.begin() + 32);
    reply.resize(60);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = from.sll_ifindex;
    to.sll_halen = 6;
    std::copy(reply.begin(), reply.begin() + 6, std::begin(to.sll_addr));
    // answered_ counts only replies that the socket accepted whole.
    if (sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(reply.size()))
      ++answered_;
  }
}

void send_neighbour_discovery(const std::string& netns, const std::string& dev, const std::string& frame_mac,
                              Discovery kind, const std::string& option_mac, const std::string& target_ip6) {
  // The ICMPv6 message: a Router Advertisement that gives up being a
  // router (lifetime 0), or a Neighbour Solicitation for target_ip6; then
  // the source link-layer address option.
  std::vector<std::uint8_t> icmp;
  if (kind == Discovery::RouterAdvertisement) {
    // Only the type is set; the other 15 bytes stay zero, and the router lifetime is among them.
    put(icmp, std::array<std::uint8_t, 16>{134});
  } else {
    put(icmp, std::array<std::uint8_t, 8>{135});
    std::array<std::uint8_t, 16> target{};
    // target_ip6 is read only for a solicitation; an advertisement ignores it.
    if (inet_pton(AF_INET6, target_ip6.c_str(), target.data()) != 1)
      throw std::runtime_error("not an IPv6 address: " + target_ip6);
    put(icmp, target);
  }
  // Option type 1, with its length in units of 8 bytes: these 2 bytes and the 6 of the MAC make
  // one unit.
  put(icmp, std::array<std::uint8_t, 2>{1, 1});
  put(icmp, mac_bytes(option_mac));
  // From the frame MAC's link-local address (its interface identifier made
  // from the MAC) to all nodes, hop limit 255 as the kernel demands.
  const auto mac = mac_bytes(frame_mac);
  // Flips bit 2 of the first byte and puts ff:fe in the middle: 02:00:00:00:00:25 becomes
  // fe80::ff:fe00:25.
  const std::array<std::uint8_t, 16> source{0xfe, 0x80, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(mac[0] ^ 2),
                                            mac[1], mac[2], 0xff, 0xfe, mac[3], mac[4], mac[5]};
  const std::array<std::uint8_t, 16> all_nodes{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The checksum over the pseudo-header and the message.
  std::vector<std::uint8_t> summed;
  put(summed, source);
  put(summed, all_nodes);
  // One byte is enough for the length: an advertisement has 16 + 8 = 24 bytes and a solicitation 8
  // + 16 + 8 = 32.
  put(summed, std::array<std::uint8_t, 4>{0, 0, 0, static_cast<std::uint8_t>(icmp.size())});
  put(summed, std::array<std::uint8_t, 4>{0, 0, 0, 58});
  put(summed, icmp);
  // The checksum field in icmp is still zero at this point, as the sum requires. Bytes are added
  // as big-endian 16-bit words, and carries are folded back in until none is left: 0x1fffe becomes
  // 0xffff.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < summed.size(); i += 2)
    sum += (summed[i] << 8) + (i + 1 < summed.size() ? summed[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The checksum goes in high byte first, and the casts cut away the upper bits that the inversion
  // set.
  icmp[2] = static_cast<std::uint8_t>(~sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(~sum);

  std::vector<std::uint8_t> frame;
  // The multicast MAC is 33:33 followed by the last four bytes of the all-nodes address.
  put(frame, std::array<std::uint8_t, 6>{0x33, 0x33, 0, 0, 0, 1});
  put(frame, mac);
  // After the Ethernet type comes the IPv6 header, whose payload length counts only the ICMPv6
  // message. With 14 + 40 bytes of headers even the shorter message makes a frame of 78 bytes, so
  // no padding is needed.
  put(frame, std::array<std::uint8_t, 8>{0x86, 0xdd, 0x60, 0, 0, 0, 0, static_cast<std::uint8_t>(icmp.size())});
  put(frame, std::array<std::uint8_t, 2>{58, 255});
  put(frame, source);
  put(frame, all_nodes);
  put(frame, icmp);
  send_frame(netns, dev, ETH_P_IPV6, frame);
}

// Sends one client message to server_ip and does not read an answer. Optional fields left empty in
// message are left out of the packet, so the caller decides which form of a request is sent.
void send_dhcp_message(const std::string& netns, const std::string& server_ip, const DhcpMessage& message) {
  // The fixed BOOTP part (op, htype, hlen, hops, xid, secs, flags, ciaddr,
  // yiaddr, siaddr, giaddr, chaddr, sname, file), then the magic cookie
  // and the options.
  std::vector<std::uint8_t> packet(236, 0);
  packet[0] = 1;
  packet[1] = 1;
  packet[2] = 6;
  // Bytes 4 to 7 are the transaction id. Its last byte is the message type, so each type has its
  // own id: type 3 gives 51 00 00 03.
  packet[4] = 0x51;
  packet[7] = static_cast<std::uint8_t>(message.type);
  // ciaddr starts at byte 12, after op to hops (4), xid (4), secs (2) and flags (2). The flags
  // stay zero, so the message does not ask for a broadcast answer.
  if (!message.ciaddr.empty()) std::ranges::copy(ipv4_bytes(message.ciaddr), packet.begin() + 12);
  std::ranges::copy(mac_bytes(message.chaddr), packet.begin() + 28);
  packet.insert(packet.end(), {99, 130, 83, 99, 53, 1, static_cast<std::uint8_t>(message.type)});
  // Writes an option as code, length and bytes. The length is a single byte, so a value can have
  // at most 255.
  const auto option = [&](std::uint8_t code, const auto& bytes) {
    packet.push_back(code);
    packet.push_back(static_cast<std::uint8_t>(bytes.size()));
    packet.insert(packet.end(), bytes.begin(), bytes.end());
  };
  if (!message.requested_ip.empty()) option(50, ipv4_bytes(message.requested_ip));
  if (!message.server_id.empty()) option(54, ipv4_bytes(message.server_id));
  if (!message.client_id.empty()) {
    std::vector<std::uint8_t> id;
    // Reads two hex digits and skips the separator: "01:02:25" is read at 0, 3 and 6 and gives 1,
    // 2, 0x25.
    for (std::size_t at = 0; at < message.client_id.size(); at += 3)
      id.push_back(static_cast<std::uint8_t>(std::stoul(message.client_id.substr(at, 2), nullptr, 16)));
    option(61, id);
  }
  // Marks the end of the options, so nothing may be appended after it.
  packet.push_back(255);
  const int fd = socket_in_netns(netns, [&](std::string& error) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in from = ipv4("0.0.0.0", 68);
    const sockaddr_in to = ipv4(server_ip, 67);
    if (bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
      error = "cannot bind port 68 in " + netns;
    else if (sendto(s, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
             static_cast<ssize_t>(packet.size()))
      error = "DHCP message not sent to " + server_ip;
    else
      return s;
    close(s);
    return -1;
  });
  close(fd);
}

// Tries again until a connection succeeds or wait_until gives up, which allows for a server that
// is still starting. A failure to enter the namespace also counts as not reachable yet.
bool reachable_from_netns(const std::string& netns, const std::string& ip, int port) {
  return wait_until([&] {
    try {
      // Only the fact that it connected matters, so the connection is closed at once.
      close(connect_from_netns(netns, ip, port));
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  });
}

}  // namespace quillet::testkit
