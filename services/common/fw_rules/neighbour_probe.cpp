// Asks devices whether they are there with ARP requests sent straight to
// their MACs over one packet socket, and reads the answers.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fw_rules/fw_rules.h"
#include "fw_rules/log.h"

namespace quillet::fw_rules {
namespace {

using Mac = std::array<unsigned char, 6>;

// An ARP packet for IPv4 over Ethernet, as it follows the frame's header.
struct [[gnu::packed]] ArpPacket {
  std::uint16_t hardware, protocol;
  std::uint8_t hardware_size, protocol_size;
  std::uint16_t operation;
  Mac sender_mac;
  std::uint32_t sender_ip;
  Mac target_mac;
  std::uint32_t target_ip;
};
static_assert(sizeof(ArpPacket) == 28);

std::optional<Mac> parse_mac(const std::string& text) {
  Mac mac{};
  unsigned parts[6];
  char end;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &parts[0], &parts[1], &parts[2], &parts[3], &parts[4],
                  &parts[5], &end) != 6)
    return std::nullopt;
  for (std::size_t i = 0; i < mac.size(); ++i) mac[i] = static_cast<unsigned char>(parts[i]);
  return mac;
}

// What the box sends from on one interface: its MAC and its addresses with
// their masks (network order).
struct Sender {
  Mac mac{};
  bool has_mac = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> addresses;
};

std::map<std::string, Sender> senders() {
  std::map<std::string, Sender> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    auto& sender = out[entry->ifa_name];
    if (entry->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      if (link->sll_halen != 6) continue;
      std::memcpy(sender.mac.data(), link->sll_addr, 6);
      sender.has_mac = true;
    } else if (entry->ifa_addr->sa_family == AF_INET && entry->ifa_netmask) {
      sender.addresses.emplace_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr,
                                    reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
    }
  }
  freeifaddrs(list);
  return out;
}

// Where the box asks from on probe's interface: its MAC and its own
// address in the subnet of ip (network order); no value without them.
struct Asker {
  Mac mac;
  std::uint32_t ip;
};
std::optional<Asker> asker_for(const NeighbourProbe& probe, const std::map<std::string, Sender>& from,
                               std::uint32_t ip) {
  const auto sender = from.find(probe.interface);
  if (sender == from.end() || !sender->second.has_mac) return std::nullopt;
  const auto own = std::find_if(sender->second.addresses.begin(), sender->second.addresses.end(),
                                [&](const auto& address) { return (address.first & address.second) == (ip & address.second); });
  if (own == sender->second.addresses.end()) return std::nullopt;
  return Asker{sender->second.mac, own->first};
}

// The request for ip from asker, sent to the frame address to; false when
// it could not be sent.
bool send_request(int fd, const NeighbourProbe& probe, const Asker& asker, unsigned ifindex, const Mac& to_mac,
                  std::uint32_t ip) {
  const ArpPacket request{.hardware = htons(ARPHRD_ETHER),
                          .protocol = htons(ETH_P_IP),
                          .hardware_size = 6,
                          .protocol_size = 4,
                          .operation = htons(ARPOP_REQUEST),
                          .sender_mac = asker.mac,
                          .sender_ip = asker.ip,
                          .target_mac = {},
                          .target_ip = ip};
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_ARP);
  to.sll_ifindex = static_cast<int>(ifindex);
  to.sll_halen = 6;
  std::memcpy(to.sll_addr, to_mac.data(), 6);
  if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(sizeof request))
    return true;
  log.debug("arp probe of {} on {} not sent: {}", probe.ip, probe.interface, std::strerror(errno));
  return false;
}

std::string mac_text(const Mac& mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

}  // namespace

std::vector<ProbeReply> probe_neighbours(const std::vector<NeighbourProbe>& probes, std::chrono::milliseconds wait) {
  std::vector<ProbeReply> replies(probes.size(), ProbeReply{ProbeAnswer::NotAsked, {}});
  if (probes.empty()) return replies;
  const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ARP));
  if (fd < 0) {
    log.debug("arp probe socket failed: {}", std::strerror(errno));
    return replies;
  }
  // What each asked probe waits for: an ARP reply on its interface naming
  // its address, sent to the box's MAC and address that asked, from the
  // MAC it names in its own frame; from the unit's MAC, or another's.
  struct Awaited {
    unsigned ifindex;
    Mac mac;
    std::uint32_t ip;
    Asker asker;
  };
  std::vector<std::optional<Awaited>> awaited(probes.size());
  std::size_t pending = 0;
  const auto from = senders();
  const Mac everyone{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const unsigned ifindex = if_nametoindex(probes[i].interface.c_str());
    const auto mac = parse_mac(probes[i].mac);
    in_addr ip{};
    if (ifindex == 0 || !mac || inet_pton(AF_INET, probes[i].ip.c_str(), &ip) != 1) continue;
    const auto asker = asker_for(probes[i], from, ip.s_addr);
    // Straight to the unit's MAC, which only it receives; then to everyone,
    // so that a device that took the address (a unit replaced there) says so.
    if (!asker || !send_request(fd, probes[i], *asker, ifindex, *mac, ip.s_addr)) continue;
    send_request(fd, probes[i], *asker, ifindex, everyone, ip.s_addr);
    awaited[i] = Awaited{ifindex, *mac, ip.s_addr, *asker};
    replies[i].answer = ProbeAnswer::Silent;
    ++pending;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (pending > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ArpPacket packet{};
    sockaddr_ll link{};
    socklen_t link_size = sizeof link;
    while (recvfrom(fd, &packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&link), &link_size) ==
           static_cast<ssize_t>(sizeof packet)) {
      link_size = sizeof link;
      // A customer can name any MAC in an ARP payload, and send it to
      // anyone; only a reply to the box in the named MAC's own frame counts.
      if (link.sll_pkttype != PACKET_HOST || link.sll_halen != 6 ||
          std::memcmp(link.sll_addr, packet.sender_mac.data(), 6) != 0 || packet.hardware != htons(ARPHRD_ETHER) ||
          packet.protocol != htons(ETH_P_IP) || packet.operation != htons(ARPOP_REPLY))
        continue;
      for (std::size_t i = 0; i < probes.size(); ++i) {
        if (!awaited[i] || replies[i].answer != ProbeAnswer::Silent) continue;
        const Awaited& a = *awaited[i];
        if (a.ifindex != static_cast<unsigned>(link.sll_ifindex) || a.ip != packet.sender_ip ||
            a.asker.ip != packet.target_ip || a.asker.mac != packet.target_mac)
          continue;
        if (a.mac == packet.sender_mac) {
          replies[i].answer = ProbeAnswer::Heard;
          --pending;
        } else {
          replies[i].other_mac = mac_text(packet.sender_mac);
        }
      }
    }
  }
  close(fd);
  return replies;
}

}  // namespace quillet::fw_rules
