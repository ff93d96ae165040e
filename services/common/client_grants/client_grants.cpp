// Grant tables, the comment readers, router identifiers and the grant store
// that the router API drives.
#include "client_grants/client_grants.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <limits>
#include <set>

#include "client_grants/grant_rows.h"
#include "client_grants/log.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::client_grants {

namespace detail {

// Reads a stored or caller-supplied value as a whole number, or throws std::invalid_argument. NULL
// is refused here, so readers of nullable columns test for it first. Text that is no number, such
// as "abc", and non-finite reals fall through to the throw at the end.
std::int64_t whole(const db::Value& value) {
  switch (value.type()) {
    case db::Value::Type::Integer: return *value.as_int();
    case db::Value::Type::Real: {
      const double d = *value.as_double();
      // Casting a double outside the 64-bit range is undefined, so the value is first clamped to
      // just inside it. Truncation goes towards zero: -2.7 becomes -2.
      if (std::isfinite(d)) return static_cast<std::int64_t>(std::trunc(std::clamp(d, -9.2e18, 9.2e18)));
      break;
    }
    case db::Value::Type::Text:
      if (auto parsed = text::read_int(*value.as_text())) return parsed->value;
      break;
    case db::Value::Type::Null:
      throw std::invalid_argument("int() argument must be a string or a number, not 'NoneType'");
  }
  throw std::invalid_argument(
      fmt::format("invalid literal for int() with base 10: {}", text::quote(value.as_text().value_or(""))));
}

std::string plain(const db::Value& value) { return value.as_text().value_or("None"); }

namespace {

// A column the query didn't return reads as empty text, the same as NULL.
std::string text_of(const db::Row& row, std::string_view column) {
  return row.has(column) ? row[column].as_text().value_or("") : "";
}
// A missing column or NULL reads as 0, but a stored value that is no number still throws, so a
// damaged row is not mistaken for zero usage.
std::int64_t int_of(const db::Row& row, std::string_view column) {
  return row.has(column) && !row[column].is_null() ? whole(row[column]) : 0;
}
// Keeps NULL apart from 0, which matters for the expiry and the last billed moment: no value there
// is not the same as time zero.
std::optional<std::int64_t> optional_int_of(const db::Row& row, std::string_view column) {
  if (!row.has(column) || row[column].is_null()) return std::nullopt;
  return whole(row[column]);
}

}  // namespace

// Throws if any numeric column holds something unreadable, so one damaged row also fails a listing
// that includes it.
GrantRecord to_grant(const db::Row& row) {
  GrantRecord g;
  g.id = int_of(row, "id");
  g.vlan = int_of(row, "vlan");
  g.ros_id = text_of(row, "ros_id");
  g.name = text_of(row, "name");
  g.password = text_of(row, "password");
  g.profile = text_of(row, "profile");
  g.server = text_of(row, "server");
  g.limit_uptime_s = int_of(row, "limit_uptime_s");
  g.comment = text_of(row, "comment");
  g.mac = text_of(row, "mac");
  g.expires_at = optional_int_of(row, "expires_at");
  g.status = text_of(row, "status");
  g.manual_pause = int_of(row, "manual_pause");
  g.used_s = int_of(row, "used_s");
  g.client_ip = text_of(row, "client_ip");
  g.last_seen_at = optional_int_of(row, "last_seen_at");
  g.created_at = int_of(row, "created_at");
  g.updated_at = int_of(row, "updated_at");
  return g;
}

ProfileRecord to_profile(const db::Row& row) {
  // The values are matched to ProfileRecord by position, so their order must follow the order of
  // its fields.
  return {int_of(row, "id"),         int_of(row, "vlan"),
          text_of(row, "ros_id"),    text_of(row, "name"),
          text_of(row, "rate_limit"), text_of(row, "keepalive_timeout"),
          int_of(row, "created_at"), int_of(row, "updated_at")};
}

// Keeps each column once: a repeated name overwrites the earlier value but stays in its first
// position. {comment=a, mac=b, comment=c} becomes {comment=c, mac=b}, so the UPDATE built from the
// list never sets a column twice.
void assign(Assignments& kept, std::string_view column, db::Value value) {
  auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == column; });
  if (same != kept.end())
    same->second = std::move(value);
  else
    kept.emplace_back(column, std::move(value));
}

