/*
 * Keeps centralized vouchers in the box's database and presents them to units as hotspot users.
 * Rows are read into VoucherRecord and recast as a UserRecord for printing, and the row id travels
 * to the unit as a hexadecimal id that later set and remove requests bring back. Price and
 * validity arrive packed in the user's comment and are unpacked by client_grants. Each operation
 * opens its own connection; the writing ones commit before they report success, and database
 * errors are caught here.
 */
#include "api/vouchers.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "api/uptime.h"
#include "client_grants/client_grants.h"
#include "platform/checked.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::quillet_api {
namespace {

// The use-by deadline of a voucher added without validity: the default
// the admin gives a single voucher. A deadline of now would leave it to the
// first session pass as stale, never sold.
constexpr std::int64_t DEFAULT_USE_BY_MINUTES = 7 * 24 * 60;

// voucher_from_row reads these columns by name, so the two must change together. The trailing
// space lets callers append their WHERE.
constexpr const char* SELECT_COLUMNS =
    "SELECT rowid, code, mac, minutes_total, validity_minutes, paid_coins FROM vouchers ";

// Both adding and looking up go through this, so " ab12 " and "AB12" are the same voucher.
std::string normalize_code(std::string_view name) { return text::to_upper(text::strip(name)); }

// NULL columns become 0 or empty text, so later code needs no null checks.
VoucherRecord voucher_from_row(const db::Row& row) {
  return {row.get_int("rowid").value_or(0),
          row.get_text("code").value_or(""),
          row.get_text("mac").value_or(""),
          row.get_int("minutes_total").value_or(0),
          row.get_int("validity_minutes").value_or(0),
          row.get_int("paid_coins").value_or(0)};
}

// Goes by the wording of the error, "UNIQUE constraint failed" in SQLite, with letter case
// ignored.
bool is_unique_violation(const std::exception& e) {
  return text::to_lower(e.what()).find("unique") != std::string::npos;
}

}  // namespace

// Row 26 becomes "*V1A"; _voucher_rowid_from_ros_id undoes it.
std::string _voucher_ros_id(std::int64_t row_id) { return fmt::format("{}{:X}", _VOUCHER_ID_PREFIX, row_id); }

// 180 minutes for 10 coins with a day's validity give "180m|10||1440m".
std::string _voucher_comment(const VoucherRecord& row) {
  if (row.validity_minutes <= 0) return {};
  return fmt::format("{}m|{}||{}m", row.minutes_total, row.paid_coins, row.validity_minutes);
}

// Borrows the printing of ordinary users. Fields not set here, such as password and profile, keep
// the defaults of UserRecord; the limit is held in seconds there, hence the factor 60.
Sentence _voucher_row_to_re(const VoucherRecord& row, const std::vector<std::string>& proplist) {
  UserRecord user;
  user.ros_id = _voucher_ros_id(row.rowid);
  user.name = row.code;
  user.limit_uptime_s = checked::saturating_mul(row.minutes_total, 60);
  user.comment = _voucher_comment(row);
  user.mac = row.mac;
  return _grant_to_re(user, proplist);
}

