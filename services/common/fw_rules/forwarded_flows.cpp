// A device's forwarded connections ended over ctnetlink. The forward chain
// lets the reply direction of every open connection through: once a
// device's access ends, what a far end keeps sending on a connection the
// device opened while paying (a pushed stream keeps its entry alive for
// ever) would still reach it, unless the entry itself goes.

#include <ifaddrs.h>
#include <linux/in.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fw_rules/fw_rules.h"
#include "fw_rules/log.h"
#include "fw_rules/netlink_dump.h"

namespace quillet::fw_rules {
namespace {

// An IPv4 address as the kernel keeps it (network order).
using Address = std::uint32_t;

// No value for a text that is no dotted IPv4 address.
std::optional<Address> address_of(std::string_view text) {
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() || value > 255) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (i < 3) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  Address address;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

// The source and destination of a tuple (CTA_TUPLE_ORIG, CTA_TUPLE_REPLY).
void read_tuple(Bytes tuple, Address& src, Address& dst) {
  each_attr(tuple, [&](int type, Bytes payload) {
    if (type != CTA_TUPLE_IP) return;
    each_attr(payload, [&](int ip_type, Bytes ip) {
      if (ip.size != sizeof(Address)) return;
      if (ip_type == CTA_IP_V4_SRC) std::memcpy(&src, ip.data, sizeof src);
      if (ip_type == CTA_IP_V4_DST) std::memcpy(&dst, ip.data, sizeof dst);
    });
  });
}

// The box's own IPv4 addresses: a connection whose reply comes from one of
// them goes to the box itself (the portal's redirect included).
std::set<Address> box_addresses() {
  std::set<Address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) throw NetlinkError{std::string("getifaddrs: ") + std::strerror(errno)};
  for (const ifaddrs* at = list; at; at = at->ifa_next)
    if (at->ifa_addr && at->ifa_addr->sa_family == AF_INET)
      out.insert(reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr);
  freeifaddrs(list);
  return out;
}

// The device's addresses: those the neighbour tables hold for its MAC, and
// client_ip unless they hold it for another MAC only.
std::set<Address> device_addresses(const std::string& mac, const std::optional<std::string>& client_ip) {
  const auto neighbours = ipv4_neighbour_macs();
  if (!neighbours) throw NetlinkError{"the neighbour tables could not be read"};
  std::set<Address> out;
  for (const auto& [ip, owner] : *neighbours)
    if (owner == mac)
      if (const auto address = address_of(ip)) out.insert(*address);
  if (client_ip && !neighbours->count(*client_ip))
    if (const auto address = address_of(*client_ip)) out.insert(*address);
  return out;
}

bool in_walled_garden(Address destination, std::map<Address, bool>& known) {
  const auto found = known.find(destination);
  if (found != known.end()) return found->second;
  std::vector<char> key(sizeof destination);
  std::memcpy(key.data(), &destination, sizeof destination);
  // Unknown counts as not there: the connection ends, as the access did.
  return known[destination] = set_holds(WALLED_GARDEN_SET, key).value_or(false);
}

// The kernel's own bit for "the original source" in a dump's filter.
constexpr std::uint32_t FILTER_ORIGINAL_SOURCE = 1 << 0;

// A dump of the tracked IPv4 connections whose original source is source:
// the kernel leaves out the rest (a kernel too old for the filter sends
// them all, which the caller's own checks then leave out).
std::vector<char> dump_from(Address source) {
  std::vector<char> ip;
  put_attr(ip, CTA_IP_V4_SRC, &source, sizeof source);
  std::vector<char> flags;
  put_attr(flags, CTA_FILTER_ORIG_FLAGS, &FILTER_ORIGINAL_SOURCE, sizeof FILTER_ORIGINAL_SOURCE);
  auto attributes = nested(CTA_TUPLE_ORIG, nested(CTA_TUPLE_IP, ip));
  const auto filter = nested(CTA_FILTER, flags);
  attributes.insert(attributes.end(), filter.begin(), filter.end());
  return nfnetlink_request(NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_GET, NLM_F_REQUEST | NLM_F_DUMP, attributes, AF_INET);
}

// The deletes of the tracked IPv4 connections from the device's addresses
// that neither the box itself nor the walled garden answers, each naming
// its entry as the kernel listed it (original tuple, id, zone).
std::vector<std::vector<char>> deletes_of(const std::set<Address>& device) {
  const std::set<Address> box = box_addresses();
  std::map<Address, bool> garden;
  std::vector<std::vector<char>> deletes;
  for (const Address source : device) {
    const auto request = dump_from(source);
    std::vector<std::vector<char>> found;
    netlink_dump(NETLINK_NETFILTER, request.data(), request.size(), [&](const DumpAnswer& answer) {
      found.clear();
      for (const auto* message : answer) {
        if ((message->nlmsg_type & 0xff) != IPCTNL_MSG_CT_NEW) continue;
        Address orig_src = 0, orig_dst = 0, reply_src = 0, reply_dst = 0;
        const Bytes attributes = nftables_attributes(*message);
        each_attr(attributes, [&](int type, Bytes payload) {
          if (type == CTA_TUPLE_ORIG) read_tuple(payload, orig_src, orig_dst);
          if (type == CTA_TUPLE_REPLY) read_tuple(payload, reply_src, reply_dst);
        });
        if (orig_src != source || box.count(reply_src) || in_walled_garden(orig_dst, garden)) continue;
        std::vector<char> identity;
        each_attr(attributes, [&](int type, Bytes payload) {
          if (type == CTA_TUPLE_ORIG || type == CTA_ID || type == CTA_ZONE)
            put_attr(identity, static_cast<std::uint16_t>(type == CTA_TUPLE_ORIG ? type | NLA_F_NESTED : type),
                     payload.data, payload.size);
        });
        found.push_back(
            nfnetlink_request(NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_DELETE, NLM_F_REQUEST, identity, AF_INET));
      }
    });
    deletes.insert(deletes.end(), found.begin(), found.end());
  }
  return deletes;
}

}  // namespace

std::size_t end_forwarded_flows(std::string_view mac, const std::optional<std::string>& client_ip) {
  const std::string normalized = _normalize_mac(mac);
  try {
    const std::set<Address> device = device_addresses(normalized, client_ip);
    if (device.empty()) return 0;
    std::size_t ended = 0;
    for (const int answer : netlink_commands(NETLINK_NETFILTER, deletes_of(device))) {
      // An entry that went meanwhile (timed out, closed) has ended too.
      if (answer == 0 || answer == ENOENT)
        ++ended;
      else
        log.warning("connection of {} not ended: {}", normalized, std::strerror(answer));
    }
    if (ended) log.info("ended {} forwarded connection(s) of {}", ended, normalized);
    return ended;
  } catch (const NetlinkError& e) {
    log.warning("forwarded connections of {} not ended: {}", normalized, e.reason);
    return 0;
  }
}

}  // namespace quillet::fw_rules
