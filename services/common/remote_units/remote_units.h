#pragma once

// Remote-unit (sub-vendo) segments: one tagged VLAN of the trunk port per
// unit. Addressing follows from the VLAN number alone; the registry lives in
// the state database table remote_units; each segment is realised as one
// NetworkManager VLAN profile.
//
// Values that callers hold as text or as numbers (a VLAN from a form, a
// stored override) travel as db::Value and go through whole_number().

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db.h"
#include "platform/result.h"

namespace quillet::remote_units {

inline constexpr const char* TRUNK_IFACE = "eth0";
inline constexpr int VLAN_BASE = 10;  // the box's own LAN; segment index = VLAN - VLAN_BASE
inline constexpr int MIN_SUB_VLAN = 11;
inline constexpr int MAX_SUB_VLAN = 254;
inline constexpr const char* PROFILE_PREFIX = "quillet-vlan-";
inline constexpr int POOL_FIRST_OCTET = 100;
inline constexpr int POOL_LAST_OCTET = 250;
inline constexpr int POOL_MIN_OCTET = 2;  // .1 is the box
inline constexpr int POOL_MAX_OCTET = 254;
inline constexpr std::array<std::string_view, 4> BW_KEYS = {"per_client_down_kbps", "per_client_up_kbps",
                                                            "total_down_kbps", "total_up_kbps"};
// Cap key to the registry column holding the segment's override, in BW_KEYS order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> BW_COLUMN = {{
    {"per_client_down_kbps", "bw_per_client_down_kbps"},
    {"per_client_up_kbps", "bw_per_client_up_kbps"},
    {"total_down_kbps", "bw_total_down_kbps"},
    {"total_up_kbps", "bw_total_up_kbps"},
}};
inline constexpr std::int64_t BW_MIN_KBPS = 64;
inline constexpr std::int64_t BW_MAX_KBPS = 10000000;

inline constexpr const char* SCHEMA_SQL = R"sql(CREATE TABLE IF NOT EXISTS remote_units (
    vlan INTEGER PRIMARY KEY,
    subnet TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    pool_start_octet INTEGER,
    pool_end_octet INTEGER,
    bw_per_client_down_kbps INTEGER,
    bw_per_client_up_kbps INTEGER,
    bw_total_down_kbps INTEGER,
    bw_total_up_kbps INTEGER,
    esp_ip TEXT,
    esp_seen_at INTEGER,
    centralize_vouchers INTEGER NOT NULL DEFAULT 0
);)sql";

// The nmcli found on PATH, else "/usr/bin/nmcli". Resolved once, at first
// use, so that the PATH in force is the process's own (a test sandbox puts
// its fakes first on PATH only after static initialisation).
const std::string& NMCLI();

// The library's error: one reason text ("vlan_not_int", "vlan_out_of_range",
// "vlan_taken", "vlan_not_found", "not_found", "db_error", or a failure's
// own text), which is also its message.
class SubVendoError : public std::runtime_error {
 public:
  explicit SubVendoError(const std::string& reason) : std::runtime_error(reason) {}
  std::string reason() const { return what(); }
};

// ---- Addressing -----------------------------------------------------------

// Whole numbers as they are, reals truncated toward zero, decimal text with
// an optional sign and surrounding blanks; anything else gives no value.
std::optional<std::int64_t> whole_number(const db::Value& value);

// A segment network 10.0.N.0/24.
struct Ipv4Network {
  std::uint32_t address;  // network address, host order
  int prefix_len;
  // The address `offset` hosts above the network address, dotted.
  std::string host(std::uint32_t offset) const;
};

// VLAN 11..254 as a number; SubVendoError "vlan_not_int" / "vlan_out_of_range".
int validate_vlan(const db::Value& vlan);
// The segment VLAN of a client address, or no value (the box's own LAN or
// anything that is not a strict dotted quad). Never throws.
std::optional<int> vlan_for_ip(const db::Value& ip);