// "*V1A" gives 1 * 16 + 10 = 26, in either letter case. Callers take no value to mean that the id
// belongs to a grant, so a malformed voucher id ends up there as well.
std::optional<std::int64_t> _voucher_rowid_from_ros_id(std::string_view ros_id) {
  if (!ros_id.starts_with(_VOUCHER_ID_PREFIX)) return std::nullopt;
  const std::string_view digits = ros_id.substr(_VOUCHER_ID_PREFIX.size());
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    int d = 0;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    value = value * 16 + d;
    // Larger than any row id SQLite can hand out.
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

// A database error looks the same as an unknown code, so printing carries on with the grants.
std::optional<VoucherRecord> _voucher_lookup_by_name(std::string_view name) {
  try {
    auto conn = db::open_db(true);
    const auto row =
        conn->execute(std::string(SELECT_COLUMNS) + "WHERE code=? AND source='esp'", {normalize_code(name)}).fetchone();
    if (row) return voucher_from_row(*row);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::vector<VoucherRecord> _voucher_list_for_vlan(std::int64_t vlan) {
  std::vector<VoucherRecord> vouchers;
  try {
    auto conn = db::open_db(true);
    // There is no condition on status, so vouchers marked expired by a remove are still listed.
    for (const auto& row :
         conn->execute(std::string(SELECT_COLUMNS) + "WHERE source='esp' AND source_vlan=?", {vlan}).fetchall())
      vouchers.push_back(voucher_from_row(row));
  } catch (const std::exception&) {
    // Drops rows already collected, so a failure midway gives an empty list and not a partial one.
    return {};
  }
  return vouchers;
}

Reply _user_add_centralized(std::int64_t vlan, const Attrs& attrs) {
  const std::string name = attr(attrs, "name");
  if (name.empty()) return trap("missing name");
  const std::string code = normalize_code(name);
  // Blanks alone would make an empty code that no customer can type.
  if (code.empty()) return trap("missing name");
  const std::string comment = attr(attrs, "comment");
  const std::int64_t uptime_s = parse_uptime(attr(attrs, "limit-uptime"));
  // Seconds short of a full minute are dropped: 5430 s gives 90 minutes. Zero or negative time is
  // stored as 0.
  const std::int64_t minutes_total = uptime_s > 0 ? uptime_s / 60 : 0;
  const std::int64_t validity = client_grants::validity_minutes_from_comment(comment);
  const std::int64_t coins = client_grants::coins_paid_from_comment(comment);
  const std::int64_t now = clock::now();
  // Without a validity the deadline is 10080 * 60 = 604800 seconds from now.
  const std::int64_t expires_at =
      checked::saturating_add(now, checked::saturating_mul(validity > 0 ? validity : DEFAULT_USE_BY_MINUTES, 60));

  std::int64_t rowid = 0;
  try {
    auto conn = db::open_db(false);
    // The code is not looked up beforehand; a duplicate shows itself as a failed insert, handled
    // below. Without a positive validity shelf_life_minutes is stored as NULL. The amount from the
    // comment goes into both paid columns.
    rowid = conn->execute(
                    "INSERT INTO vouchers ( code, mac, minutes_total, minutes_used, validity_minutes, "
                    "shelf_life_minutes, created_at, expires_at, status, source, source_vlan, rate_combo_json, "
                    "paid_pesos, paid_coins) VALUES (?, '', ?, 0, ?, ?, ?, ?, 'pending', 'esp', ?, NULL, ?, ?)",
                    {code, minutes_total, validity, validity > 0 ? db::Value(validity) : db::Value(), now, expires_at,
                     vlan, coins, coins})
                .lastrowid();
    conn->commit();
  } catch (const std::exception& e) {
    if (is_unique_violation(e)) {
      logging::warning("api: centralized user/add code-collision vlan={} code={}: {}", vlan, code, e.what());
      return trap("failure: already have user with this name");
    }
    logging::error_with_trace(fmt::format("api: centralized user/add failed vlan={} code={}: {}", vlan, code, e.what()),
                              e);
    return trap(std::string("failure: ") + e.what());
  }
  const std::string id = _voucher_ros_id(rowid);
  logging::info("api: user/add CENTRALIZED vlan={} code={} id={} uptime={}s ₱{}", vlan, code, id, uptime_s, coins);
  return done_ret(id);
}

Reply _user_set_centralized(std::int64_t rowid, const Attrs& attrs) {
  const bool has_uptime = attrs.contains("limit-uptime");
  const bool has_comment = attrs.contains("comment");
  // Only these two attributes have any effect on a voucher. A set of others, such as a password,
  // is answered as a success and changes nothing.
  if (!has_uptime && !has_comment) {
    logging::info("api: user/set CENTRALIZED rowid={} no-op", rowid);
    return done();
  }
  try {
    auto conn = db::open_db(false);
    const auto row = conn->execute(
                             "SELECT minutes_total, minutes_used, validity_minutes, expires_at,        first_used_at, "
                             "paid_pesos, paid_coins FROM vouchers WHERE rowid=? AND source='esp'",
                             {rowid})
                         .fetchone();
    // Rows from other sources count as missing, so a unit cannot change them by guessing a row id.
    if (!row) return trap("no such item");

    const std::int64_t stored_total = row->get_int("minutes_total").value_or(0);
    std::int64_t total = stored_total;
    // Replaces the total instead of adding to it, so the unit must send the new sum. Unreadable or
    // negative time becomes 0.
    if (has_uptime) total = std::max<std::int64_t>(parse_uptime(attr(attrs, "limit-uptime")) / 60, 0);

    std::int64_t pesos = row->get_int("paid_pesos").value_or(0);
    std::int64_t coins = row->get_int("paid_coins").value_or(0);
    std::int64_t validity = row->get_int("validity_minutes").value_or(0);
    std::int64_t expires_at = row->get_int("expires_at").value_or(0);
    const std::string comment = attr(attrs, "comment");
    // Money counts only when the total grows, so a repeated set pays once.
    if (has_comment && total > stored_total) {
      const std::int64_t paid = client_grants::coins_paid_from_comment(comment);
      if (paid > 0) pesos = checked::saturating_add(pesos, paid), coins = checked::saturating_add(coins, paid);
    }
    if (has_comment) {
      const std::int64_t new_validity = client_grants::validity_minutes_from_comment(comment);
      const std::int64_t first_used = row->get_int("first_used_at").value_or(0);
      // A comment that carries no validity leaves the stored validity and deadline as they were.
      if (new_validity > 0) {
        validity = new_validity;
        // A never-used voucher keeps its activate-by deadline.
        if (first_used != 0) {
          // The window runs from first use, not from now. Used first at 1000 with 60 minutes of
          // validity, the voucher ends at 4600.
          expires_at = checked::saturating_add(first_used, checked::saturating_mul(validity, 60));
          const std::int64_t now = clock::now();
          // Time left in seconds, never below zero: a total of 120 minutes with 30 used leaves 90
          // * 60 = 5400.
          const std::int64_t remaining = checked::saturating_mul(
              std::max<std::int64_t>(checked::saturating_add(total, -row->get_int("minutes_used").value_or(0)), 0), 60);
          // Nothing left to cover keeps the window as sent, even one already
          // past.
          if (remaining > 0 && checked::saturating_add(expires_at, -now) < remaining) {
            // Stretches the window so that paid time fits in it. Continuing the example at 4010,
            // only 590 seconds of window remain for 5400 of use, so the end moves to 9410.
            expires_at = checked::saturating_add(now, remaining);
            // Adding 59 rounds up to whole minutes, so that the validity counted from first use
            // reaches the new end: 8410 seconds become 141 minutes, not 140.
            validity = checked::saturating_add(checked::saturating_add(expires_at, -first_used), 59) / 60;
          }
        }
      }
    }
    // Writes back all five columns; those the request did not touch carry the values read above,
    // with NULL turned into 0.
    conn->execute(
        "UPDATE vouchers SET minutes_total=?, validity_minutes=?, expires_at=?, paid_pesos=?, paid_coins=? WHERE "
        "rowid=?",
        {total, validity, expires_at, pesos, coins, rowid});
    conn->commit();
    logging::info("api: user/set CENTRALIZED rowid={} minutes_total={} validity={}m expires_at={} paid=₱{}/{}c", rowid,
                  total, validity, expires_at, pesos, coins);
    return done();
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("api: centralized user/set failed rowid={}: {}", rowid, e.what()), e);
    return trap(std::string("failure: ") + e.what());
  }
}

Reply _user_remove_centralized(std::int64_t rowid) {
  try {
    auto conn = db::open_db(false);
    // A repeated remove matches no row and changes nothing, and a revoked voucher keeps that
    // status.
    conn->execute(
        "UPDATE vouchers SET status='expired' WHERE rowid=? AND source='esp' AND status NOT IN "
        "('expired','revoked')",
        {rowid});
    conn->commit();
  } catch (const std::exception& e) {
    logging::warning("api: centralized user/remove failed rowid={}: {}", rowid, e.what());
  }
  logging::info("api: user/remove CENTRALIZED rowid={} -> expired", rowid);
  return done();
}

}  // namespace quillet::quillet_api
