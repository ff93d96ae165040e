// A client's classes as the kernel holds them, asked over rtnetlink as
// `tc class get` would ask, and its mark rule over nfnetlink, without a
// process: a question asked on every retyped code and every logout must not
// wait for a busy tc or nft.

#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "client_shaping/client_shaping.h"
#include "fw_rules/netlink_dump.h"
#include "fw_rules/rule_handles.h"
#include "platform/logging.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"
#include "shaper/shaper.h"

namespace quillet::client_shaping {
namespace {

// The shaper's trees all have the root handle 1:.
constexpr std::uint32_t TREE_MAJOR = 1U << 16;

struct TcRequest {
  nlmsghdr header;
  tcmsg tc;
};

// Whether the interface holds the qdisc (RTM_GETQDISC) or class
// (RTM_GETTCLASS) of that handle. Throws NetlinkError when it cannot tell.
bool tc_object_present(std::uint16_t type, unsigned ifindex, std::uint32_t handle) {
  TcRequest request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = type;
  // The kernel sends what it holds to the asker only when asked to echo.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ECHO;
  request.tc.tcm_family = AF_UNSPEC;
  request.tc.tcm_ifindex = static_cast<int>(ifindex);
  request.tc.tcm_handle = handle;
  try {
    fw_rules::netlink_get(NETLINK_ROUTE, &request, sizeof(request), [](const nlmsghdr&) {});
    return true;
  } catch (const fw_rules::NetlinkError& e) {
    if (e.kernel_errno == ENOENT) return false;
    throw;
  }
}

struct ClassReading {
  // Some class of the client is there.
  bool any = false;
  // Every class the client is due is there: one on each interface that
  // carries a tree (without a tree there is no class to give).
  bool complete = true;
};

ClassReading read_classes(const std::string& ip) {
  const auto vlan = remote_units::vlan_for_ip(ip);
  const std::uint32_t handle = TREE_MAJOR | static_cast<std::uint32_t>(shaper::class_minor_for_ip(ip, vlan));
  ClassReading reading;
  for (const std::string& iface : {shaper::_download_iface_for_vlan(vlan), std::string(shaper::WAN_IFACE)}) {
    const unsigned ifindex = if_nametoindex(iface.c_str());
    if (ifindex == 0 && errno == ENODEV) continue;
    if (ifindex == 0) throw fw_rules::NetlinkError{std::strerror(errno)};
    if (tc_object_present(RTM_GETTCLASS, ifindex, handle))
      reading.any = true;
    else if (tc_object_present(RTM_GETQDISC, ifindex, TREE_MAJOR))
      reading.complete = false;
  }
  return reading;
}

// The reading, or no value (and a debug line) when it failed.
std::optional<ClassReading> try_read_classes(const std::string& ip) {
  try {
    return read_classes(ip);
  } catch (const fw_rules::NetlinkError& e) {
    logging::debug("tc classes of {} unreadable: {}", ip, e.reason);
  } catch (const std::exception& e) {
    logging::debug("tc classes of {} unreadable: {}", ip, e.what());
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> is_shaped(const std::optional<std::string>& client_ip) {
  // What _apply_shaping would leave unshaped needs nothing.
  if (!has_address(client_ip)) return true;
  if (settings_store::int_setting("portal_bandwidth_per_client_down_kbps") == 0 ||
      settings_store::int_setting("portal_bandwidth_per_client_up_kbps") == 0)
    return true;
  const auto reading = try_read_classes(*client_ip);
  if (!reading) return std::nullopt;
  if (!reading->complete) return false;
  try {
    return !fw_rules::read_client_rule_handles(*client_ip).mark.empty();
  } catch (const fw_rules::FwRulesError& e) {
    logging::debug("nft rules of {} unreadable: {}", *client_ip, e.what());
    return std::nullopt;
  }
}

std::optional<bool> has_client_class(const std::optional<std::string>& client_ip) {
  if (!has_address(client_ip)) return false;
  const auto reading = try_read_classes(*client_ip);
  if (!reading) return std::nullopt;
  return reading->any;
}

}  // namespace quillet::client_shaping
