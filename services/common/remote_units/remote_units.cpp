/*
 * Derives the addressing of a unit from its VLAN number and keeps one database row of settings per
 * unit. VLAN n maps to 10.0.n.0/24 with the gateway at host 1, and vlan_for_ip goes the other way.
 * The database functions each open their own connection and share no state in memory, so init has
 * to create the tables and columns first. Pool and bandwidth lookups take a row's overrides and
 * fall back to defaults where a value is missing or out of range. Reads turn database failures
 * into empty results, while most writes report them as SubVendoError.
 */
#include "remote_units/remote_units.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>

#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "remote_units/log.h"
#include "remote_units/unit_logins.h"

namespace quillet::remote_units {
namespace {

// How a value appears in a message: text quoted, numbers plain, NULL as None.
std::string shown(const db::Value& value) {
  // NULL has to be handled first, because the lines below dereference the optional text without a
  // check.
  if (value.is_null()) return "None";
  if (value.type() == db::Value::Type::Text) return text::quote(*value.as_text());
  return *value.as_text();
}

// How a value appears under %s: its plain text, None for NULL.
std::string plain(const db::Value& value) { return value.as_text().value_or("None"); }

// The strict counterpart of _int_default: a value that cannot be read as a whole number throws
// std::invalid_argument instead of becoming 0.
std::int64_t require_whole(const db::Value& value) {
  if (auto n = whole_number(value)) return *n;
  throw std::invalid_argument(fmt::format("invalid literal for a whole number: {}", shown(value)));
}

// A whole number or NULL; anything else is the caller's error.
db::Value whole_or_null(const db::Value& value) {
  // NULL passes through so that a setter can clear an override column.
  if (value.is_null()) return {};
  return db::Value(static_cast<long long>(require_whole(value)));
}

// Strict dotted quad: four fields of 1-3 ASCII digits, 0..255, no leading zero.
std::optional<std::array<int, 4>> parse_dotted_quad(std::string_view s) {
  std::array<int, 4> octets{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    const std::size_t len = pos - start;
    // A lone "0" is a valid field, but "01" is refused. The three-digit limit also keeps the
    // std::stoi below in range, as it sees 999 at most.
    if (len == 0 || len > 3 || (len > 1 && s[start] == '0')) return std::nullopt;
    const int v = std::stoi(std::string(s.substr(start, len)));
    if (v > 255) return std::nullopt;
    octets[static_cast<std::size_t>(i)] = v;
  }
  if (pos != s.size()) return std::nullopt;
  return octets;
}

SegmentRecord to_record(const db::Row& row) {
  SegmentRecord record;
  for (std::size_t i = 0; i < row.size(); ++i) record.emplace(row.columns()[i], row[i]);
  return record;
}

// The reference points into the record, or to a shared null when the column is absent. The record
// must outlive it, so do not keep a reference obtained from a temporary.
const db::Value& field(const SegmentRecord& record, std::string_view column) {
  static const db::Value null;
  auto it = record.find(column);
  return it == record.end() ? null : it->second;
}

// Text counts as true whenever it is non-empty, so the text "0" is true while the number 0 is
// false.
bool truthy(const db::Value& value) {
  switch (value.type()) {
    case db::Value::Type::Null: return false;
    case db::Value::Type::Text: return !value.as_text()->empty();
    default: return *value.as_double() != 0;
  }
}

// A value outside lo..hi is replaced by the default, not clamped to the nearer bound. Both bounds
// are themselves accepted.
std::int64_t coerce_in_range(const db::Value& val, std::int64_t default_value, std::int64_t lo, std::int64_t hi) {
  auto n = whole_number(val);
  if (!n || *n < lo || *n > hi) return default_value;
  return *n;
}

// A row supplied by the caller saves a database read. Without one, an unreadable VLAN, an unknown
// unit and a failed read all end as an empty record, which makes the callers use their defaults.
SegmentRecord record_or_empty(const db::Value& vlan, const std::optional<SegmentRecord>& row) {
  if (row) return *row;
  if (auto v = whole_number(vlan))
    if (auto fetched = get(*v)) return *fetched;
  return {};
}

}  // namespace

// ---- Addressing -----------------------------------------------------------

std::optional<std::int64_t> whole_number(const db::Value& value) {
  // Reals lose their fraction toward zero: 20.9 becomes 20 and -1.5 becomes -1. NULL, unreadable
  // text and non-finite reals give nullopt.
  switch (value.type()) {
    case db::Value::Type::Integer: return value.as_int();
    case db::Value::Type::Real: {
      const double d = *value.as_double();
      if (!std::isfinite(d)) return std::nullopt;
      constexpr double lim = 9.2e18;
      // Casting a double beyond the int64 range is undefined behaviour. The clamp stays just
      // inside the limit of about 9.22e18, so 1e300 becomes 9.2e18.
      return static_cast<std::int64_t>(std::trunc(std::clamp(d, -lim, lim)));
    }
    case db::Value::Type::Text: {
      auto parsed = text::read_int(*value.as_text());
      if (!parsed) return std::nullopt;
      return parsed->value;
    }
    case db::Value::Type::Null: break;
  }
  return std::nullopt;
}

std::string Ipv4Network::host(std::uint32_t offset) const {
  const std::uint32_t a = address + offset;
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

// Separates unreadable input from a number outside the permitted range by error code. The
// narrowing cast is sound because the range check comes first.
int validate_vlan(const db::Value& vlan) {
  auto n = whole_number(vlan);
  if (!n) throw SubVendoError("vlan_not_int");
  if (*n < MIN_SUB_VLAN || *n > MAX_SUB_VLAN) throw SubVendoError("vlan_out_of_range");
  return static_cast<int>(*n);
}

std::optional<int> vlan_for_ip(const db::Value& ip) {
  auto raw = ip.as_text();
  if (!raw) return std::nullopt;
  auto octets = parse_dotted_quad(text::strip(*raw));
  if (!octets || (*octets)[0] != 10 || (*octets)[1] != 0) return std::nullopt;
  const int third = (*octets)[2];
  if (third < MIN_SUB_VLAN || third > MAX_SUB_VLAN) return std::nullopt;
  return third;
}

// Accepts any number that fits an octet, which is a separate check from the limits in
// validate_vlan. For 20 the address is 10 in the top byte and 20 in the third, that is 10.0.20.0.
Ipv4Network _network_for_vlan(const db::Value& vlan) {
  const std::int64_t n = require_whole(vlan);
  if (n < 0 || n > 255)
    throw std::invalid_argument(fmt::format("'10.0.{}.0/24' does not appear to be an IPv4 network", n));
  return {(10u << 24) | (static_cast<std::uint32_t>(n) << 8), 24};
}

std::string subnet_for_vlan(const db::Value& vlan) {
  // Called only for its check: it throws for a number outside 0..255 before a subnet text can be
  // built.
  _network_for_vlan(vlan);
  return fmt::format("10.0.{}.0/24", require_whole(vlan));
}

std::string gateway_for_vlan(const db::Value& vlan) { return _network_for_vlan(vlan).host(1); }

std::string vlan_iface(const db::Value& vlan) { return fmt::format("{}.{}", TRUNK_IFACE, require_whole(vlan)); }

std::string profile_name(const db::Value& vlan) { return PROFILE_PREFIX + std::to_string(require_whole(vlan)); }

std::int64_t vendo_index_for_vlan(const db::Value& vlan) { return require_whole(vlan) - VLAN_BASE; }

std::int64_t _int_default(const db::Value& val) { return whole_number(val).value_or(0); }

// ---- Registry -------------------------------------------------------------

void _migrate_add_column(db::Connection& conn, std::string_view table, std::string_view column,
                         std::string_view decl) {
  // SQL identifiers cannot be bound as parameters, so the names are pasted into the statement.
  // Callers must pass fixed names, as init does.
  const auto info = conn.execute(fmt::format("PRAGMA table_info({})", table));
  // Column 1 of table_info holds the column name. Returning on a match lets init run repeatedly
  // without trying to add a column twice.
  for (const auto& row : info.fetchall())
    if (row[1].as_text() == std::string(column)) return;
  conn.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, decl));
  log.info("remote_units: migrated — added {}.{}", table, column);
}

