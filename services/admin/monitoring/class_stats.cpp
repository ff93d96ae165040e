// Byte counters of the shaper's per-client HTB classes, read over
// rtnetlink as `tc -s class show` prints them, and the client address a
// class minor stands for.

#include <linux/gen_stats.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "lan_settings/lan_settings.h"
#include "admin/monitoring/monitoring.h"
#include "fw_rules/netlink_dump.h"
#include "platform/logging.h"
#include "remote_units/remote_units.h"

namespace quillet::quillet_admin {
namespace {

// RTM_GETTCLASS dump of one interface's classes, every qdisc; the same
// shape asks RTM_GETTFILTER for the filters under one qdisc.
struct ClassRequest {
  nlmsghdr header;
  tcmsg tc;
};

// Visits the attributes in the length bytes at first; false when one of
// them is cut short.
template <class Visit>
bool each_rtattr(const void* first, int length, Visit visit) {
  int left = length;
  for (auto* attr = static_cast<const rtattr*>(first); RTA_OK(attr, left); attr = RTA_NEXT(attr, left))
    visit(*attr);
  // Negative only when the last attribute went unpadded; positive when one was cut short.
  return left <= 0;
}

// The byte counter of a TCA_STATS2 nest; no value when it has none.
std::optional<std::int64_t> basic_bytes(const rtattr& stats2) {
  std::optional<std::int64_t> bytes;
  const bool whole = each_rtattr(RTA_DATA(&stats2), static_cast<int>(RTA_PAYLOAD(&stats2)), [&](const rtattr& attr) {
    if ((attr.rta_type & NLA_TYPE_MASK) != TCA_STATS_BASIC || RTA_PAYLOAD(&attr) < sizeof(std::uint64_t)) return;
    std::uint64_t value;
    std::memcpy(&value, RTA_DATA(&attr), sizeof(value));
    bytes = static_cast<std::int64_t>(value);
  });
  return whole ? bytes : std::nullopt;
}

}  // namespace

bool _is_client_minor(std::int64_t minor) {
  for (const std::int64_t reserved : _TRAFFIC_RESERVED_MINORS)
    if (minor == reserved) return false;
  return (minor & 0xff) != 0;
}

void _add_class_stats(const nlmsghdr& message, ClassStats& stats) {
  if (message.nlmsg_type != RTM_NEWTCLASS || message.nlmsg_len < NLMSG_LENGTH(sizeof(tcmsg))) return;
  const auto* tc = static_cast<const tcmsg*>(NLMSG_DATA(&message));
  bool htb = false;
  std::optional<std::int64_t> bytes;
  const auto visit = [&](const rtattr& attr) {
    const auto type = attr.rta_type & NLA_TYPE_MASK;
    if (type == TCA_KIND) {
      const std::string_view kind(static_cast<const char*>(RTA_DATA(&attr)), RTA_PAYLOAD(&attr));
      htb = kind.substr(0, kind.find('\0')) == "htb";
    } else if (type == TCA_STATS2) {
      bytes = basic_bytes(attr);
    }
  };
  const bool whole = each_rtattr(reinterpret_cast<const char*>(tc) + NLMSG_ALIGN(sizeof(tcmsg)),
                                 static_cast<int>(message.nlmsg_len - NLMSG_LENGTH(sizeof(tcmsg))), visit);
  const std::int64_t minor = TC_H_MIN(tc->tcm_handle);
  // Only the tree's own classes (1:): the box class's queue has classes of
  // its own, one per destination, that are no client's.
  const bool in_tree = TC_H_MAJ(tc->tcm_handle) == TC_H_MAKE(1U << 16, 0);
  if (whole && htb && bytes && in_tree && _is_client_minor(minor)) stats[minor] = *bytes;
}

ClassStats _parse_shaper_class_stats(const std::string& iface) {
  try {
    const unsigned ifindex = if_nametoindex(iface.c_str());
    // An interface that does not exist has no classes, as tc's own refusal says.
    if (ifindex == 0 && errno == ENODEV) return {};
    if (ifindex == 0) throw fw_rules::NetlinkError{std::strerror(errno)};
    ClassRequest request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETTCLASS;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.tc.tcm_family = AF_UNSPEC;
    request.tc.tcm_ifindex = static_cast<int>(ifindex);
    ClassStats stats;
    fw_rules::netlink_dump(NETLINK_ROUTE, &request, sizeof(request), [&](const fw_rules::DumpAnswer& answer) {
      for (const auto* message : answer) _add_class_stats(*message, stats);
    });
    return stats;
  } catch (const fw_rules::NetlinkError& e) {
    logging::debug("tc parse for {} failed: {}", iface, e.reason);
    return {};
  }
}

std::string _primary_lan_prefix() {
  try {
    const std::string ip = lan_settings::sbc_ip();
    const auto dot = ip.rfind('.');
    return (dot == std::string::npos ? ip : ip.substr(0, dot)) + ".";
  } catch (const std::exception&) {
    return "10.0.10.";
  }
}

std::optional<std::string> _class_minor_to_lan_ip(std::int64_t minor) {
  const std::int64_t index = minor >> 8;
  const std::int64_t octet = minor & 0xff;
  if (octet == 0) return std::nullopt;
  const std::string prefix =
      index == 0 ? _primary_lan_prefix() : "10.0." + std::to_string(remote_units::VLAN_BASE + index) + ".";
  return prefix + std::to_string(octet);
}

}  // namespace quillet::quillet_admin
