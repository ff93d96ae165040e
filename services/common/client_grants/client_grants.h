#pragma once

// Access grants that remote units sell through the router API (one row of
// client_grants per hotspot user, keyed by VLAN and name), their activation
// by MAC at the portal, and the router user profiles (rosapi_profiles).
//
// A VLAN that callers may hold as text travels as db::Value and is read as a
// whole number before it is bound.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db.h"

namespace quillet::client_grants {

inline constexpr const char* SCHEMA_SQL = R"sql(CREATE TABLE IF NOT EXISTS client_grants (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    vlan INTEGER NOT NULL,
    ros_id TEXT NOT NULL,
    name TEXT NOT NULL,
    password TEXT NOT NULL DEFAULT '',
    profile TEXT NOT NULL DEFAULT '',
    server TEXT NOT NULL DEFAULT '',
    limit_uptime_s INTEGER NOT NULL DEFAULT 0,
    comment TEXT NOT NULL DEFAULT '',
    mac TEXT NOT NULL DEFAULT '',
    expires_at INTEGER,
    status TEXT NOT NULL DEFAULT 'idle',
    manual_pause INTEGER NOT NULL DEFAULT 0,
    used_s INTEGER NOT NULL DEFAULT 0,
    client_ip TEXT NOT NULL DEFAULT '',
    last_seen_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    present_at_ms INTEGER,
    lease_ends_ms INTEGER,
    UNIQUE (vlan, name)
);
CREATE INDEX IF NOT EXISTS idx_client_grants_vlan_rosid ON client_grants(vlan, ros_id);
CREATE TABLE IF NOT EXISTS rosapi_profiles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    vlan INTEGER NOT NULL,
    ros_id TEXT NOT NULL,
    name TEXT NOT NULL,
    rate_limit TEXT NOT NULL DEFAULT '',
    keepalive_timeout TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (vlan, name)
);
CREATE INDEX IF NOT EXISTS idx_rosapi_profiles_vlan_rosid ON rosapi_profiles(vlan, ros_id);
)sql";

inline constexpr const char* STATUS_IDLE = "idle";
inline constexpr const char* STATUS_ACTIVE = "active";
inline constexpr const char* STATUS_PAUSED = "paused";
inline constexpr const char* STATUS_EXPIRED = "expired";
inline constexpr const char* STATUS_REVOKED = "revoked";

// The grant store's error; for a database failure the message is its text.
class GrantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A grant with this (VLAN, name) exists already; the message is the name.
class GrantExists : public GrantError {
 public:
  using GrantError::GrantError;
};

// One client_grants row.
struct GrantRecord {
  std::int64_t id = 0;
  std::int64_t vlan = 0;
  std::string ros_id;
  std::string name;
  std::string password;
  std::string profile;
  std::string server;
  std::int64_t limit_uptime_s = 0;
  std::string comment;
  std::string mac;
  std::optional<std::int64_t> expires_at;
  std::string status = STATUS_IDLE;
  std::int64_t manual_pause = 0;
  std::int64_t used_s = 0;
  std::string client_ip;
  // The last billed moment, in span-clock seconds (clock::span_now).
  std::optional<std::int64_t> last_seen_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const GrantRecord&) const = default;
};

// One rosapi_profiles row.
struct ProfileRecord {
  std::int64_t id = 0;
  std::int64_t vlan = 0;
  std::string ros_id;
  std::string name;
  std::string rate_limit;
  std::string keepalive_timeout;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const ProfileRecord&) const = default;
};

// Named fields of an update, in the caller's order.
using Fields = std::vector<std::pair<std::string, db::Value>>;

// ---- Tables, comments, identifiers ----------------------------------------

// Creates the tables and indexes and adds missing grant columns. Never throws.
void init();
void _migrate(db::Connection& conn);

// Comment "<minutes>m|<coins>|<unit name>|<validity minutes>m".
std::int64_t coins_paid_from_comment(std::string_view comment);
std::int64_t validity_minutes_from_comment(std::string_view comment);
// base_ts cut to whole seconds plus the validity; no value = no bound.
std::optional<std::int64_t> expires_from_comment(std::string_view comment, double base_ts);
// "*" and the row id in upper-case hexadecimal.
std::string _ros_id_for(std::int64_t row_id);

// ---- Router user profiles ---------------------------------------------------

inline constexpr std::array<std::string_view, 2> PROFILE_UPDATABLE = {"rate_limit", "keepalive_timeout"};