// Writes the kept columns plus the update time and returns the number of rows matched, 0 when
// there is no such row. Placeholders can bind values but not names, so the table and column names
// become part of the SQL text and must be constants of this program.
std::int64_t update_by_ros_id(std::string_view table, const Assignments& kept, std::int64_t vlan,
                              const std::string& ros_id) {
  std::string sql = fmt::format("UPDATE {} SET ", table);
  db::Params params;
  for (const auto& [column, value] : kept) {
    sql += fmt::format("{} = ?, ", column);
    params.push_back(value);
  }
  // Each assignment before this ends in a comma, so the update time closes the list. The
  // parameters must be added in the same order as the placeholders: columns, time, VLAN,
  // identifier.
  sql += "updated_at = ? WHERE vlan = ? AND ros_id = ?";
  params.emplace_back(static_cast<long long>(clock::now()));
  params.emplace_back(static_cast<long long>(vlan));
  params.emplace_back(ros_id);

  auto conn = db::open_db(false);
  const auto result = conn->execute(sql, params);
  conn->commit();
  return result.rowcount();
}

}  // namespace detail

using detail::whole;

namespace {

// Returns one field more than there are bars and keeps empty fields: "60m||X" gives "60m", "" and
// "X", and an empty comment gives one empty field. Callers rely on that when they check the count
// before indexing.
std::vector<std::string> split_fields(std::string_view comment) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const auto bar = comment.find('|', start);
    fields.emplace_back(comment.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) return fields;
    start = bar + 1;
  }
}

// Unreadable, zero and negative fields all give 0, so callers treat a malformed comment like one
// that names no amount.
std::int64_t positive_or_zero(const std::string& field) {
  auto parsed = text::read_int(field);
  return parsed && parsed->value > 0 ? parsed->value : 0;
}

