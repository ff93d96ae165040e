// A device's forwarded connections ended over ctnetlink. The forward chain
// lets the reply direction of every open connection through: once a
// device's access ends, what a far end keeps sending on a connection the
// device opened while paying (a pushed stream keeps its entry alive for
// ever) would still reach it, unless the entry itself goes.

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/in.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fw_rules/fw_rules.h"
#include "fw_rules/log.h"
#include "fw_rules/netlink_dump.h"

namespace quillet::fw_rules {
namespace {

// An IPv4 address as the neighbour tables' reader writes it.
using Address = std::string;

Address address_of(const unsigned char* bytes) {
  return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// One tracked connection: its addresses and what names it to the kernel.
struct Flow {
  Address orig_src, orig_dst, reply_src;
  std::vector<char> orig_dst_bytes;
  // Its original tuple, id and zone, as a delete of exactly this entry
  // carries them.
  std::vector<char> identity;
};

// The source and destination of a tuple (CTA_TUPLE_ORIG, CTA_TUPLE_REPLY),
// the destination also as the kernel keeps it.
void read_tuple(Bytes tuple, Address& src, Address& dst, std::vector<char>& dst_bytes) {
  each_attr(tuple, [&](int type, Bytes payload) {
    if (type != CTA_TUPLE_IP) return;
    each_attr(payload, [&](int ip_type, Bytes ip) {
      if (ip.size != 4) return;
      const auto* bytes = reinterpret_cast<const unsigned char*>(ip.data);
      if (ip_type == CTA_IP_V4_SRC) src = address_of(bytes);
      if (ip_type == CTA_IP_V4_DST) {
        dst = address_of(bytes);
        dst_bytes.assign(ip.data, ip.data + ip.size);
      }
    });
  });
}

std::vector<Flow> ipv4_flows() {
  const auto request =
      nfnetlink_request(NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_GET, NLM_F_REQUEST | NLM_F_DUMP, {}, AF_INET);
  std::vector<Flow> flows;
  netlink_dump(NETLINK_NETFILTER, request.data(), request.size(), [&](const DumpAnswer& answer) {
    flows.clear();
    for (const auto* message : answer) {
      if ((message->nlmsg_type & 0xff) != IPCTNL_MSG_CT_NEW) continue;
      Flow flow;
      Address reply_dst;
      std::vector<char> reply_dst_bytes;
      each_attr(nftables_attributes(*message), [&](int type, Bytes payload) {
        if (type == CTA_TUPLE_ORIG) read_tuple(payload, flow.orig_src, flow.orig_dst, flow.orig_dst_bytes);
        if (type == CTA_TUPLE_REPLY) read_tuple(payload, flow.reply_src, reply_dst, reply_dst_bytes);
        if (type == CTA_TUPLE_ORIG || type == CTA_ID || type == CTA_ZONE)
          put_attr(flow.identity, static_cast<std::uint16_t>(type == CTA_TUPLE_ORIG ? type | NLA_F_NESTED : type),
                   payload.data, payload.size);
      });
      flows.push_back(std::move(flow));
    }
  });
  return flows;
}

// The box's own IPv4 addresses: a connection whose reply comes from one of
// them goes to the box itself (the portal's redirect included).
std::set<Address> box_addresses() {
  std::set<Address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) throw NetlinkError{std::string("getifaddrs: ") + std::strerror(errno)};
  for (const ifaddrs* at = list; at; at = at->ifa_next)
    if (at->ifa_addr && at->ifa_addr->sa_family == AF_INET)
      out.insert(address_of(
          reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr)));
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
    if (owner == mac) out.insert(ip);
  if (client_ip && !neighbours->count(*client_ip)) out.insert(*client_ip);
  return out;
}

bool in_walled_garden(const Flow& flow, std::map<Address, bool>& known) {
  const auto found = known.find(flow.orig_dst);
  if (found != known.end()) return found->second;
  // Unknown counts as not there: the connection ends, as the access did.
  return known[flow.orig_dst] = set_holds(WALLED_GARDEN_SET, flow.orig_dst_bytes).value_or(false);
}

}  // namespace

std::size_t end_forwarded_flows(std::string_view mac, const std::optional<std::string>& client_ip) {
  const std::string normalized = _normalize_mac(mac);
  try {
    const std::set<Address> device = device_addresses(normalized, client_ip);
    if (device.empty()) return 0;
    const std::set<Address> box = box_addresses();
    std::map<Address, bool> garden;
    std::vector<std::vector<char>> deletes;
    for (const auto& flow : ipv4_flows()) {
      if (!device.count(flow.orig_src) || box.count(flow.reply_src) || in_walled_garden(flow, garden))
        continue;
      deletes.push_back(nfnetlink_request(NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_DELETE, NLM_F_REQUEST, flow.identity,
                                          AF_INET));
    }
    std::size_t ended = 0;
    for (const int answer : netlink_commands(NETLINK_NETFILTER, deletes)) {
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