// Database errors reach the caller.
std::optional<ProfileRecord> get_profile_by_name(std::int64_t vlan, const std::string& name);
std::optional<ProfileRecord> get_profile_by_ros_id(std::int64_t vlan, const std::string& ros_id);
std::vector<ProfileRecord> list_profiles(std::int64_t vlan);
// GrantError when the insert fails and no profile of that name can be read back.
ProfileRecord get_or_create_profile(std::int64_t vlan, const std::string& name);
// True when the profile exists; names outside PROFILE_UPDATABLE are ignored.
bool update_profile_by_ros_id(std::int64_t vlan, const std::string& ros_id, const Fields& fields);

// ---- Grant store for the router API -----------------------------------------

inline constexpr std::array<std::string_view, 7> GRANT_UPDATABLE = {
    "limit_uptime_s", "comment", "password", "profile", "server", "mac", "expires_at"};

struct NewGrant {
  std::string password;
  std::string profile;
  std::string server;
  std::int64_t limit_uptime_s = 0;
  std::string comment;
};

// GrantExists for a (VLAN, name) already stored, GrantError with the
// failure's text for any other failure (opening, inserting, committing);
// a failed call stores nothing.
GrantRecord create_grant(const db::Value& vlan, const std::string& name, const NewGrant& grant = {});
// Database errors reach the caller; not found is no value / empty / false.
std::optional<GrantRecord> get_grant_by_name(const db::Value& vlan, const std::string& name);
std::optional<GrantRecord> get_grant_by_ros_id(const db::Value& vlan, const std::string& ros_id);
std::vector<GrantRecord> list_grants(const db::Value& vlan);
// True when the grant exists. Only GRANT_UPDATABLE names are written; a mac
// is stored in lower-case colon form (GrantError when it is no MAC address).
bool update_grant_by_ros_id(const db::Value& vlan, const std::string& ros_id, const Fields& fields);
bool delete_grant_by_ros_id(const db::Value& vlan, const std::string& ros_id);

// ---- Activation, pause, resume, revoke ----------------------------------------
// These never throw: a refusal, a missing grant and a failure give the same
// neutral result.

// The name matches in any (ASCII) case; an exact match goes first.
std::optional<GrantRecord> activate_grant(const db::Value& vlan, const std::string& name, std::string_view mac,
                                          std::string_view client_ip = "");
// The same activation on conn, inside the caller's transaction (not
// committed); throws on a database failure. prior, when given, receives
// the grant as it stood before. A grant already active on the device keeps
// its billed moment.
std::optional<GrantRecord> activate_grant(db::Connection& conn, const db::Value& vlan, const std::string& name,
                                          std::string_view mac, std::string_view client_ip = "",
                                          GrantRecord* prior = nullptr);
// The grant of that code when it is active on the device (at client_ip,
// when given) with time left: typed again there, it has nothing to change.
// On conn; reads only.
std::optional<GrantRecord> running_on(db::Connection& conn, const db::Value& vlan, const std::string& name,
                                      std::string_view mac, std::string_view client_ip = "");
// Puts a grant back as it stood (prior) before an activation whose device
// could not be let through, unless it changed since it was activated; on
// conn, inside the caller's transaction.
void undo_activation(db::Connection& conn, const GrantRecord& prior, const GrantRecord& activated);
// The customer's pause bills the seconds served since the grant's last pass
// or activation (`last_seen_at`), at most PAUSE_BILL_MAX_S: no client keeps
// access that long after its last renewal without a pass seeing it.
inline constexpr std::int64_t PAUSE_BILL_MAX_S = 60;
std::int64_t manual_pause_grant(std::string_view mac);
// The same pause on conn, inside the caller's transaction (not committed),
// of every active grant of the device but keep_id; throws on a database
// failure.
std::int64_t manual_pause_grant(db::Connection& conn, std::string_view mac, std::int64_t keep_id = 0);
std::optional<GrantRecord> find_resumable_grant(std::string_view mac);
// The same search on conn (inside the caller's transaction); throws on a
// database failure.
std::optional<GrantRecord> find_resumable_grant(db::Connection& conn, std::string_view mac);
// The record as it stood before the revoke.
std::optional<GrantRecord> revoke_grant(const db::Value& vlan, const std::string& name);
bool delete_grant(const db::Value& vlan, const std::string& name);
std::vector<GrantRecord> list_active_grants();

// ---- Operator listings ----------------------------------------------------------

// Status key to count: "all", "active", "idle", "paused", "expired", "revoked", in that order.
using StatusCounts = std::vector<std::pair<std::string, std::int64_t>>;

// One page, newest first, and the number of grants matching the filter.
std::pair<std::vector<GrantRecord>, std::int64_t> query_grants(std::string_view status = "all",
                                                               std::string_view search = "",
                                                               const db::Value& offset = 0,
                                                               const db::Value& limit = 50);
StatusCounts status_counts(std::string_view search = "");
std::vector<GrantRecord> list_all_grants();
std::int64_t delete_inactive_grants();

}  // namespace quillet::client_grants