// "48:E7:DA:01:02:0F", "48-e7-da-01-02-0f" or "48e7.da01.020f" as
// "48:e7:da:01:02:0f"; empty stays empty.
std::string canonical_mac(const db::Value& value) {
  const std::string raw = text::strip(value.as_text().value_or(""));
  // Blank input is accepted so that an update can clear the stored address.
  if (raw.empty()) return raw;
  std::string hex;
  // Separators are dropped wherever they stand, so the digits alone decide: all must be
  // hexadecimal, and there must be twelve of them.
  for (char c : raw) {
    if (c == ':' || c == '-' || c == '.') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw GrantError("invalid MAC address " + text::quote(raw));
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 12) throw GrantError("invalid MAC address " + text::quote(raw));
  std::string out;
  for (std::size_t i = 0; i < 12; i += 2) {
    if (!out.empty()) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

}  // namespace

// ---- Tables ---------------------------------------------------------------

void _migrate(db::Connection& conn) {
  static constexpr std::array<std::pair<const char*, const char*>, 5> columns = {{
      {"status", "TEXT NOT NULL DEFAULT 'idle'"},
      {"used_s", "INTEGER NOT NULL DEFAULT 0"},
      {"client_ip", "TEXT NOT NULL DEFAULT ''"},
      {"last_seen_at", "INTEGER"},
      {"manual_pause", "INTEGER NOT NULL DEFAULT 0"},
  }};
  std::set<std::string> have;
  try {
    const auto info = conn.execute("PRAGMA table_info(client_grants)");
    for (const auto& row : info.fetchall()) have.insert(row[1].as_text().value_or(""));
  } catch (const std::exception& e) {
    log.warning("client_grants migrate probe failed: {}", e.what());
    // Without the list of existing columns there is no telling what to add, so nothing is altered.
    return;
  }
  for (const auto& [column, decl] : columns) {
    if (have.count(column)) continue;
    // Each column has its own try block, so one failed ALTER is logged and the remaining columns
    // are still attempted.
    try {
      conn.execute(fmt::format("ALTER TABLE client_grants ADD COLUMN {} {}", column, decl));
      log.info("client_grants: migrated — added column {}", column);
    } catch (const std::exception& e) {
      log.warning("client_grants migrate ADD {} failed: {}", column, e.what());
    }
  }
}

void init() {
  try {
    auto conn = db::open_db(false);
    conn->executescript(SCHEMA_SQL);
    // Must follow the schema script, which guarantees that there is a table to inspect. Both run
    // before the one commit.
    _migrate(*conn);
    conn->commit();
  } catch (const std::exception& e) {
    log.warning("client_grants.init failed: {}", e.what());
  }
}

// ---- Comment and identifiers ----------------------------------------------

std::int64_t coins_paid_from_comment(std::string_view comment) {
  const auto fields = split_fields(comment);
  if (fields.size() < 2) return 0;
  return positive_or_zero(fields[1]);
}

std::int64_t validity_minutes_from_comment(std::string_view comment) {
  const auto fields = split_fields(comment);
  if (fields.size() < 4) return 0;
  // Lower-casing first lets "120M" pass as well as "120m", and the second strip below handles "120
  // m". All give 120.
  std::string f = text::to_lower(text::strip(fields[3]));
  while (!f.empty() && f.back() == 'm') f.pop_back();
  return positive_or_zero(text::strip(f));
}

// With a base of 1700000000 and "60m|5|Unit|120m", 120 minutes add 7200 seconds and the result is
// 1700007200. A missing, unreadable or zero validity gives no value, which is stored as NULL.
std::optional<std::int64_t> expires_from_comment(std::string_view comment, double base_ts) {
  const std::int64_t minutes = validity_minutes_from_comment(comment);
  if (minutes <= 0) return std::nullopt;
  const auto base = static_cast<std::int64_t>(std::trunc(base_ts));
  // In the check below a negative base counts as 0, because subtracting it from the maximum would
  // itself overflow.
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // An absurd validity saturates instead of overflowing.
  if (minutes > (max - std::max<std::int64_t>(base, 0)) / 60) return max;
  return base + minutes * 60;
}

// Row 26 becomes "*1A".
std::string _ros_id_for(std::int64_t row_id) { return fmt::format("*{:X}", row_id); }

// ---- Grant store ------------------------------------------------------------

GrantRecord create_grant(const db::Value& vlan, const std::string& name, const NewGrant& grant) {
  const std::int64_t now = clock::now();
  GrantRecord g;
  try {
    auto conn = db::open_db(false);
    // Converted inside the try block so that an unreadable VLAN also reaches the caller as
    // GrantError.
    g.vlan = whole(vlan);
    g.name = name;
    g.password = grant.password;
    g.profile = grant.profile;
    g.server = grant.server;
    g.limit_uptime_s = grant.limit_uptime_s;
    g.comment = grant.comment;
    // Uses the same moment as the creation time, so a later comment update, which counts from the
    // stored creation time, starts from the same base.
    g.expires_at = expires_from_comment(grant.comment, static_cast<double>(now));
    g.created_at = g.updated_at = now;
    const auto inserted = conn->execute(
        "INSERT INTO client_grants(  vlan, ros_id, name, password, profile, server,  limit_uptime_s, comment, mac, "
        "expires_at, created_at, updated_at) VALUES (?, '', ?, ?, ?, ?, ?, ?, '', ?, ?, ?)",
        {g.vlan, g.name, g.password, g.profile, g.server, g.limit_uptime_s, g.comment, g.expires_at, now, now});
    // The router identifier is derived from the row id, which exists only after the insert. The
    // row therefore starts with an empty identifier and gets the real one before the commit, so
    // other connections never see it without one.
    g.id = inserted.lastrowid();
    g.ros_id = _ros_id_for(g.id);
    conn->execute("UPDATE client_grants SET ros_id = ? WHERE id = ?", {g.ros_id, g.id});
    conn->commit();
  } catch (const std::exception& e) {
    // A duplicate is recognised only by the word "unique" in the database's message, which SQLite
    // uses for a broken UNIQUE constraint. The original exception stays nested in the one thrown.
    if (text::to_lower(e.what()).find("unique") != std::string::npos) std::throw_with_nested(GrantExists(name));
    std::throw_with_nested(GrantError(e.what()));
  }
  return g;
}

// Compares the name exactly, case included, unlike activation, which accepts any case. An
// unreadable VLAN throws before the database is opened.
std::optional<GrantRecord> get_grant_by_name(const db::Value& vlan, const std::string& name) {
  const std::int64_t v = whole(vlan);
  auto conn = db::open_db(true);
  const auto row = conn->execute("SELECT * FROM client_grants WHERE vlan = ? AND name = ?", {v, name}).fetchone();
  if (!row) return std::nullopt;
  return detail::to_grant(*row);
}

std::optional<GrantRecord> get_grant_by_ros_id(const db::Value& vlan, const std::string& ros_id) {
  const std::int64_t v = whole(vlan);
  auto conn = db::open_db(true);
  const auto row = conn->execute("SELECT * FROM client_grants WHERE vlan = ? AND ros_id = ?", {v, ros_id}).fetchone();
  if (!row) return std::nullopt;
  return detail::to_grant(*row);
}

std::vector<GrantRecord> list_grants(const db::Value& vlan) {
  const std::int64_t v = whole(vlan);
  auto conn = db::open_db(true);
  // Ordering by id lists the grants in the order they were created.
  const auto result = conn->execute("SELECT * FROM client_grants WHERE vlan = ? ORDER BY id", {v});
  std::vector<GrantRecord> out;
  for (const auto& row : result.fetchall()) out.push_back(detail::to_grant(row));
  return out;
}

bool update_grant_by_ros_id(const db::Value& vlan, const std::string& ros_id, const Fields& fields) {
  // Column names come only from the whitelist constants, never from the caller.
  detail::Assignments kept;
  for (const auto& [name, value] : fields) {
    auto allowed = std::find(GRANT_UPDATABLE.begin(), GRANT_UPDATABLE.end(), name);
    if (allowed == GRANT_UPDATABLE.end()) continue;
    // The address is normalised while the fields are still being collected, so an invalid one
    // throws before anything is written. A field given twice keeps its last value.
    detail::assign(kept, *allowed, *allowed == "mac" ? db::Value(canonical_mac(value)) : value);
  }
  // With nothing to write, the answer is just whether the grant exists, and its update time stays
  // as it was.
  if (kept.empty()) return get_grant_by_ros_id(vlan, ros_id).has_value();

  const auto has = [&](std::string_view column) {
    return std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.first == column; });
  };
  // A new comment carries a new validity, so the expiry is recomputed unless the caller sets one.
  // It counts from the grant's creation and not from now: changing 60 to 120 minutes moves the end
  // one hour later. A comment without a validity clears the expiry.
  if (has("comment") && !has("expires_at")) {
    if (auto existing = get_grant_by_ros_id(vlan, ros_id)) {
      const auto comment = std::find_if(kept.begin(), kept.end(), [](const auto& k) { return k.first == "comment"; });
      kept.emplace_back("expires_at", expires_from_comment(comment->second.as_text().value_or(""),
                                                          static_cast<double>(existing->created_at)));
    }
  }

  // The update time is always among the written columns, so the row count tells whether the grant
  // exists even if the other values are unchanged.
  return detail::update_by_ros_id("client_grants", kept, whole(vlan), ros_id) > 0;
}

bool delete_grant_by_ros_id(const db::Value& vlan, const std::string& ros_id) {
  const std::int64_t v = whole(vlan);
  auto conn = db::open_db(false);
  const auto result = conn->execute("DELETE FROM client_grants WHERE vlan = ? AND ros_id = ?", {v, ros_id});
  conn->commit();
  return result.rowcount() > 0;
}

}  // namespace quillet::client_grants
