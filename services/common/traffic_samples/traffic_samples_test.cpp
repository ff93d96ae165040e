/*
 * Runs the traffic history against a real database and compares whole rows. Tests seed rows with
 * put or record_sample, call the function under test with a fixed time, and read the result
 * through table or query. The fixture creates the table before each of its tests, while the
 * TrafficSamplesWithoutTable tests use plain TEST to cover a missing table and a failing init.
 * Times are offsets from DAY, so bucket borders can be read off the expressions.
 */
#include "traffic_samples/traffic_samples.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "log_capture.h"
#include "platform/clock.h"
#include "platform/db.h"

namespace quillet::traffic_samples {
namespace {

using Key = std::pair<std::string, std::int64_t>;
// rx, tx, clients_max, cpu_pct (as stored, maybe a fraction), temp_c, conntrack
using Stored = std::tuple<std::int64_t, std::int64_t, std::int64_t, double, std::int64_t, std::int64_t>;

// 2026-01-15 12:07:30 UTC
constexpr std::int64_t DAY = 1768435200;
constexpr std::int64_t H = 3600, M = 60;
// DAY is a multiple of 86400 and so starts a bucket in every tier. This moment lies inside a
// bucket of each tier: 12:07 for m1, 12:05 for m5, 12:00 for h1 and DAY itself for d1.
constexpr std::int64_t NOON_0730 = DAY + 12 * H + 7 * M + 30;

// The map key equals the table's primary key, so no row can hide another. The values are
// dereferenced unchecked, which relies on the columns being NOT NULL.
std::map<Key, Stored> table() {
  auto conn = db::open_db(true);
  std::map<Key, Stored> out;
  const auto result = conn->execute(
      "SELECT bucket, ts_unix, rx_bytes, tx_bytes, clients_max, cpu_pct, temp_c, conntrack FROM traffic_samples");
  for (const auto& r : result.fetchall())
    out[{*r[0].as_text(), *r[1].as_int()}] = {*r[2].as_int(), *r[3].as_int(), *r[4].as_int(), *r[5].as_double(),
                                              *r[6].as_int(), *r[7].as_int()};
  return out;
}

// Writes a row directly, past the clamping and bucket alignment of record_sample, so tests can
// seed any tier and any second. VALUES names no columns and therefore depends on their order in
// SCHEMA_SQL. It is a plain INSERT, so a second row with the same bucket and time violates the
// primary key.
void put(const std::string& bucket, std::int64_t ts, std::int64_t rx, std::int64_t tx = 0, std::int64_t clients = 0,
         double cpu = 0, std::int64_t temp = 0, std::int64_t conntrack = 0) {
  auto conn = db::open_db(false);
  conn->execute("INSERT INTO traffic_samples VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {bucket, ts, rx, tx, clients, cpu, temp, conntrack});
  conn->commit();
}

class TrafficSamples : public ::testing::Test {
 protected:
  void SetUp() override { init(); }
  // Clears a clock set by a test, so that a fixed time does not carry over into the next one.
  void TearDown() override { clock::set_now_source({}); }
};

TEST(TrafficSamplesAlign, FloorsToBucketStart) {
  struct Case {
    double ts;
    std::int64_t size, start;
  } cases[] = {
      {DAY + 59, 60, DAY},         {DAY + 60, 60, DAY + 60}, {DAY + 59.9, 60, DAY},
      {DAY + 86399, 86400, DAY},   {DAY + 3600, 3600, DAY + 3600}, {-1, 60, -60},
  };
  for (const auto& c : cases) EXPECT_EQ(_align(c.ts, c.size), c.start) << c.ts << " / " << c.size;
}

TEST_F(TrafficSamples, InitIsIdempotentAndKeepsRows) {
  put("m1", DAY, 5);
  init();
  EXPECT_EQ(table().size(), 1u);
}

TEST_F(TrafficSamples, SampleLandsInItsMinute) {
  record_sample(100, 1, 0, 0, 0, 0, DAY + 59);     // 59 s in: same minute
  record_sample(200, 2, 0, 0, 0, 0, DAY + 59.99);  // fraction dropped
  record_sample(400, 4, 0, 0, 0, 0, DAY + 60);     // exactly on the minute: the next one
  const auto t = table();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(std::get<0>(t.at({"m1", DAY})), 300);
  EXPECT_EQ(std::get<0>(t.at({"m1", DAY + 60})), 400);
}

TEST_F(TrafficSamples, SameMinuteAddsBytesKeepsPeakAndLatestGauges) {
  record_sample(1000, 500, 7, 30, 55, 900, DAY + 5);
  record_sample(250, 50, 3, 10, 48, 700, DAY + 40);
  // Bytes are 1000 + 250 and 500 + 50, clients stay at the earlier peak of 7, and cpu, temperature
  // and conntrack come from the second call although they are lower.
  EXPECT_EQ(table().at({"m1", DAY}), (Stored{1250, 550, 7, 10, 48, 700}));
}

TEST_F(TrafficSamples, NegativeDeltaIsZeroAndGaugesTruncate) {
  record_sample(-4096, 777, 2, 0, 41.9, 12, DAY + 1);
  record_sample(10, 20, 0, 0, 0, 0, DAY + 120);  // gauges left at their defaults
  const auto t = table();
  EXPECT_EQ(t.at({"m1", DAY}), (Stored{0, 777, 2, 0, 41, 12}));
  EXPECT_EQ(t.at({"m1", DAY + 120}), (Stored{10, 20, 0, 0, 0, 0}));
}

TEST_F(TrafficSamples, SampleWithoutNowUsesTheClock) {
  // 61 s into the day falls in the bucket that starts at 60 s.
  clock::set_now_source([] { return DAY + 61; });
  record_sample(1, 2);
  EXPECT_EQ(table().at({"m1", DAY + 60}), (Stored{1, 2, 0, 0, 0, 0})) << "absent gauges are 0";
}

TEST_F(TrafficSamples, BadGaugeLosesOnlyThatSampleBadTimeRaises) {
  testkit::LogCapture log;
  // The NaN is met while the parameters are built, inside the try of record_sample, so no row is
  // written and one debug line appears.
  record_sample(5, 5, 0, std::nan(""), 0, 0, DAY);
  EXPECT_TRUE(table().empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("DEBUG record_sample failed: ", 0), 0u) << log.text();
  // Times are converted before the try, so here the exception does reach the caller.
  EXPECT_THROW(record_sample(5, 5, 0, 0, 0, 0, std::numeric_limits<double>::infinity()), std::invalid_argument);
  EXPECT_THROW(rollup_and_prune(std::nan("")), std::invalid_argument);
}

TEST(TrafficSamplesWithoutTable, CallsBeforeInitLogAndChangeNothing) {
  testkit::LogCapture log;
  record_sample(5, 5, 1, 0, 0, 0, DAY);
  rollup_and_prune(NOON_0730);
  // A failed read still gives the frame of the range, which is why bucket_secs is 60 below.
  const auto s = query("1h", NOON_0730);
  EXPECT_TRUE(s.points.empty());
  EXPECT_EQ(s.bucket_secs, 60);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "DEBUG record_sample failed: no such table: traffic_samples",
                             "DEBUG rollup_and_prune failed: no such table: traffic_samples",
                             "DEBUG history query failed: no such table: traffic_samples",
                         }));
  auto conn = db::open_db(true);
  EXPECT_FALSE(conn->execute("SELECT name FROM sqlite_master WHERE name = 'traffic_samples'").fetchone());
}

