/*
 * Drives get_wan_throughput with faked interface byte counters and a hand-moved clock, and
 * compares the rates, caps and percentages it returns. The pattern is to write counters, take a
 * baseline call, advance the clock, write larger counters and call again. The function remembers
 * the previous reading between calls, so each expected rate depends on the steps before it. Rates
 * are growth in bytes times 8, divided by 1000 and by the seconds elapsed.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "device_census/sys_net_fixture.h"
#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/test_support.h"
#include "box_fixture.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using namespace testing;
using device_census::testing::fake_iface;

// Overwrites both totals at once, so a test sets absolute counter values and not growth.
void counters(const std::string& iface, std::uint64_t rx, std::uint64_t tx) {
  fake_iface(iface, {{"statistics/rx_bytes", std::to_string(rx) + "\n"}, {"statistics/tx_bytes", std::to_string(tx) + "\n"}});
}

class WanMeter : public box_fixture::StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    device_census::testing::fake_sys_net();
  }
  // Time stands still unless a test advances it, which makes the intervals exact.
  ManualMonotonic mono;
};

TEST_F(WanMeter, FirstCallIsTheBaseline) {
  counters("eth0", 5000000, 7000000);
  // Large totals on the first call give no rate, as there is no earlier reading to subtract. The
  // caps are those reported with no setting stored.
  EXPECT_EQ(get_wan_throughput(), (WanThroughput{0, 0, 50000, 20000, 0, 0}));
  EXPECT_EQ(json(get_wan_throughput()).dump(),
            R"({"down_kbps":0,"up_kbps":0,"down_cap_kbps":50000,"up_cap_kbps":20000,"down_pct":0,"up_pct":0})");
}

TEST_F(WanMeter, RatesOverTheIntervalSinceTheLastCall) {
  struct Step {
    double after_s;
    std::uint64_t rx, tx;
    std::int64_t down_kbps, up_kbps;
  };
  // Starts from zero, so the first step's growth equals its counter values.
  counters("eth0", 0, 0);
  get_wan_throughput();
  // The steps build on each other. Over 60 s, 750000 bytes are 6000000 bits, or 100 kbps. The 61 s
  // step reports 0 yet still becomes the new baseline: 5 s later, 62500 more bytes give 100.
  for (const Step& s : {
           Step{2.0, 999, 2000, 3, 8},        // 3.996 truncated
           Step{0.0, 5000, 5000, 0, 0},       // same instant
           Step{60.0, 5000 + 750000, 5000, 100, 0},  // exactly 60 s still counts
           Step{61.0, 9000000, 9000000, 0, 0},       // too long ago
           Step{5.0, 9000000 + 62500, 8000000, 100, 0},  // tx went down: no growth
       }) {
    mono.advance(s.after_s);
    counters("eth0", s.rx, s.tx);
    const WanThroughput w = get_wan_throughput();
    EXPECT_EQ(w.down_kbps, s.down_kbps) << s.after_s << " " << s.rx;
    EXPECT_EQ(w.up_kbps, s.up_kbps) << s.after_s << " " << s.tx;
  }
}

TEST_F(WanMeter, VlansOnTheTrunkAreNotWanTraffic) {
  // WAN bytes are the trunk less its VLANs: 100000 - 40000 - 50000 = 10000 at the baseline.
  counters("eth0", 100000, 100000);
  counters("eth0.10", 40000, 40000);
  counters("eth0.12", 50000, 50000);
  get_wan_throughput();
  mono.advance(1.0);
  // The LAN fallback and a segment each move 10000 bytes; the WAN 1000.
  counters("eth0", 121000, 121000);
  // Now 121000 - 50000 - 60000 = 11000, so the WAN grew by 1000 bytes in one second, which is 8
  // kbps.
  counters("eth0.10", 50000, 50000);
  counters("eth0.12", 60000, 60000);
  EXPECT_EQ(get_wan_throughput().down_kbps, 8);

  // The segment is deleted: its totals count as traffic of this interval.
  mono.advance(1.0);
  std::filesystem::remove_all("/sys/class/net/eth0.12");
  const WanThroughput w = get_wan_throughput();
  // Without eth0.12 the remainder is 121000 - 50000 = 71000, up 60000 from 11000, hence 480 kbps.
  EXPECT_EQ(w.down_kbps, 480);
  mono.advance(1.0);
  counters("eth0", 0, 0);
  EXPECT_EQ(get_wan_throughput().down_kbps, 0);  // clamped at 0, stored as 0
  mono.advance(1.0);
  // Less the 50000 of eth0.10 this leaves 150000, or 1200 kbps. A stored -50000 would have given
  // 1600.
  counters("eth0", 200000, 0);
  EXPECT_EQ(get_wan_throughput().down_kbps, 1200);  // the whole counter since the zero reading
}

TEST_F(WanMeter, PercentOfTheCaps) {
  // Small caps make one byte step visible in the percentages.
  settings_store::set_value("portal_bandwidth_total_wan_down_kbps", "1000");
  settings_store::set_value("portal_bandwidth_total_wan_up_kbps", "64");
  counters("eth0", 0, 0);
  get_wan_throughput();
  struct Step {
    std::uint64_t rx_growth, tx_growth;
    std::int64_t down_pct, up_pct;
  };
  std::uint64_t rx = 0, tx = 0;
  // Percentages are cut down and stop at 100: 124875 bytes are 999 of 1000 kbps, so 99; 1250000
  // bytes are ten times the cap, still 100; 7875 bytes are 63 of 64 kbps, 98.4, so 98.
  for (const Step& s : {Step{124875, 0, 99, 0}, Step{125000, 8000, 100, 100}, Step{1250000, 7875, 100, 98}}) {
    rx += s.rx_growth;
    tx += s.tx_growth;
    mono.advance(1.0);
    counters("eth0", rx, tx);
    const WanThroughput w = get_wan_throughput();
    EXPECT_EQ(w.down_cap_kbps, 1000);
    EXPECT_EQ(w.up_cap_kbps, 64);
    EXPECT_EQ(w.down_pct, s.down_pct) << w.down_kbps;
    EXPECT_EQ(w.up_pct, s.up_pct) << w.up_kbps;
  }
}

}  // namespace
}  // namespace quillet::quillet_admin
