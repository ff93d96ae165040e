/*
 * Stores each emptying of a coin box as a row in cash_pickups and reads the rows back.
 * record_collection asks last_collection for the previous row, so that the new one carries the
 * start of its period, and history lists the rows with the difference between counted and expected
 * coins. Each database call opens its own connection, with false for writing and true for reading.
 * Database failures are logged and turned into an empty result, whereas a malformed VLAN text
 * throws.
 */
#include "cash_pickups/cash_pickups.h"

#include <fmt/format.h>

#include "cash_pickups/log.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::cash_pickups {

namespace {

// A value with no integer, such as NULL, reads as 0. Use it only where that difference does not
// matter; counted_coins keeps its optional.
std::int64_t int_or_zero(const db::Value& v) { return v.as_int().value_or(0); }

// Strips before cutting, so surrounding white space does not use up the limit. A missing note
// becomes "", which suits the NOT NULL column.
std::string stored_note(const std::optional<std::string>& note) {
  if (!note || note->empty()) return "";
  return text::first_chars(text::strip(*note), NOTE_MAX_CHARS);
}

}  // namespace

// Tests for presence, not for zero: no value gives "opi", but VLAN 0 gives "vlan:0".
std::string device_key_for_vlan(std::optional<std::int64_t> vlan) {
  return vlan ? device_key_for_vlan(*vlan) : OPI_KEY;
}

std::string device_key_for_vlan(std::int64_t vlan) { return fmt::format("vlan:{}", vlan); }

std::string device_key_for_vlan(std::string_view vlan) {
  const auto parsed = text::read_int(vlan);
  if (!parsed) throw CashPickupsError("bad_vlan", fmt::format("invalid VLAN {}", text::quote(vlan)));
  // Uses the parsed number rather than the caller's text, so " 13 " and "13" both give "vlan:13"
  // and find the same rows.
  return "vlan:" + parsed->decimal;
}

void init() {
  try {
    auto conn = db::open_db(false);
    // Both statements say IF NOT EXISTS, so running this at each start leaves existing rows alone.
    conn->executescript(SCHEMA_SQL);
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    log.warning("collections init failed: {}", e.what());
  }
}

std::optional<CollectionRecord> last_collection(const std::string& device_key) {
  std::optional<db::Row> row;
  try {
    auto conn = db::open_db(true);
    // The id breaks ties between rows with the same collected_at, so the row inserted later wins.
    row = conn->execute(
                  "SELECT id, collected_at, expected_coins, counted_coins, note,        odo_coins, odo_pesos, "
                  "odo_custom, odo_sales FROM cash_pickups WHERE device_key=? ORDER BY collected_at DESC, id "
                  "DESC LIMIT 1",
                  {device_key})
              .fetchone();
    conn->close();
  } catch (const std::exception& e) {
    log.debug("last_collection({}) failed: {}", device_key, e.what());
    return std::nullopt;
  }
  if (!row) return std::nullopt;
  const db::Row& r = *row;
  // The indexes follow the column order of the SELECT, so change both together. Columns 5 to 8
  // fill the odometer in the field order of CoinBoxTotals.
  return CollectionRecord{
      .id = int_or_zero(r[0]),
      .collected_at = int_or_zero(r[1]),
      .expected_coins = int_or_zero(r[2]),
      .counted_coins = r[3].as_int(),
      .note = r[4].as_text().value_or(""),
      .odometer = {int_or_zero(r[5]), int_or_zero(r[6]), int_or_zero(r[7]), int_or_zero(r[8])},
  };
}

std::optional<std::int64_t> record_collection(const std::string& device_key, const CoinBoxTotals& expected,
                                              const CoinBoxTotals& odometer,
                                              std::optional<std::int64_t> counted_coins,
                                              const std::optional<std::string>& note,
                                              std::optional<std::int64_t> now) {
  const std::int64_t collected_at = now ? *now : clock::now();
  // Must be read before the insert, or the new row could be found as its own predecessor. With a
  // previous collection at 1000 and this one at 5000, period_from is 1000; with no previous record
  // it is 0.
  const auto previous = last_collection(device_key);
  const std::int64_t period_from = previous ? previous->collected_at : 0;

  // Declared outside the first try so that the close further down can still reach the connection.
  std::unique_ptr<db::Connection> conn;
  std::optional<std::int64_t> id;
  try {
    conn = db::open_db(false);
    // expected_pesos joins both kinds of sale, so 40 coin pesos and 10 custom pesos store 50,
    // while the odometer keeps them apart. An absent count is passed on as no value, not as 0.
    const auto result = conn->execute(
        "INSERT INTO cash_pickups (device_key, collected_at, period_from, expected_coins,  expected_pesos, "
        "odo_coins, odo_pesos, odo_custom, odo_sales,  counted_coins, note, created_at) VALUES "
        "(?,?,?,?,?,?,?,?,?,?,?,?)",
        {device_key, collected_at, period_from, expected.coins, expected.coin_pesos + expected.custom_pesos,
         odometer.coins, odometer.coin_pesos, odometer.custom_pesos, odometer.sales, counted_coins,
         stored_note(note), collected_at});
    conn->commit();
    id = result.lastrowid();
  } catch (const std::exception& e) {
    log.warning("record_collection({}) failed: {}", device_key, e.what());
    return std::nullopt;
  }
  // Once committed the row is stored: a failing close is logged like any
  // other failure but still answers the id, or the operator would record the
  // same emptying twice.
  try {
    conn->close();
  } catch (const std::exception& e) {
    log.warning("record_collection({}) failed: {}", device_key, e.what());
  }
  return id;
}

std::vector<CollectionHistoryRow> history(const std::optional<std::string>& device_key, std::int64_t limit) {
  std::string sql =
      "SELECT id, device_key, collected_at, period_from, expected_coins,        expected_pesos, counted_coins, "
      "note FROM cash_pickups ";
  db::Params params;
  if (device_key && !device_key->empty()) {
    // The condition and its parameter are added together, and the limit goes last in both, so the
    // placeholders match the order of params.
    sql += "WHERE device_key=? ";
    params.emplace_back(*device_key);
  }
  sql += "ORDER BY collected_at DESC, id DESC LIMIT ?";
  params.emplace_back(limit);

  std::vector<db::Row> rows;
  try {
    auto conn = db::open_db(true);
    rows = conn->execute(sql, params).fetchall();
    conn->close();
  } catch (const std::exception& e) {
    log.debug("collection history failed: {}", e.what());
    return {};
  }

  std::vector<CollectionHistoryRow> out;
  out.reserve(rows.size());
  for (const db::Row& r : rows) {
    // The variance needs a real count: 95 counted against 100 expected gives -5, and a count of 0
    // gives -100, but an uncounted row has no variance.
    const auto counted = r[6].as_int();
    const std::int64_t expected = int_or_zero(r[4]);
    out.push_back(CollectionHistoryRow{
        .id = int_or_zero(r[0]),
        .device_key = r[1].as_text().value_or(""),
        .collected_at = int_or_zero(r[2]),
        .period_from = int_or_zero(r[3]),
        .expected_coins = expected,
        .expected_pesos = int_or_zero(r[5]),
        .counted_coins = counted,
        .variance = counted ? std::optional<std::int64_t>(*counted - expected) : std::nullopt,
        .note = r[7].as_text().value_or(""),
    });
  }
  return out;
}

}  // namespace quillet::cash_pickups
