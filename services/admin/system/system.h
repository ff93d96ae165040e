#pragma once

// The System page and its actions: service restarts and reboot, the
// software update check and install, WAN mode, time zone, admin access
// from the WAN and from the segments, and the message tables that turn the
// pages' message keys into text.

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/messages/messages.h"
#include "admin/pages.h"
#include "ifmgr/ifmgr.h"

namespace quillet::quillet_admin {

struct Admin;

// ---- Services and detached commands -----------------------------------------
// The units the System page may restart, in the order it lists them.
inline const std::array<std::string, 5> QUILLET_SERVICES = {"quillet-coin", "quillet-portal", "quillet-session",
                                                            "quillet-api", "quillet-admin"};
// Listed after them with its state only: restarting the PPPoE server ends
// every subscriber's session, so it is started and stopped with its
// settings on the PPPoE page.
inline const std::string PPPOE_SERVER_UNIT = "quillet-pppoe";
// "sleep <delay_s> && <cmd joined by blanks>" in a detached sh. The words
// go in verbatim: callers never put operator text in them. Throws
// std::runtime_error when sh cannot be started.
void _spawn_delayed(const std::vector<std::string>& cmd, int delay_s = 2);
// sh -c line, detached, in a new session; throws when it cannot start.
void spawn_shell(const std::string& line);

struct ServiceStatus {
  std::string unit;
  std::string active;
  bool restartable = true;
};
std::vector<ServiceStatus> _services_status();

// ---- Software update ---------------------------------------------------------
inline constexpr const char* QUILLET_APT_SOURCES_PATH = "/etc/apt/sources.list.d/quillet.sources";
inline constexpr const char* QUILLET_APT_HOST = "apt.quillet.ph";
inline constexpr const char* OTA_PACKAGE = "quillet-sbc";
inline constexpr const char* OTA_LOG_PATH = "/var/log/quillet-ota.log";

struct OtaStatus {
  std::int64_t last_check_at = 0;
  std::string result = "never";
  std::string available_version;
  std::string error;
  bool operator==(const OtaStatus&) const = default;
};
OtaStatus _ota_load_status();
// All four rows in one transaction; logs and returns on failure.
void _ota_save_status(const OtaStatus& status);
OtaStatus _ota_check_updates();
// Debian's version syntax: [epoch:]upstream[-revision], nothing a shell
// would read as syntax.
bool is_debian_version(const std::string& version);
// The shell line the transient unit runs.
std::string ota_upgrade_line();

// ---- WAN mode and collision ----------------------------------------------------
bool _is_valid_ipv4(const std::string& s);
bool _is_valid_ipv4_cidr(const std::string& s);

struct CollisionConflict {
  std::string label;
  std::string subnet;
  bool operator==(const CollisionConflict&) const = default;
};
struct WanCollision {
  bool collision = false;
  std::optional<std::string> wan_ip;
  std::optional<std::string> wan_subnet;
  std::vector<CollisionConflict> conflicts;
};
// The uplink's record as the pages get it: its fields, then how an operator
// reads them: `mode_words` ("DHCP", "Static address", …) and `link_words`
// ("connected", "disconnected", …) in place of NetworkManager's numbers,
// and `mode_is` with the mode as its one key, for a form to preselect it.
nlohmann::ordered_json wan_state_json(const ifmgr::WanState& wan);

// The WAN port's IPv4 addresses; none when they cannot be read.
std::vector<ifmgr::Ipv4Interface> _wan_addresses();
// Reads the WAN addresses itself; the other form compares the given ones.
WanCollision _wan_lan_collision();
WanCollision _wan_lan_collision(const std::vector<ifmgr::Ipv4Interface>& wans);

// False unless the router API still takes the password published with the
// product (kept at an update for units that use it, or set back by hand);
// then the units recorded logging in with it: `units` (`ip`, `mac`, `where`,
// `when` of the last login) and `has_units`.
nlohmann::ordered_json _factory_api_password();

// ---- Time zone -------------------------------------------------------------------
inline const std::vector<std::pair<std::string, std::string>> _TIMEZONE_OPTIONS = {
    {"Asia/Manila", "Asia/Manila (UTC+8) — Philippines"},
    {"Asia/Singapore", "Asia/Singapore (UTC+8)"},
    {"Asia/Hong_Kong", "Asia/Hong_Kong (UTC+8)"},
    {"Asia/Tokyo", "Asia/Tokyo (UTC+9) — Japan"},
    {"Asia/Bangkok", "Asia/Bangkok (UTC+7) — Thailand"},
    {"Asia/Jakarta", "Asia/Jakarta (UTC+7) — Indonesia"},
    {"Etc/UTC", "Etc/UTC (no offset)"},
};
std::string _current_timezone();
struct TimezoneSummary {
  std::string current;
  bool is_custom = false;
};
TimezoneSummary _timezone_summary();

// ---- Admin access ----------------------------------------------------------------
struct WanAdminSummary {
  bool enabled = false;
  bool active = false;
  std::string reason;
  std::string url;
  std::string wan_ip;
  bool blocked = false;
};
// wans: the WAN port's addresses, as _wan_addresses reads them.
WanAdminSummary _wan_admin_summary(const std::vector<ifmgr::Ipv4Interface>& wans);

struct SubVendoAdminSummary {
  bool allowed = false;
  bool has_segments = false;
};
SubVendoAdminSummary _sub_vendo_admin_summary();

// ---- The page ----------------------------------------------------------------------
// admin_port: where the admin listens, for the LAN summary's next address.
nlohmann::ordered_json load_system_data(int admin_port);

// POST /system/check-updates, POST /system/install-update, GET /system.
void register_system_update_routes(Admin& admin);
// POST /system/reboot through POST /system/sub-vendo-admin.
void register_system_routes(Admin& admin);

}  // namespace quillet::quillet_admin
