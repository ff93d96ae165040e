/*
 * Checks how a stored grant becomes a display row and how those rows are gathered into a filtered,
 * paged list. The row tests build a GrantRecord in memory and pass it to _annotate_grant with a
 * fixed time, so they need no database. The page tests insert rows through the database, call
 * esp_grants_page and compare the codes, totals and counts it returns. The time zone and the clock
 * source are process-wide state, so a test that depends on either sets it before the call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "client_grants/client_grants.h"
#include "device_census/device_census.h"
#include "platform/clock.h"
#include "platform/db.h"

namespace quillet::device_census {
namespace {

using client_grants::GrantRecord;

constexpr std::int64_t NOW = 1'700'000'000;  // 2023-11-14 22:13:20 UTC

// tzset makes the C library take up the new TZ value; without it, local-time conversion may go on
// using the zone read earlier in the process.
void use_time_zone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Only the values that drive the minute arithmetic are parameters; the rest are fixed so that
// tests can compare them literally. A limit of 0 means no uptime limit, and an expiry of nullopt
// or 0 means no expiry.
GrantRecord grant(std::int64_t used, std::int64_t limit, std::optional<std::int64_t> expires_at) {
  GrantRecord g;
  g.name = "AB12CD";
  g.vlan = 12;
  g.status = "active";
  g.mac = "aa:bb:cc:dd:ee:01";
  g.client_ip = "10.0.12.120";
  g.used_s = used;
  g.limit_uptime_s = limit;
  g.expires_at = expires_at;
  g.created_at = NOW - 3600;
  return g;
}

TEST(GrantRow, MinutesFromUptimeAndValidity) {
  struct Case {
    const char* what;
    GrantRecord grant;
    std::int64_t used, total;
    // An empty optional means unlimited, which differs from 0, meaning nothing is left.
    std::optional<std::int64_t> remaining, validity;
  };
  const auto none = std::nullopt;
  // Remaining time is the nearer of the two limits, worked out in seconds and only then cut to
  // minutes. In the first case 3600 - 1250 leaves 2350 s of uptime (39 min), but validity has 1000
  // s (16 min), so 16 wins. With 100 s used of 3600, 3500 s gives 58, where subtracting whole
  // minutes would give 59. Negative use shows the rounding direction: -30 s is minute -1, while 60
  // + 30 = 90 s still leaves 1. Overdrawn or expired grants stop at 0.
  for (const Case& c : {
           Case{"both limits, validity nearer", grant(1250, 3600, NOW + 1000), 20, 60, 16, 16},
           Case{"both limits, uptime nearer", grant(3000, 3600, NOW + 7200), 50, 60, 10, 120},
           Case{"no limit, no expiry", grant(500, 0, none), 8, 0, none, none},
           Case{"expiry stored as 0 is none", grant(0, 0, 0), 0, 0, none, none},
           Case{"uptime only", grant(100, 3600, none), 1, 60, 58, none},
           Case{"validity only", grant(0, 0, NOW + 600), 0, 0, 10, 10},
           Case{"used past the limit", grant(4000, 3600, none), 66, 60, 0, none},
           Case{"expired", grant(0, 3600, NOW - 5), 0, 60, 0, 0},
           Case{"expires in 59 s", grant(0, 0, NOW + 59), 0, 0, 0, 0},
           Case{"expires in 60 s", grant(0, 0, NOW + 60), 0, 0, 1, 1},
           Case{"limit 3599", grant(0, 3599, none), 0, 59, 59, none},
           Case{"negative use rounds down", grant(-30, 60, none), -1, 1, 1, none},
       }) {
    SCOPED_TRACE(c.what);
    const EspGrantRow row = _annotate_grant(c.grant, NOW);
    EXPECT_EQ(row.minutes_used, c.used);
    EXPECT_EQ(row.minutes_total, c.total);
    EXPECT_EQ(row.minutes_remaining, c.remaining);
    EXPECT_EQ(row.validity_left, c.validity);
  }
}

TEST(GrantRow, TextFieldsForDisplay) {
  // The created text is rendered in local time, so the zone must be set before the row is built.
  use_time_zone("UTC");
  GrantRecord g = grant(0, 0, std::nullopt);
  EXPECT_EQ(_annotate_grant(g, NOW), (EspGrantRow{.code = "AB12CD",
                                                  .status = "active",
                                                  .vlan = 12,
                                                  .segment = "VLAN 12",
                                                  .mac = "aa:bb:cc:dd:ee:01",
                                                  .ip = "10.0.12.120",
                                                  .minutes_used = 0,
                                                  .minutes_total = 0,
                                                  .minutes_remaining = std::nullopt,
                                                  .validity_left = std::nullopt,
                                                  .created_at = NOW - 3600,
                                                  .created = "2023-11-14 21:13"}));

  // Status is trimmed and lower-cased for display, and a blank one becomes "idle".
  for (const auto& [stored, shown] : std::vector<std::pair<std::string, std::string>>{
           {" Paused ", "paused"}, {"", "idle"}, {"  ", "idle"}, {"EXPIRED", "expired"}}) {
    g.status = stored;
    EXPECT_EQ(_annotate_grant(g, NOW).status, shown) << "'" << stored << "'";
  }
  // A creation time of 0 means unknown: the text is a dash instead of a date in 1970, while the
  // raw number stays 0.
  g.vlan = 10;
  g.created_at = 0;
  g.mac.clear();
  g.client_ip.clear();
  const EspGrantRow row = _annotate_grant(g, NOW);
  EXPECT_EQ(row.segment, "VLAN 10");
  EXPECT_EQ(row.created, "—");
  EXPECT_EQ(row.created_at, 0);
  EXPECT_EQ(row.mac, "");
  EXPECT_EQ(row.ip, "");
}

TEST(GrantRow, CreatedInTheBoxTimeZone) {
  use_time_zone("Asia/Manila");  // UTC+8, no daylight saving
  // NOW - 3600 is 21:13 UTC; eight hours more crosses midnight, so the date must move on as well
  // as the hour.
  EXPECT_EQ(_annotate_grant(grant(0, 0, std::nullopt), NOW).created, "2023-11-15 05:13");
}

class GrantPage : public ::testing::Test {
 protected:
  // Rows go in oldest first, the reverse of the order the page must return, so plain insertion
  // order cannot satisfy the tests.
  void SetUp() override {
    use_time_zone("UTC");
    client_grants::init();
    // name, VLAN, status, MAC, created; expiry 10 min after NOW for all.
    add("OLD111", 11, "active", "aa:bb:cc:00:00:01", NOW - 300);
    add("MID222", 12, "paused", "aa:bb:cc:00:00:02", NOW - 200);
    add("NEW333", 11, "paused", "de:ad:be:ef:00:03", NOW - 100);
    add("IDLE44", 13, "idle", "", NOW - 50);
  }
  // One test installs a lambda that refers to a local variable. That variable is gone once the
  // test body ends, so the source must be dropped before anything reads the clock again.
  void TearDown() override { clock::set_now_source({}); }

  static void add(const std::string& name, int vlan, const std::string& status, const std::string& mac,
                  std::int64_t created) {
    // The insert is committed before the connection is left, so that the page's own query can see
    // the row.
    auto conn = db::open_db(false);
    conn->execute(
        "INSERT INTO client_grants(vlan, ros_id, name, status, mac, client_ip, used_s, limit_uptime_s, expires_at,"
        " created_at, updated_at) VALUES (?, ?, ?, ?, ?, '', 120, 3600, ?, ?, ?)",
        {vlan, "*" + name, name, status, mac, NOW + 600, created, created});
    conn->commit();
  }

  static std::vector<std::string> codes(const EspGrantPage& page) {
    std::vector<std::string> out;
    for (const auto& row : page.grants) out.push_back(row.code);
    return out;
  }
};

using Codes = std::vector<std::string>;
// Statuses without rows are still present with 0, and "all" is the sum of the others: 1 + 1 + 2 =
// 4.
const client_grants::StatusCounts ALL_FOUR = {{"all", 4},    {"active", 1},  {"idle", 1},
                                              {"paused", 2}, {"expired", 0}, {"revoked", 0}};

TEST_F(GrantPage, FilterAndPagingWithCountsUnderTheSearchAlone) {
  // The clock is pinned because one row is compared with an annotation made at NOW; by the real
  // clock its ten minutes of validity would be long over.
  clock::set_now_source([] { return NOW; });
  EspGrantPage page = esp_grants_page();
  EXPECT_EQ(codes(page), (Codes{"IDLE44", "NEW333", "MID222", "OLD111"}));
  EXPECT_EQ(page.total, 4);
  EXPECT_EQ(page.counts, ALL_FOUR);
  EXPECT_EQ(page.grants[1], _annotate_grant(*client_grants::query_grants("all", "NEW").first.begin(), NOW));

  // Newest first, the paused rows are NEW333 and MID222; the two ones skip the first and take one.
  // The total stays 2 because it ignores paging, and the counts ignore the status filter too.
  page = esp_grants_page("paused", "", 1, 1);
  EXPECT_EQ(codes(page), Codes{"MID222"});
  EXPECT_EQ(page.total, 2);
  EXPECT_EQ(page.counts, ALL_FOUR);

  page = esp_grants_page("revoked");
  EXPECT_EQ(codes(page), Codes{});
  EXPECT_EQ(page.total, 0);
  EXPECT_EQ(page.counts, ALL_FOUR);

  // The search text is trimmed and matches part of a MAC. Unlike the status filter it narrows the
  // counts: only two of the four rows share this prefix.
  page = esp_grants_page("all", " aa:bb:cc ");
  EXPECT_EQ(codes(page), (Codes{"MID222", "OLD111"}));
  EXPECT_EQ(page.counts, (client_grants::StatusCounts{
                             {"all", 2}, {"active", 1}, {"idle", 0}, {"paused", 1}, {"expired", 0}, {"revoked", 0}}));
}

TEST_F(GrantPage, AllRowsShareOneNow) {
  // A clock that moves a minute on every reading.
  std::int64_t next = NOW;
  // The first reading is NOW, which leaves 600 s or 10 min. A second reading would be a minute
  // later and give 9, so a row annotated with its own reading would show up.
  clock::set_now_source([&next] { return std::exchange(next, next + 60); });
  const EspGrantPage page = esp_grants_page();
  ASSERT_EQ(page.grants.size(), 4u);
  for (const auto& row : page.grants) EXPECT_EQ(row.validity_left, 10) << row.code;
}

TEST_F(GrantPage, FailingDatabaseGivesAnEmptyPage) {
  auto conn = db::open_db(false);
  conn->execute("DROP TABLE client_grants");
  conn->commit();
  // The query now fails, yet the caller gets no exception and still finds all six count keys, each
  // at 0.
  const EspGrantPage page = esp_grants_page();
  EXPECT_EQ(page.grants.size(), 0u);
  EXPECT_EQ(page.total, 0);
  EXPECT_EQ(page.counts, (client_grants::StatusCounts{
                             {"all", 0}, {"active", 0}, {"idle", 0}, {"paused", 0}, {"expired", 0}, {"revoked", 0}}));
}

}  // namespace
}  // namespace quillet::device_census
