// The dashboard's sales and voucher figures from the state database.

#include "admin/monitoring/monitoring.h"
#include "cash_pickups/cash_pickups.h"
#include "platform/checked.h"
#include "platform/db.h"
#include "platform/logging.h"

namespace quillet::quillet_admin {
namespace {

// Expects the count in the first column and the sum in the second. A value that is not an integer
// becomes 0, and without a row the outputs keep what they had.
void count_and_sum(db::Connection& conn, const std::string& sql, const db::Params& params, std::int64_t& count,
                   std::int64_t& pesos) {
  if (const auto row = conn.execute(sql, params).fetchone()) {
    count = (*row)[0].as_int().value_or(0);
    pesos = (*row)[1].as_int().value_or(0);
  }
}

}  // namespace

// One try block covers all the queries, so a failure keeps the figures already filled in and
// leaves the rest at their defaults. The caller gets no sign of it beyond the logged warning.
DashboardSales _load_dashboard_sales() {
  DashboardSales sales;
  try {
    auto conn = db::open_db(true);
    // Ends with the sale time expression, so each use below completes the condition with its own
    // comparison.
    const std::string sold = "SELECT COUNT(*), " + checked::saturating_sql_sum("paid_pesos") + " FROM vouchers WHERE " +
                             std::string(cash_pickups::SALE_TS);
    count_and_sum(*conn, sold + " >= ?", {midnight_today_unix()}, sales.sales_today_count, sales.sales_today_pesos);
    // Vouchers without a sale time are left out here, and out of today's figures too, as NULL
    // never satisfies >=.
    count_and_sum(*conn, sold + " IS NOT NULL", {}, sales.sales_lifetime_count, sales.sales_lifetime_pesos);
    if (const auto row = conn->execute("SELECT COUNT(*) FROM vouchers WHERE status='active'").fetchone())
      sales.active_sessions = (*row)[0].as_int().value_or(0);
    if (const auto row = conn->execute("SELECT COUNT(*) FROM vouchers WHERE status='paused'").fetchone())
      sales.paused_sessions = (*row)[0].as_int().value_or(0);
    // Sorted by the stored number, not the formatted local time. Missing columns become empty text
    // or 0, so the voucher still appears.
    for (const auto& row : conn->execute("SELECT code, mac, status, minutes_total, paid_pesos, paid_coins, "
                                         "datetime(created_at,'unixepoch','localtime') AS created "
                                         "FROM vouchers ORDER BY created_at DESC LIMIT 10")
                               .fetchall())
      sales.recent.push_back({row.get_text("code").value_or(""), row.get_text("mac").value_or(""),
                              row.get_text("status").value_or(""), row.get_int("minutes_total").value_or(0),
                              row.get_int("paid_pesos").value_or(0), row.get_int("paid_coins").value_or(0),
                              row.get_text("created").value_or("")});
  } catch (const std::exception& e) {
    logging::warning("dashboard data load failed: {}", e.what());
  }
  return sales;
}

}  // namespace quillet::quillet_admin
