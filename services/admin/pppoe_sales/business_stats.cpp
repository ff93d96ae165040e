/*
 * Works out the sales figures of one time range as a JSON object: revenue over time, sales by hour
 * of the day, the mix of amounts paid, totals and customer counts. The queries run one after
 * another on a single read-only connection and share one condition on the sale time. Each result
 * goes into the object once it is complete. A failure is logged and leaves the remaining keys at
 * their preset zeros and empty lists, so the caller gets the same shape either way.
 */
#include "admin/pppoe_sales/business_stats.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "cash_pickups/cash_pickups.h"
#include "platform/checked.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"

namespace quillet::quillet_admin {
namespace {

using json = nlohmann::ordered_json;

// Spans in seconds. One longer than a day is charted by day instead of by hour.
const std::map<std::string, std::int64_t> _STATS_RANGES = {{"24h", 86400}, {"7d", 604800}, {"30d", 2592000}};

// A value without an integer, such as NULL, counts as 0.
std::int64_t int_or_zero(const db::Value& v) { return v.as_int().value_or(0); }

// Rounded to one decimal place, an exact tie going to the even tenth.
double round_tenth(double x) {
  // Formatting rounds the double's exact value: 2.25 gives 2.2 and 2.75 gives 2.8. The buffer has
  // ample room for an average of 64-bit sums.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return std::strtod(buf, nullptr);
}

}  // namespace

// Asks for the offset of the process's own time zone; 28800, eight hours, serves only when the
// conversion fails. The offset in force now is applied to the whole range.
std::int64_t _manila_utc_offset_secs() {
  const std::time_t now = static_cast<std::time_t>(clock::now());
  std::tm local{};
  if (!localtime_r(&now, &local)) return 28800;
  return local.tm_gmtoff;
}

json get_business_stats(const std::string& range_key) {
  const auto it = _STATS_RANGES.find(range_key);
  // An unknown key gets the seven-day span, while "range" still repeats the key as given.
  const std::int64_t span = it == _STATS_RANGES.end() ? 604800 : it->second;
  const std::int64_t since = clock::now() - span;
  const bool by_day = span > 86400;
  json out = {{"range", range_key},  {"by_day", by_day},       {"revenue", json::array()},
              {"hours", json::array()}, {"mix", json::array()},   {"total_pesos", 0},
              {"total_count", 0},     {"avg_pesos", 0},         {"minutes_sold", 0},
              {"minutes_used", 0},    {"repeat_customers", 0},  {"unique_customers", 0}};
  const std::string sale_ts = cash_pickups::SALE_TS;
  // Ends in the placeholder for since, so since must be bound last, after those of the select
  // list.
  const std::string counted = " FROM vouchers WHERE " + sale_ts + " IS NOT NULL AND " + sale_ts + " >= ?";
  try {
    auto conn = db::open_db(true);
    const std::int64_t w = by_day ? 86400 : 3600;
    const std::int64_t off = _manila_utc_offset_secs();

    json revenue = json::array();
    const std::string pesos = checked::saturating_sql_sum("paid_pesos");
    // Shifts to local time, cuts down to a whole bucket and shifts back. By day with an offset of
    // 28800, a sale at 100000 gives 128800 / 86400 = 1, so b = 86400 - 28800 = 57600, local
    // midnight. Buckets without sales yield no row.
    for (const auto& row : conn->execute("SELECT ((" + sale_ts + " + ?) / ?) * ? - ? AS b, " + pesos + ", COUNT(*)" +
                                             counted + " GROUP BY b ORDER BY b",
                                         {off, w, w, off, since})
                               .fetchall())
      revenue.push_back({{"ts", int_or_zero(row[0])}, {"pesos", int_or_zero(row[1])}, {"count", int_or_zero(row[2])}});
    out["revenue"] = std::move(revenue);

    // Folds all days of the range onto one clock: the same sale falls in local hour 11.
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> by_hour;
    for (const auto& row :
         conn->execute("SELECT CAST(strftime('%H', " + sale_ts + " + ?, 'unixepoch') AS INTEGER) AS h, " + pesos +
                           ", COUNT(*)" + counted + " GROUP BY h",
                       {off, since})
             .fetchall())
      by_hour[int_or_zero(row[0])] = {int_or_zero(row[1]), int_or_zero(row[2])};
    json hours = json::array();
    // Reading by_hour[h] creates a zero pair for an hour without sales, so the list has 24
    // entries.
    for (std::int64_t h = 0; h < 24; ++h)
      hours.push_back({{"hour", h}, {"pesos", by_hour[h].first}, {"count", by_hour[h].second}});
    out["hours"] = std::move(hours);

    json mix = json::array();
    // Sales of ₱0 are left out here but still count in total_count, and so lower the average.
    for (const auto& row :
         conn->execute("SELECT paid_pesos, COUNT(*)" + counted + " AND paid_pesos > 0 GROUP BY paid_pesos ORDER BY paid_pesos",
                       {since})
             .fetchall())
      mix.push_back({{"pesos", int_or_zero(row[0])}, {"count", int_or_zero(row[1])}});
    out["mix"] = std::move(mix);

    // A voucher that never bound a device (empty mac) is no customer.
    if (const auto row =
            conn->execute("SELECT " + pesos + ", COUNT(*), " + checked::saturating_sql_sum("minutes_total") + ", " +
                              checked::saturating_sql_sum("minutes_used") + ", COUNT(DISTINCT NULLIF(mac, ''))" +
                              counted,
                          {since})
                .fetchone()) {
      const std::int64_t total = int_or_zero((*row)[0]), count = int_or_zero((*row)[1]);
      out["total_pesos"] = total;
      out["total_count"] = count;
      out["minutes_sold"] = int_or_zero((*row)[2]);
      out["minutes_used"] = int_or_zero((*row)[3]);
      out["unique_customers"] = int_or_zero((*row)[4]);
      // Without sales the average stays 0 instead of dividing by zero. Sales of 5, 4, 3 and 0 give
      // 12 / 4 = 3.0.
      if (count != 0) out["avg_pesos"] = round_tenth(static_cast<double>(total) / static_cast<double>(count));
    }
    // A customer repeats when one mac has more than one voucher within the range; earlier
    // purchases don't count.
    if (const auto row = conn->execute("SELECT COUNT(*) FROM (SELECT mac" + counted +
                                           " AND mac != '' GROUP BY mac HAVING COUNT(*) > 1)",
                                       {since})
                             .fetchone())
      out["repeat_customers"] = int_or_zero((*row)[0]);
  } catch (const std::exception& e) {
    logging::debug("business stats failed: {}", e.what());
  }
  return out;
}

}  // namespace quillet::quillet_admin