// These throw std::invalid_argument for a VLAN that does not convert (and the
// three that build a network also for one outside 0..255); no range check.
std::string subnet_for_vlan(const db::Value& vlan);
std::string gateway_for_vlan(const db::Value& vlan);
std::string vlan_iface(const db::Value& vlan);
std::string profile_name(const db::Value& vlan);
std::int64_t vendo_index_for_vlan(const db::Value& vlan);
Ipv4Network _network_for_vlan(const db::Value& vlan);
// whole_number() or 0.
std::int64_t _int_default(const db::Value& val);

// ---- Registry -------------------------------------------------------------

// A row of remote_units: column name to value (NULL is a null Value).
using SegmentRecord = std::map<std::string, db::Value, std::less<>>;

// Creates the segment table and the units' login records (unit_logins.h),
// and adds the columns an older segment table lacks.
void init();
std::int64_t count();
std::vector<SegmentRecord> list_all();
// The same, with no value when the registry could not be read.
std::optional<std::vector<SegmentRecord>> read_all();
std::optional<SegmentRecord> get(std::int64_t vlan);
std::optional<std::string> get_esp_ip(std::int64_t vlan);
bool centralize_vouchers(std::int64_t vlan);
// An empty ip does nothing. Never throws.
void set_esp_ip(std::int64_t vlan, std::string_view ip);
// SubVendoError "not_found" or "db_error".
void set_centralize_vouchers(std::int64_t vlan, bool on);
// SubVendoError "vlan_taken" or the failure's text.
void _insert_row(std::int64_t vlan);
bool _delete_row(std::int64_t vlan);
// table and column come only from this library's own constants.
void _migrate_add_column(db::Connection& conn, std::string_view table, std::string_view column,
                         std::string_view decl);

// ---- Pools and bandwidth overrides ----------------------------------------

// Cap key (BW_KEYS) to kbps; always exactly the four keys.
using SegmentCaps = std::map<std::string, std::int64_t, std::less<>>;
// Global caps by cap key, numbers or text; missing keys read as 0.
using CapDefaults = std::map<std::string, db::Value, std::less<>>;

std::int64_t _coerce_octet(const db::Value& val, std::int64_t default_value);
std::int64_t _coerce_kbps(const db::Value& val, std::int64_t default_value);
// First and last pool address. Throws std::invalid_argument for a VLAN that
// does not convert or fit an octet, before any database access.
std::pair<std::string, std::string> pool_for_vlan(const db::Value& vlan,
                                                  const std::optional<SegmentRecord>& row = std::nullopt);
// vlan null: the box's own LAN, which has no overrides.
SegmentCaps bandwidth_for_vlan(const db::Value& vlan, const CapDefaults& defaults,
                               const std::optional<SegmentRecord>& row = std::nullopt);
// A null value clears the column. std::invalid_argument for a value that does
// not convert; SubVendoError "vlan_not_found" or the failure's text.
void set_pool(const db::Value& vlan, const db::Value& start_octet, const db::Value& end_octet);
void set_bandwidth(const db::Value& vlan, const db::Value& per_client_down, const db::Value& per_client_up,
                   const db::Value& total_down, const db::Value& total_up);

// ---- Interfaces and lifecycle ---------------------------------------------

struct NmcliResult {
  int rc = 1;
  std::string out;
  std::string err;
  // False when the tool ran out of time or does not exist: its answer is unknown.
  bool completed = true;
};

// Runs NMCLI() with args. Time-out and a missing tool come back as rc 1 with
// err "timeout" / "nmcli not found"; any other failure to start throws.
NmcliResult _nmcli(const std::vector<std::string>& args, int timeout_s = 10);
bool _profile_exists(const std::string& profile);
OpResult _ensure_vlan_profile(int vlan);
OpResult apply_vlan(int vlan);
// A removal whose existence probe could not answer (time-out, no nmcli) is a
// failure carrying that reason, not an "already absent" success.
OpResult remove_vlan_profile(int vlan);
// Validates, stores the row (SubVendoError passes on), then brings it up.
OpResult create_sub(const db::Value& vlan);
// Validates, removes the profile, deletes the row whatever the removal gave.
OpResult delete_sub(const db::Value& vlan);
// Brings every stored segment up; one segment's failure is logged and skipped.
void reconcile();

}  // namespace quillet::remote_units