TEST(TrafficSamplesWithoutTable, InitFailureIsLoggedAsAWarning) {
  // A read-only tmpfs mounted over the state directory makes init fail for real. Mounting needs
  // the matching privilege, and without it the test stops at this assertion.
  ASSERT_EQ(mount("tmpfs", "/var/lib/quillet", "tmpfs", MS_RDONLY, nullptr), 0);
  testkit::LogCapture log;
  init();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("WARNING traffic_samples init failed: ", 0), 0u) << log.text();
  // MNT_DETACH takes the mount away at once, even if something still has it open.
  umount2("/var/lib/quillet", MNT_DETACH);
}

// A roll-up at 12:07:30 recomputes the seven newest complete buckets of
// each coarse tier and nothing else.
TEST_F(TrafficSamples, RollupRecomputesOnlyTheSevenNewestCompleteBuckets) {
  // m1: every minute 11:25 .. 12:07, 1000 bytes down, 10 up, clients peak at :x3.
  for (std::int64_t t = DAY + 11 * H + 25 * M; t <= DAY + 12 * H + 7 * M; t += M) {
    const std::int64_t minute = (t / M) % 60;
    // Each five-minute bucket sees the remainders 0 to 4, so cpu runs from 10 to 14 with an
    // average of 12, temperature peaks at 44, conntrack at 400, and clients reach 9 once.
    put("m1", t, 1000, 10, minute % 5 == 3 ? 9 : 2, 10 + minute % 5, 40 + minute % 5, 100 * (minute % 5));
  }
  // m5 seeded: 04:00 .. 11:25, cpu alternating 10 and 15 (average 12.5 an hour).
  for (std::int64_t t = DAY + 4 * H, i = 0; t <= DAY + 11 * H + 25 * M; t += 5 * M, ++i)
    put("m5", t, 100, 1, 3, i % 2 ? 15 : 10, 50, 7);
  // h1 04:00 lies before its window; d1 of yesterday lies inside its window
  // but has no h1 rows: neither is touched.
  put("h1", DAY + 4 * H, 1);
  // Without source rows the roll-up yields no group for this day, so the value 2 has to survive.
  put("d1", DAY - 86400, 2);

  rollup_and_prune(NOON_0730);
  const auto t = table();

  // m5 11:30 .. 12:00 from m1: five minutes each.
  for (std::int64_t b = DAY + 11 * H + 30 * M; b <= DAY + 12 * H; b += 5 * M)
    EXPECT_EQ(t.at({"m5", b}), (Stored{5000, 50, 9, 12, 44, 400})) << b;
  // m1 holds the minutes 11:25 to 11:29 as well, so a window one bucket too wide would turn this
  // 100 into 5000.
  EXPECT_EQ(t.at({"m5", DAY + 11 * H + 25 * M}), (Stored{100, 1, 3, 15, 50, 7})) << "outside the window";
  EXPECT_FALSE(t.count({"m5", DAY + 12 * H + 5 * M})) << "the bucket holding now is never rolled up";

  // h1 05:00 .. 11:00 from m5, including the m5 rows this very call wrote.
  for (std::int64_t b = DAY + 5 * H; b <= DAY + 10 * H; b += H)
    EXPECT_EQ(t.at({"h1", b}), (Stored{1200, 12, 3, 12.5, 50, 7})) << b;
  // Six seeded buckets (11:00 to 11:25) and six fresh ones (11:30 to 11:55) make 600 + 30000 bytes
  // and an average cpu of (75 + 72) / 12 = 12.25. This holds only if m5 is rolled up before h1.
  EXPECT_EQ(t.at({"h1", DAY + 11 * H}), (Stored{6 * 100 + 6 * 5000, 6 + 6 * 50, 9, (6 * 12.5 + 6 * 12) / 12, 50, 400}));
  // m5 has rows for 04:00 too, so an h1 window starting an hour early would replace this row with
  // 1200 bytes.
  EXPECT_EQ(t.at({"h1", DAY + 4 * H}), (Stored{1, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(t.count({"h1", DAY + 12 * H}));

  // d1: the window ends before today, and yesterday has no h1 rows.
  EXPECT_EQ(t.at({"d1", DAY - 86400}), (Stored{2, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(t.count({"d1", DAY}));

  rollup_and_prune(NOON_0730);
  EXPECT_EQ(table(), t) << "a repeated roll-up changes nothing";
}

TEST_F(TrafficSamples, LateSourceRowIsFoldedInByTheNextRollup) {
  put("m1", DAY + 11 * H + 50 * M, 300);
  rollup_and_prune(NOON_0730);
  put("m1", DAY + 11 * H + 51 * M, 200);
  // At 12:08:30 the m5 window still starts at 11:30, so the 11:50 bucket is summed afresh from
  // both minutes: 300 + 200.
  rollup_and_prune(NOON_0730 + 60);
  EXPECT_EQ(std::get<0>(table().at({"m5", DAY + 11 * H + 50 * M})), 500);
}

TEST_F(TrafficSamples, PruneKeepsRowsExactlyAtRetention) {
  const std::int64_t now = DAY + 12 * H;
  // Two rows per tier, one second apart, sit on either side of the strict comparison in the
  // DELETE. They are older than the windows of the roll-up that runs first, so it creates no rows
  // from them.
  for (const auto& tier : TIERS) {
    put(std::string(tier.label), now - tier.retention_secs, 1);
    put(std::string(tier.label), now - tier.retention_secs - 1, 2);
  }
  clock::set_now_source([now] { return now; });
  rollup_and_prune();
  const auto t = table();
  for (const auto& tier : TIERS) {
    EXPECT_TRUE(t.count({std::string(tier.label), now - tier.retention_secs})) << tier.label;
    EXPECT_FALSE(t.count({std::string(tier.label), now - tier.retention_secs - 1})) << tier.label;
  }
}

TEST_F(TrafficSamples, QueryServesEachRangeFromItsTier) {
  const std::int64_t now = NOON_0730;
  // One row per tier, each inside the ranges served from it, so a range read from the wrong tier
  // would show another timestamp.
  put("m1", DAY + 12 * H, 60);
  put("m5", DAY + 11 * H, 300);
  put("h1", DAY + 5 * H, 3600);
  put("d1", DAY - 86400, 86400);
  struct Case {
    std::string key;
    std::int64_t bucket, span;
    std::string resolution;
    std::vector<std::int64_t> ts;
  } cases[] = {
      {"1h", 60, 3600, "1 minute", {DAY + 12 * H}},
      {"6h", 300, 21600, "5 minutes", {DAY + 11 * H}},
      {"24h", 300, 86400, "5 minutes", {DAY + 11 * H}},
      {"7d", 3600, 604800, "1 hour", {DAY + 5 * H}},
      {"30d", 86400, 2592000, "1 day", {DAY - 86400}},
      {"2h", 60, 3600, "1 minute", {DAY + 12 * H}},
  };
  for (const auto& c : cases) {
    // The 0.75 must vanish: to_ts is expected to be exactly now.
    const auto s = query(c.key, now + 0.75);
    EXPECT_EQ(s.range, c.key);
    EXPECT_EQ(s.bucket_secs, c.bucket) << c.key;
    EXPECT_EQ(s.span_secs, c.span) << c.key;
    EXPECT_EQ(s.resolution, c.resolution) << c.key;
    EXPECT_EQ(s.to_ts, now) << c.key;
    EXPECT_EQ(s.from_ts, now - c.span) << c.key;
    std::vector<std::int64_t> ts;
    for (const auto& p : s.points) ts.push_back(p.ts);
    EXPECT_EQ(ts, c.ts) << c.key;
  }
}

TEST_F(TrafficSamples, QueryPointsRatesAndTotals) {
  const std::int64_t now = DAY + 12 * H;
  const std::int64_t from = now - 3600;
  put("m1", from - 1, 999'999, 999);                    // a second before the window
  put("m1", from, 750'000, 7'499, 4, 12.5, 47, 300);    // at the window's start
  put("m1", from + 60, 60, 0, 1);
  put("m1", from + 180, 1'500'000, 15'000, 2, 3, 44);  // minute from+120 missing
  put("m5", from + 300, 5'000'000);                    // another tier

  const auto s = query("1h", now);
  // A missing minute leaves a gap, not a zero point. Rates drop their fraction, so 7499 bytes show
  // as 0 kbps and 1500000 as 200, and the stored cpu of 12.5 is served as 12.
  EXPECT_EQ(s.points, (std::vector<TrafficPoint>{
                          {from, 100, 0, 4, 12, 47},
                          {from + 60, 0, 0, 1, 0, 0},
                          {from + 180, 200, 2, 2, 3, 44},
                      }));
  // Totals add the raw bytes, so the 60 bytes whose rate rounds to 0 still count.
  EXPECT_EQ(s.total_rx_bytes, 750'000 + 60 + 1'500'000);
  EXPECT_EQ(s.total_tx_bytes, 7'499 + 15'000);
}

TEST_F(TrafficSamples, QueryOnEmptyTableFillsTheFrame) {
  clock::set_now_source([] { return DAY; });
  const auto s = query();
  EXPECT_EQ(s.range, "1h");
  EXPECT_EQ(s.bucket_secs, 60);
  EXPECT_EQ(s.from_ts, DAY - 3600);
  EXPECT_EQ(s.to_ts, DAY);
  EXPECT_EQ(s.span_secs, 3600);
  EXPECT_EQ(s.resolution, "1 minute");
  EXPECT_TRUE(s.points.empty());
  EXPECT_EQ(s.total_rx_bytes, 0);
  EXPECT_EQ(s.total_tx_bytes, 0);
}

}  // namespace
}  // namespace quillet::traffic_samples
