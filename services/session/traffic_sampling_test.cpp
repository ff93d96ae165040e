#include "session/traffic_sampling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>

#include "device_census/sys_net_fixture.h"
#include "session/test_fixture.h"
#include "traffic_samples/traffic_samples.h"

namespace quillet::quillet_session {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using device_census::testing::fake_iface;
using device_census::testing::mount_tmpfs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::LogCapture;

// The 1-minute bucket that NOW falls in; NOW + 60 k falls in B0 + 60 k.
constexpr std::int64_t B0 = 1'699'999'980;

const std::string THERMAL_ZONE = "/sys/class/thermal/thermal_zone0";

// One stored 1-minute row: bucket, rx, tx, clients_max, cpu_pct, temp_c, conntrack.
using Row = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                       std::int64_t>;

std::vector<Row> stored_rows() {
  std::vector<Row> out;
  auto conn = db::open_db(true);
  for (const auto& r : conn->execute("SELECT ts_unix, rx_bytes, tx_bytes, clients_max, cpu_pct, temp_c, conntrack "
                                     "FROM traffic_samples WHERE bucket = 'm1' ORDER BY ts_unix")
                           .fetchall())
    out.emplace_back(*r.get_int("ts_unix"), *r.get_int("rx_bytes"), *r.get_int("tx_bytes"),
                     *r.get_int("clients_max"), *r.get_int("cpu_pct"), *r.get_int("temp_c"), *r.get_int("conntrack"));
  return out;
}

void wan_counters(std::uint64_t rx, std::uint64_t tx) {
  fake_iface("eth0", {{"statistics/rx_bytes", std::to_string(rx) + "\n"},
                      {"statistics/tx_bytes", std::to_string(tx) + "\n"}});
}

// Nothing there, or the file's text.
void put_or_remove(const std::string& path, const std::optional<std::string>& content) {
  if (content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << *content;
  } else {
    fs::remove(path);
  }
}

// The real authorized set of the loaded rule file; /sys/class/net,
// /sys/class/thermal and the connection-tracking settings made up.
class TrafficSampling : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    traffic_samples::init();
    load_rule_file();
    device_census::testing::fake_sys_net();
    mount_tmpfs("/sys/class/thermal");
    mount_tmpfs("/proc/sys/net/netfilter");
    _hist_last = {};
  }
  void TearDown() override {
    _hist_last = {};
    StateDbTest::TearDown();
  }
};

TEST_F(TrafficSampling, SuccessiveReadingsBecomeDeltasFromTheLastGoodReading) {
  for (const char* mac : {"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:02", "aa:bb:cc:00:00:03"})
    fw_rules::add_authorized_mac(mac, 3600);
  put_or_remove(THERMAL_ZONE + "/temp", "47900\n");
  put_or_remove(CONNTRACK_COUNT_FILE, "12\n");

  struct Step {
    std::int64_t at;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> counters;  // none: eth0 unreadable
    std::optional<std::pair<std::int64_t, std::int64_t>> stored;       // rx and tx deltas
    std::vector<std::string> logged;
  };
  const Step steps[] = {
      // The first reading after a start only becomes the baseline.
      {NOW, {{1000, 2000}}, std::nullopt, {}},
      {NOW + 60, {{1500, 2800}}, {{500, 800}}, {}},
      // rx went back (interface reset): 0 for rx, tx unaffected.
      {NOW + 120, {{300, 3000}}, {{0, 200}}, {}},
      // ... and rx counts from the lower total on.
      {NOW + 180, {{400, 3100}}, {{100, 100}}, {}},
      // No reading at all: nothing stored, the baseline stays.
      {NOW + 240, std::nullopt, std::nullopt, {"DEBUG traffic history sample failed: WAN byte counters cannot be read"}},
      // So the next minute is not the whole totals.
      {NOW + 300, {{450, 3150}}, {{50, 50}}, {}},
      // Totals beyond 32 bits.
      {NOW + 360, {{5'000'000'000'450, 3150}}, {{5'000'000'000'000, 0}}, {}},
  };
  std::vector<Row> expected;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at - NOW);
    if (step.counters) {
      wan_counters(step.counters->first, step.counters->second);
    } else {
      fs::remove_all("/sys/class/net/eth0");
    }
    LogCapture log(logging::Level::Debug, SESSION);
    sample_traffic_samples(step.at);
    EXPECT_EQ(own(log), step.logged);
    if (step.stored) expected.emplace_back(B0 + (step.at - NOW), step.stored->first, step.stored->second, 3, 0, 47, 12);
    EXPECT_EQ(stored_rows(), expected);
  }
}

