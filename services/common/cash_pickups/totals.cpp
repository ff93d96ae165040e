/*
 * Works out what each coin box has taken in total and since its last collection. list_devices
 * gathers the own slot and the remote units, looks up the last collection of each, takes a
 * lifetime reading and derives the uncollected part from it. The reading comes either from
 * vouchers or from grants, and _uses_grants makes that choice for both totals. Nothing is written
 * here. A failed voucher or grant query is logged at debug level and answers zeros, so a caller
 * can't tell it from a box without sales.
 */
#include <fmt/format.h>

#include "cash_pickups/cash_pickups.h"
#include "cash_pickups/log.h"
#include "client_grants/client_grants.h"
#include "platform/checked.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "remote_units/remote_units.h"

namespace quillet::cash_pickups {

namespace {

std::string vlan_text(std::optional<std::int64_t> vlan) { return vlan ? std::to_string(*vlan) : "None"; }

std::int64_t positive_or_zero(std::int64_t v) { return v > 0 ? v : 0; }

}  // namespace

// The own slot has no VLAN, so it reads vouchers whatever the flag says. A remote unit reads them
// only when it is centralized.
bool _uses_grants(std::optional<std::int64_t> vlan, bool centralized) { return vlan.has_value() && !centralized; }

CoinBoxTotals _voucher_lifetime(std::optional<std::int64_t> vlan) {
  // The first two sums take rows with paid coins, the third only custom rows without any, so no
  // peso is counted twice. COUNT(*) covers every row that has a sale time, even one with nothing
  // paid. A coin voucher of 10 and a sold custom voucher of 50 pesos give 10, 10, 50 and 2.
  const std::string sql = fmt::format(
      "SELECT "
      "{}, {}, {}, COUNT(*) "
      "FROM vouchers "
      "WHERE {} "
      "AND {} IS NOT NULL",
      checked::saturating_sql_sum("CASE WHEN paid_coins > 0 THEN paid_coins ELSE 0 END"),
      checked::saturating_sql_sum("CASE WHEN paid_coins > 0 THEN paid_pesos ELSE 0 END"),
      checked::saturating_sql_sum("CASE WHEN paid_coins = 0 AND source = 'custom' THEN paid_pesos ELSE 0 END"),
      vlan ? "source='esp' AND source_vlan = :vlan" : "source_vlan IS NULL", SALE_TS);
  std::optional<db::Row> row;
  try {
    auto conn = db::open_db(true);
    // The parameters must match the WHERE text built above: :vlan appears in it only when a VLAN
    // is given.
    row = conn->execute(sql, vlan ? db::Params{*vlan} : db::Params{}).fetchone();
    conn->close();
  } catch (const std::exception& e) {
    log.debug("_voucher_lifetime(vlan={}) failed: {}", vlan_text(vlan), e.what());
    return ZERO_TOTALS;
  }
  if (!row) return ZERO_TOTALS;
  // Columns are read by position, so the SELECT order must stay that of the CoinBoxTotals fields.
  // A column without an integer counts as 0.
  const auto count = [&](int i) { return (*row)[i].as_int().value_or(0); };
  return {count(0), count(1), count(2), count(3)};
}

// The bound is strict: with a collection at 1000, a grant created at 1000 counts as collected and
// one at 1001 doesn't.
CoinBoxTotals _grant_totals(std::int64_t vlan, std::int64_t since) {
  std::vector<db::Row> rows;
  try {
    auto conn = db::open_db(true);
    rows = conn->execute("SELECT comment FROM client_grants WHERE vlan=? AND created_at > ?", {vlan, since})
               .fetchall();
    conn->close();
  } catch (const std::exception& e) {
    log.debug("_grant_totals(vlan={}) failed: {}", vlan, e.what());
    return ZERO_TOTALS;
  }
  std::int64_t coins = 0;
  for (const db::Row& r : rows) {
    try {
      // The addition stops at the limit instead of overflowing. A grant without a comment is
      // parsed as empty text.
      coins = checked::saturating_add(coins, client_grants::coins_paid_from_comment(r[0].as_text().value_or("")));
    } catch (const std::exception&) {
      // One unreadable grant adds nothing; it still counts as a sale.
    }
  }
  // One coin is one peso.
  return {coins, coins, 0, static_cast<std::int64_t>(rows.size())};
}

CoinBoxTotals lifetime_totals(std::optional<std::int64_t> vlan, bool centralized) {
  if (_uses_grants(vlan, centralized)) return _grant_totals(*vlan, 0);
  return _voucher_lifetime(vlan);
}

CoinBoxTotals uncollected_totals(std::optional<std::int64_t> vlan, bool centralized,
                                 const std::optional<CollectionRecord>& last,
                                 const std::optional<CoinBoxTotals>& lifetime) {
  // Grant rows can be deleted, so a grant box counts what was created after
  // its last collection instead of a difference of readings.
  if (_uses_grants(vlan, centralized)) return _grant_totals(*vlan, last ? last->collected_at : 0);
  // A caller that already has a reading passes it in, which saves a second query and keeps both
  // figures on the same state of the table.
  const CoinBoxTotals total = lifetime ? *lifetime : _voucher_lifetime(vlan);
  if (!last) return total;
  // Extensions grow a voucher's own row, so the period is the lifetime
  // minus the odometer at the last collection, never below zero.
  const CoinBoxTotals& odo = last->odometer;
  // Each field is held at zero by itself. A reading of 10 coins and 12 pesos against an odometer
  // of 4 and 20 gives 6 and 0.
  return {positive_or_zero(total.coins - odo.coins), positive_or_zero(total.coin_pesos - odo.coin_pesos),
          positive_or_zero(total.custom_pesos - odo.custom_pesos), positive_or_zero(total.sales - odo.sales)};
}

// The own slot comes first, then the units in the order list_all returns them. If that read fails,
// the own slot is still listed.
std::vector<CoinBoxEntry> list_devices() {
  struct Box {
    std::optional<std::int64_t> vlan;
    std::string label;
    bool centralized;
  };
  // The own slot's flag has no effect: it never uses grants.
  std::vector<Box> boxes{{std::nullopt, "This vendo (coin slot)", true}};

  std::vector<remote_units::SegmentRecord> units;
  try {
    units = remote_units::list_all();
  } catch (const std::exception& e) {
    log.debug("sub-vendo read failed: {}", e.what());
    units.clear();
  }
  for (const auto& unit : units) {
    const auto vlan_it = unit.find("vlan");
    const auto vlan = vlan_it == unit.end() ? std::nullopt : vlan_it->second.as_int();
    // A unit without a VLAN must be skipped, because an absent VLAN stands for the own slot in the
    // key and in the totals.
    if (!vlan) continue;
    const auto flag_it = unit.find("centralize_vouchers");
    // A missing or NULL flag counts as not centralized, so the unit is read from its grants.
    const bool centralized = flag_it != unit.end() && flag_it->second.as_int().value_or(0) != 0;
    boxes.push_back({vlan, fmt::format("Sub-vendo {}", *vlan), centralized});
  }

  std::vector<CoinBoxEntry> entries;
  for (const Box& box : boxes) {
    const std::string key = device_key_for_vlan(box.vlan);
    auto last = last_collection(key);
    const CoinBoxTotals lifetime = lifetime_totals(box.vlan, box.centralized);
    // Taken before last is moved into the entry below.
    const std::int64_t since = last ? last->collected_at : 0;
    // Braced initializers run in the order written, so uncollected still reads last before
    // last_collection moves it away. Swapping the two would break the period.
    entries.push_back(CoinBoxEntry{
        .device_key = key,
        .vlan = box.vlan,
        .label = box.label,
        .centralized = box.vlan ? std::optional<bool>(box.centralized) : std::nullopt,
        .uses_grants = _uses_grants(box.vlan, box.centralized),
        .uncollected = uncollected_totals(box.vlan, box.centralized, last, lifetime),
        .lifetime = lifetime,
        .last_collection = std::move(last),
        .collecting_since = since,
    });
  }
  return entries;
}

}  // namespace quillet::cash_pickups