void init() {
  // SQLite accepts a NOT NULL column in ALTER TABLE only with a non-NULL default, hence the
  // default on the last entry. The other columns are nullable, and NULL there means no override or
  // nothing seen yet.
  static constexpr std::array<std::pair<const char*, const char*>, 9> columns = {{
      {"pool_start_octet", "INTEGER"},
      {"pool_end_octet", "INTEGER"},
      {"bw_per_client_down_kbps", "INTEGER"},
      {"bw_per_client_up_kbps", "INTEGER"},
      {"bw_total_down_kbps", "INTEGER"},
      {"bw_total_up_kbps", "INTEGER"},
      {"esp_ip", "TEXT"},
      {"esp_seen_at", "INTEGER"},
      {"centralize_vouchers", "INTEGER NOT NULL DEFAULT 0"},
  }};
  try {
    auto conn = db::open_db(false);
    // The scripts run before the column additions, because ALTER TABLE needs the table to exist. A
    // failure at any step skips the commit and is only logged, so the caller is not told.
    conn->executescript(SCHEMA_SQL);
    conn->executescript(UNIT_LOGINS_SQL);
    for (const auto& [column, decl] : columns) _migrate_add_column(*conn, "remote_units", column, decl);
    conn->commit();
  } catch (const std::exception& e) {
    log.warning("remote_units.init failed: {}", e.what());
  }
}