TEST_F(TrafficSampling, HealthReadingsThatFailCountAsZeroAndTheSampleIsStillStored) {
  struct Case {
    std::string name;
    std::optional<std::string> temp;       // thermal_zone0/temp; none: no zone
    std::optional<std::string> conntrack;  // nf_conntrack_count; none: missing
    int macs;                              // in the set
    bool unlisted;                         // the set's table is gone
    std::int64_t clients, temp_c, count;
  };
  const Case cases[] = {
      {"all readable", "47900\n", "12\n", 3, false, 3, 47, 12},
      {"whole degrees, padded count", "52\n", "  7 \n", 1, false, 1, 52, 7},
      {"no thermal zone, no count file", std::nullopt, std::nullopt, 0, false, 0, 0, 0},
      {"zone reads 0, count is junk", "0\n", "many\n", 2, false, 2, 0, 0},
      {"empty count file", "47900\n", "", 2, false, 2, 47, 0},
      {"count with a fraction", "47900\n", "4.5\n", 2, false, 2, 47, 0},
      {"set cannot be listed", "47900\n", "3\n", 2, true, 0, 47, 3},
  };
  wan_counters(0, 0);
  sample_traffic_samples(NOW);
  std::int64_t at = NOW;
  std::vector<Row> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    at += 60;
    wan_counters(at - NOW, 2 * (at - NOW));
    put_or_remove(THERMAL_ZONE + "/temp", c.temp);
    put_or_remove(CONNTRACK_COUNT_FILE, c.conntrack);
    run("/usr/sbin/nft", {"flush", "set", "inet", "quillet", "authorized_macs"});
    for (int i = 0; i < c.macs; ++i) fw_rules::add_authorized_mac("aa:bb:cc:00:01:0" + std::to_string(i), 3600);
    if (c.unlisted) run("/usr/sbin/nft", {"flush", "ruleset"});
    LogCapture log(logging::Level::Debug, SESSION);
    sample_traffic_samples(at);
    EXPECT_THAT(own(log), IsEmpty());
    expected.emplace_back(B0 + (at - NOW), 60, 120, c.clients, 0, c.temp_c, c.count);
    EXPECT_EQ(stored_rows(), expected);
  }
}

TEST_F(TrafficSampling, ASampleLostToTheDatabaseStillMovesTheBaseline) {
  wan_counters(1000, 1000);
  sample_traffic_samples(NOW);
  break_database();
  wan_counters(1500, 1600);
  {
    LogCapture log(logging::Level::Debug, SESSION);
    sample_traffic_samples(NOW + 60);
    // The store logs its own failure; the sampler has nothing to add.
    EXPECT_THAT(own(log), IsEmpty());
  }
  fs::remove(db::STATE_DB_PATH);
  state_db::init_db();
  traffic_samples::init();
  wan_counters(1700, 1700);
  sample_traffic_samples(NOW + 120);
  EXPECT_THAT(stored_rows(), ElementsAre(Row{B0 + 120, 200, 100, 0, 0, 0, 0}));
}

TEST_F(TrafficSampling, TwoSamplesInOneMinuteAddUpInOneRow) {
  wan_counters(1000, 1000);
  sample_traffic_samples(NOW);
  wan_counters(1100, 1300);
  sample_traffic_samples(NOW + 20);
  wan_counters(1150, 1400);
  sample_traffic_samples(NOW + 30);
  EXPECT_THAT(stored_rows(), ElementsAre(Row{B0, 150, 400, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace quillet::quillet_session
