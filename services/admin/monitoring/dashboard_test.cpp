/*
 * Checks the dashboard's sales figures against rows written straight into the state database. The
 * fixture fixes the time zone and works out local midnight, and the tests place each voucher
 * before or after that bound. They cover which vouchers count as sold and on which day, the length
 * and order of the recent list, and what remains when a query fails part way.
 */
#include <gtest/gtest.h>

#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/test_support.h"
#include "box_fixture.h"

namespace quillet::quillet_admin {
namespace {

using namespace testing;
using namespace box_fixture;

class DashboardSalesTest : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    ::setenv("TZ", "Asia/Manila", 1);
    ::tzset();
    // Taken after the zone is set, because midnight_today_unix() works in the zone in force; read
    // earlier, it could be another zone's midnight.
    midnight = midnight_today_unix();
  }
  // Inserts one voucher of 60 minutes with an empty MAC. Pesos and coins get the same amount, and
  // the expiry is an hour after creation whatever the first use.
  void sold(const std::string& code, const std::string& source, std::int64_t created_at,
            std::optional<std::int64_t> first_used_at, std::int64_t pesos, const std::string& status = "active") {
    sql("INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, created_at, first_used_at, "
        "expires_at, status, source, paid_pesos, paid_coins) VALUES (?, '', 60, 0, 120, ?, ?, ?, ?, ?, ?, ?)",
        {code, created_at, first_used_at, created_at + 3600, status, source, pesos, pesos});
  }
  std::int64_t midnight = 0;
};

TEST_F(DashboardSalesTest, EmptyTable) { EXPECT_EQ(_load_dashboard_sales(), DashboardSales{}); }

TEST_F(DashboardSalesTest, TodayLifetimeAndStatusCounts) {
  sold("MIDNIGHT", "vend", midnight, midnight, 5);                 // the bound is inclusive
  sold("YESTERDAY", "vend", midnight - 1, midnight - 1, 10);
  sold("CUSTOMOLD", "custom", midnight - 86400, midnight + 60, 20);  // sold at its first use, today
  sold("CUSTOMNEW", "custom", midnight + 120, std::nullopt, 40, "pending");  // not sold yet
  sold("REVOKED", "vend", midnight + 30, midnight + 30, 1, "revoked");
  sold("PAUSED", "batch", midnight - 5000, std::nullopt, 3, "paused");
  const DashboardSales sales = _load_dashboard_sales();
  // Today holds MIDNIGHT, CUSTOMOLD and REVOKED: 5 + 20 + 1 = 26 pesos. The lifetime sum adds
  // YESTERDAY's 10 and PAUSED's 3 for 39; the pending 40 is in neither.
  EXPECT_EQ(sales.sales_today_count, 3);
  EXPECT_EQ(sales.sales_today_pesos, 26);
  EXPECT_EQ(sales.sales_lifetime_count, 5);
  EXPECT_EQ(sales.sales_lifetime_pesos, 39);
  EXPECT_EQ(sales.active_sessions, 3);
  EXPECT_EQ(sales.paused_sessions, 1);
  ASSERT_EQ(sales.recent.size(), 6u);
  // The unsold voucher still heads the recent list, as it was created last, two minutes after
  // midnight.
  EXPECT_EQ(sales.recent[0], (RecentVoucher{"CUSTOMNEW", "", "pending", 60, 40, 40, "2023-11-15 00:02:00"}));
}

TEST_F(DashboardSalesTest, TenNewestVouchers) {
  // Eleven vouchers created a second apart, so the oldest, V0, must drop out of a list of ten.
  for (int i = 0; i < 11; ++i) sold("V" + std::to_string(i), "vend", NOW - 1000 + i, std::nullopt, 1);
  std::vector<std::string> codes;
  for (const auto& v : _load_dashboard_sales().recent) codes.push_back(v.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"V10", "V9", "V8", "V7", "V6", "V5", "V4", "V3", "V2", "V1"}));
}

TEST_F(DashboardSalesTest, FailureKeepsWhatWasRead) {
  // A table without a status column: the sales read, the status counts fail.
  sql("DROP TABLE vouchers");
  sql("CREATE TABLE vouchers (code TEXT, source TEXT, created_at INTEGER, first_used_at INTEGER, paid_pesos INTEGER)");
  sql("INSERT INTO vouchers VALUES ('A', 'vend', ?, NULL, 7)", {midnight + 5});
  testkit::LogCapture log;
  const DashboardSales sales = _load_dashboard_sales();
  // The one sale of 7 pesos, five seconds after midnight, counts both for today and for the
  // lifetime.
  EXPECT_EQ(sales, (DashboardSales{1, 7, 1, 7, 0, 0, {}}));
  EXPECT_EQ(at_level(log, "WARNING"),
            std::vector<std::string>{"WARNING dashboard data load failed: no such column: status"});

  break_database();
  EXPECT_EQ(_load_dashboard_sales(), DashboardSales{});
  // The same capture is still running, so the second failure brings the total to two warnings.
  EXPECT_EQ(at_level(log, "WARNING").size(), 2u);
}

}  // namespace
}  // namespace quillet::quillet_admin