// Returns 0 for a failed read as well as for an empty table, and does not log the failure.
std::int64_t count() {
  try {
    auto conn = db::open_db(true);
    auto row = conn->execute("SELECT COUNT(*) FROM remote_units").fetchone();
    return row ? (*row)[0].as_int().value_or(0) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Hides the difference between a failed read and an empty table; use read_all where that matters.
std::vector<SegmentRecord> list_all() { return read_all().value_or(std::vector<SegmentRecord>{}); }

// An empty vector means there are no units, while nullopt means the read failed.
std::optional<std::vector<SegmentRecord>> read_all() {
  try {
    auto conn = db::open_db(true);
    const auto result = conn->execute("SELECT * FROM remote_units ORDER BY vlan");
    std::vector<SegmentRecord> out;
    for (const auto& row : result.fetchall()) out.push_back(to_record(row));
    return out;
  } catch (const std::exception& e) {
    log.warning("remote_units.list_all failed: {}", e.what());
    return std::nullopt;
  }
}

// Gives nullopt both for an unknown VLAN and for a failed read; only the failure leaves a warning.
std::optional<SegmentRecord> get(std::int64_t vlan) {
  try {
    auto conn = db::open_db(true);
    auto row = conn->execute("SELECT * FROM remote_units WHERE vlan = ?", {vlan}).fetchone();
    if (!row) return std::nullopt;
    return to_record(*row);
  } catch (const std::exception& e) {
    log.warning("remote_units.get({}) failed: {}", vlan, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> get_esp_ip(std::int64_t vlan) {
  try {
    auto conn = db::open_db(true);
    auto row = conn->execute("SELECT esp_ip FROM remote_units WHERE vlan=?", {vlan}).fetchone();
    if (!row) return std::nullopt;
    auto ip = (*row)[0].as_text();
    // NULL and empty text both mean that no address is known, so callers never receive an empty
    // string.
    if (!ip || ip->empty()) return std::nullopt;
    return ip;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An unknown unit and a failed read both count as switched off.
bool centralize_vouchers(std::int64_t vlan) {
  try {
    auto conn = db::open_db(true);
    auto row = conn->execute("SELECT centralize_vouchers FROM remote_units WHERE vlan=?", {vlan}).fetchone();
    return row && truthy((*row)[0]);
  } catch (const std::exception&) {
    return false;
  }
}

void set_esp_ip(std::int64_t vlan, std::string_view ip) {
  // An empty address is ignored, so the last known one and its time stay in place.
  if (ip.empty()) return;
  try {
    auto conn = db::open_db(false);
    // Address and time change in one statement, so they cannot drift apart. A VLAN without a row
    // updates nothing and raises no error.
    conn->execute("UPDATE remote_units SET esp_ip=?, esp_seen_at=? WHERE vlan=?", {ip, clock::now(), vlan});
    conn->commit();
  } catch (const std::exception& e) {
    log.debug("set_esp_ip({},{}) failed: {}", vlan, ip, e.what());
  }
}

void set_centralize_vouchers(std::int64_t vlan, bool on) {
  try {
    auto conn = db::open_db(false);
    auto result =
        conn->execute("UPDATE remote_units SET centralize_vouchers=? WHERE vlan=?", {on ? 1 : 0, vlan});
    // SQLite counts matched rows even when the value stays the same, so this fires for an unknown
    // VLAN and not for a repeated setting.
    if (result.rowcount() <= 0) throw SubVendoError("not_found");
    conn->commit();
  } catch (const SubVendoError&) {
    // Rethrown ahead of the general handler, which would otherwise turn "not_found" into
    // "db_error".
    throw;
  } catch (const std::exception& e) {
    log.warning("set_centralize_vouchers({},{}) failed: {}", vlan, on ? "True" : "False", e.what());
    std::throw_with_nested(SubVendoError("db_error"));
  }
}

void _insert_row(std::int64_t vlan) {
  const std::int64_t now = clock::now();
  try {
    auto conn = db::open_db(false);
    // subnet_for_vlan is evaluated inside the try, so a VLAN such as 300 also reaches the caller
    // as SubVendoError, carrying the text of the range error.
    conn->execute("INSERT INTO remote_units(vlan, subnet, created_at) VALUES (?, ?, ?)",
                  {vlan, subnet_for_vlan(vlan), now});
    conn->commit();
  } catch (const std::exception& e) {
    // The duplicate is recognised by the wording of the database message, for example "UNIQUE
    // constraint failed". Rewording in the database layer would turn "vlan_taken" into the general
    // error below.
    const std::string lowered = text::to_lower(e.what());
    if (lowered.find("unique") != std::string::npos || lowered.find("primary key") != std::string::npos)
      std::throw_with_nested(SubVendoError("vlan_taken"));
    log.error("remote_units._insert_row({}) failed: {}", vlan, e.what());
    std::throw_with_nested(SubVendoError(e.what()));
  }
}

// False means either that no row matched or that the delete failed; only the failure is logged.
bool _delete_row(std::int64_t vlan) {
  try {
    auto conn = db::open_db(false);
    auto result = conn->execute("DELETE FROM remote_units WHERE vlan = ?", {vlan});
    conn->commit();
    return result.rowcount() > 0;
  } catch (const std::exception& e) {
    log.error("remote_units._delete_row({}) failed: {}", vlan, e.what());
    return false;
  }
}

// ---- Pools and bandwidth overrides ----------------------------------------

std::int64_t _coerce_octet(const db::Value& val, std::int64_t default_value) {
  return coerce_in_range(val, default_value, POOL_MIN_OCTET, POOL_MAX_OCTET);
}

std::int64_t _coerce_kbps(const db::Value& val, std::int64_t default_value) {
  return coerce_in_range(val, default_value, BW_MIN_KBPS, BW_MAX_KBPS);
}

std::pair<std::string, std::string> pool_for_vlan(const db::Value& vlan, const std::optional<SegmentRecord>& row) {
  // Comes before any lookup, so an invalid VLAN throws even when the caller supplies a row.
  const Ipv4Network network = _network_for_vlan(vlan);
  const SegmentRecord record = record_or_empty(vlan, row);
  // Start and end fall back independently: a row with only the end set keeps POOL_FIRST_OCTET as
  // its start.
  const auto start = _coerce_octet(field(record, "pool_start_octet"), POOL_FIRST_OCTET);
  const auto end = _coerce_octet(field(record, "pool_end_octet"), POOL_LAST_OCTET);
  return {network.host(static_cast<std::uint32_t>(start)), network.host(static_cast<std::uint32_t>(end))};
}

SegmentCaps bandwidth_for_vlan(const db::Value& vlan, const CapDefaults& defaults,
                               const std::optional<SegmentRecord>& row) {
  SegmentCaps globals;
  // Every key gets an entry, with 0 for a default that is missing or unreadable, so later lookups
  // by key find one.
  for (auto key : BW_KEYS) {
    auto it = defaults.find(key);
    globals.emplace(key, it == defaults.end() ? 0 : _int_default(it->second));
  }
  // No VLAN means the caller wants the global caps, so the registry is not read.
  if (vlan.is_null()) return globals;
  const SegmentRecord record = record_or_empty(vlan, row);
  SegmentCaps caps;
  // The lookup in globals is dereferenced unchecked, so each key in BW_COLUMN must also be in
  // BW_KEYS. Add new caps to both.
  for (const auto& [key, column] : BW_COLUMN)
    caps.emplace(key, _coerce_kbps(field(record, column), globals.find(key)->second));
  return caps;
}

namespace {

// One UPDATE of override columns, committed at once; "vlan_not_found" when
// it matched no row.
void update_overrides(const char* operation, const char* sql, const db::Params& values, const db::Value& vlan) {
  try {
    auto conn = db::open_db(false);
    db::Params params = values;
    // The VLAN goes in last, so the SQL passed in must have its WHERE placeholder after all the
    // value placeholders. An unreadable VLAN throws inside the try and comes out as SubVendoError.
    params.emplace_back(static_cast<long long>(require_whole(vlan)));
    auto result = conn->execute(sql, params);
    conn->commit();
    if (result.rowcount() <= 0) throw SubVendoError("vlan_not_found");
  } catch (const SubVendoError&) {
    throw;
  } catch (const std::exception& e) {
    log.error("remote_units.{}({}) failed: {}", operation, plain(vlan), e.what());
    std::throw_with_nested(SubVendoError(e.what()));
  }
}

}  // namespace

void set_pool(const db::Value& vlan, const db::Value& start_octet, const db::Value& end_octet) {
  // Conversion happens before update_overrides is entered, so an unreadable octet reaches the
  // caller as std::invalid_argument, not SubVendoError. The octet range is applied when
  // pool_for_vlan reads the row.
  db::Params values{whole_or_null(start_octet), whole_or_null(end_octet)};
  update_overrides("set_pool", "UPDATE remote_units SET pool_start_octet = ?, pool_end_octet = ? WHERE vlan = ?",
                   values, vlan);
}

void set_bandwidth(const db::Value& vlan, const db::Value& per_client_down, const db::Value& per_client_up,
                   const db::Value& total_down, const db::Value& total_up) {
  // The values are bound by position, so their order must match the column order in the statement
  // below. NULL removes an override and brings the default back into use.
  db::Params values{whole_or_null(per_client_down), whole_or_null(per_client_up), whole_or_null(total_down),
                    whole_or_null(total_up)};
  update_overrides("set_bandwidth",
                   "UPDATE remote_units SET bw_per_client_down_kbps = ?, bw_per_client_up_kbps = ?, "
                   "bw_total_down_kbps = ?, bw_total_up_kbps = ? WHERE vlan = ?",
                   values, vlan);
}

}  // namespace quillet::remote_units
