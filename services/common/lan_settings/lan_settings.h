#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "settings_store/ipv4.h"

namespace quillet::lan_settings {

using Network = settings_store::ipv4::Network;

inline constexpr const char* FALLBACK_SUBNET = "10.0.10.0/24";
inline constexpr const char* FALLBACK_SBC_IP = "10.0.10.1";
inline constexpr const char* FALLBACK_LAN_IFACE = "eth1";
inline constexpr const char* TRUNK_IFACE = "eth0";
inline constexpr int MGMT_VLAN_ID = 10;

// Where the LAN is served right now. reason: "" when healthy,
// "iface_missing", or "configured_iface_missing" when the configured
// interface is the fallback name itself.
struct LanState {
  std::string intent;
  std::string effective;
  bool degraded = false;
  std::string reason;
  bool operator==(const LanState&) const = default;
};

// Stateless: every call reads the settings and /sys/class/net afresh. Only
// translate_host throws.
Network network();
std::string subnet_str();
std::string sbc_ip();
std::string lan_iface();
// Whether /sys/class/net/<name> exists; false for an empty name, ".", ".."
// and a name holding "/".
bool iface_exists(std::string_view name);
std::string fallback_lan_iface();
std::string effective_lan_iface();
LanState lan_state();
bool host_in_subnet(std::string_view ip);
// The last octet of ip placed in target_subnet ("10.0.10.137" into
// "192.168.50.0/24" gives "192.168.50.137"). Throws
// settings_store::ValueError for a malformed address or target.
std::string translate_host(std::string_view ip, std::string_view target_subnet);

Network _network_or_fallback(const std::optional<std::string>& raw);

// The LAN as the renders of the box's rules and files take it: one read of
// each setting, and no fallback for a setting that cannot be read (throws
// settings_store::ReadError), so a failed read renders nothing rather than
// the default LAN. A stored value that is empty or bad still falls back.
struct Lan {
  Network network;
  std::string sbc_ip;
  LanState state;  // state.effective: the interface the LAN is served on
};
Lan read_lan();

// What retarget_db moved. A pool bound has no value when it was skipped or
// could not be moved.
struct RetargetSummary {
  std::string target;  // canonical CIDR, host bits cleared
  std::string sbc_ip;
  std::optional<std::string> pool_start;
  std::optional<std::string> pool_end;
  std::int64_t reservations_moved = 0;
  std::int64_t reservations_failed = 0;
  bool operator==(const RetargetSummary&) const = default;
};

// Moves the stored pool bounds and static leases into target_subnet keeping
// their last octets, then stores lan_subnet. The target is checked as
// lan_subnet's own validator checks it before anything moves
// (settings_store::ValueError). A failing final write of lan_subnet is
// logged and rethrown; every other failure is logged and passed over.
RetargetSummary retarget_db(std::string_view target_subnet);

}  // namespace quillet::lan_settings
