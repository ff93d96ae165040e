#pragma once

// The box's road to NetworkManager: WAN modes and their read-back, the
// primary LAN with its run-time VLAN fallback, the LAN profile itself, bind
// addresses and WAN access to the admin. Plain functions; nothing is kept in
// memory between calls.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lan_settings/lan_settings.h"
#include "platform/result.h"
#include "settings_store/ipv4.h"

namespace quillet::ifmgr {

// A failure of nmcli that is not a time-out or a missing program.
class IfmgrError : public std::runtime_error {
 public:
  IfmgrError(std::string reason, const std::string& what) : std::runtime_error(what), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// ---- Names -----------------------------------------------------------------

// nmcli as found on PATH the first time it is needed, else "/usr/bin/nmcli";
// fixed for the life of the process.
const std::string& NMCLI();

inline const std::string WAN_PROFILE_DHCP = "quillet-wan-dhcp";
inline const std::string WAN_PROFILE_STATIC = "quillet-wan-static";
inline const std::string WAN_PROFILE_PPPOE = "quillet-wan-pppoe";
inline const std::array<std::string, 3> WAN_PROFILES = {WAN_PROFILE_DHCP, WAN_PROFILE_STATIC, WAN_PROFILE_PPPOE};
inline const std::map<std::string, std::string> MODE_FROM_PROFILE = {
    {WAN_PROFILE_DHCP, "dhcp"}, {WAN_PROFILE_STATIC, "static"}, {WAN_PROFILE_PPPOE, "pppoe"}};
inline const std::string LAN_PROFILE = "quillet-lan";
inline const std::string FALLBACK_LAN_PROFILE = "quillet-lan-fallback";

inline const std::string RUN_DIR = "/run/quillet";
inline const std::string FALLBACK_MARKER = RUN_DIR + "/lan-fallback-active";
inline const std::string LAN_LOCK = RUN_DIR + "/lan-resolve.lock";

// ---- IPv4 values -----------------------------------------------------------

// An IPv4 address (host byte order) with its prefix length, as an
// interface carries it.
struct Ipv4Interface {
  std::uint32_t address = 0;
  int prefix_length = 32;

  std::string ip() const;       // "192.168.1.20"
  std::string network() const;  // "192.168.1.0/24", host bits cleared
  std::string text() const;     // "192.168.1.20/24"
  bool operator==(const Ipv4Interface&) const = default;
};

inline const std::array<settings_store::ipv4::Network, 3> RFC1918_NETS = {
    settings_store::ipv4::Network{0x0A000000u, 8}, settings_store::ipv4::Network{0xAC100000u, 12},
    settings_store::ipv4::Network{0xC0A80000u, 16}};

// ---- Runner ----------------------------------------------------------------

struct NmResult {
  int rc = 0;
  std::string out;
  std::string err;
};

// Runs nmcli with args. A time-out gives (1, "", "timeout"), a missing
// program (1, "", "nmcli not found"); any other start failure throws
// IfmgrError.
NmResult _nmcli(const std::vector<std::string>& args, int timeout = 10);
bool _profile_exists(const std::string& profile);

// ---- WAN modes -------------------------------------------------------------

OpResult _ensure_dhcp_profile();
OpResult _ensure_static_profile(const std::string& address, const std::string& gateway, const std::string& dns_csv);
OpResult _ensure_pppoe_profile(const std::string& username, const std::string& password);
void _set_autoconnect_for(const std::string& active_profile);
void delete_inactive_wan(const std::string& keep);

OpResult apply_dhcp();
OpResult apply_static(const std::string& address, const std::string& gateway, const std::vector<std::string>& dns_list);
OpResult apply_pppoe(const std::string& username, const std::string& password);

// ---- WAN read-back ---------------------------------------------------------

struct WanState {
  std::optional<std::string> profile;
  std::string mode = "unknown";
  std::optional<std::string> address;
  std::optional<std::string> gateway;
  std::vector<std::string> dns;
  bool link_up = false;
  std::string link_state = "unknown";
};

struct WanStaticDetails {
  std::string address;
  std::string gateway;
  std::string dns;
  bool operator==(const WanStaticDetails&) const = default;
};

// The user name only; the password is never read back.
struct WanPppoeDetails {
  std::string username;
  bool operator==(const WanPppoeDetails&) const = default;
};

std::optional<std::string> active_eth0_profile();
std::string wan_mode(const std::optional<std::string>& profile = std::nullopt);
WanState wan_state();
std::vector<Ipv4Interface> wan_ipv4_interfaces();
// The same, with no value when nmcli could not tell them.
std::optional<std::vector<Ipv4Interface>> read_wan_ipv4_interfaces();
// No value: the profile does not exist or could not be read.
std::optional<WanStaticDetails> static_profile_details();
std::optional<WanPppoeDetails> pppoe_profile_details();
bool internet_reachable(int timeout_s = 2);

// ---- Primary LAN fallback --------------------------------------------------

// The LAN record of lan_settings plus whether the fallback profile is ours
// (the marker); reason may also be "trunk_missing", "pppoe_vlan_conflict" or
// "fallback_failed".
struct LanState : lan_settings::LanState {
  bool fallback_active = false;
};

// Exclusive flock on LAN_LOCK for the life of the object; when the lock
// cannot be taken the holder goes on unlocked.
class LanLock {
 public:
  LanLock();
  ~LanLock();
  LanLock(const LanLock&) = delete;
  LanLock& operator=(const LanLock&) = delete;

 private:
  int fd_ = -1;
};

LanState ensure_primary_lan();
void teardown_fallback_lan();
LanLock _lan_lock();
bool _fallback_marker();
void _set_fallback_marker(bool on);
bool _pppoe_owns_mgmt_vlan();
OpResult _create_fallback_profile(const std::string& iface, const std::string& cidr);

// ---- Primary LAN profile ---------------------------------------------------

OpResult apply_primary_lan_iface(const std::optional<std::string>& iface,
                                 const std::optional<std::string>& cidr = std::nullopt);

// ---- Bind addresses and WAN admin access -----------------------------------

struct WanAdminState {
  bool active = false;
  std::string subnet;
  std::string url;
  std::string reason;
  // False when a closed decision rests on a read that failed or on a WAN
  // without an address yet (a DHCP renewal, NetworkManager restarting):
  // the rules keep what they had until a read tells.
  bool known = true;
  bool operator==(const WanAdminState&) const = default;
};

// Throws std::system_error when no socket can be created.
bool ip_bindable(const std::string& ip);
bool wait_for_bindable(const std::string& ip, int timeout_s = 20);
std::string resolve_bind_address(const std::string& preferred, int timeout_s = 20);
std::string sbc_ip_or_fallback();
bool _is_rfc1918(std::uint32_t addr);
bool wan_admin_possible();
WanAdminState wan_admin_open();
inline constexpr WanAdminState (&emergency_wan_admin)() = wan_admin_open;

}  // namespace quillet::ifmgr
