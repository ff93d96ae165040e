/*
 * Checks the CPU percentages from the arithmetic up to the sampling calls. The first tests work on
 * tick pairs and snapshots built by hand or parsed from a made-up /proc/stat; the later ones run
 * the readers on fixture trees and once on the real kernel file. The since-last reader keeps its
 * previous reading in the process, so its steps depend on each other and on a manual clock.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/test_support.h"

namespace quillet::quillet_admin {
namespace {

using namespace testing;

TEST(Busy, PercentOfTicksNotIdle) {
  struct Case {
    std::int64_t dtotal, didle;
    int expected;
  };
  // 7 idle ticks of 8 leave 12.5, which rounds to 12, and 5 of 8 leave 37.5, which rounds to 38.
  // No growth or a negative total gives 0. The last two would be -50 and 150 and are held to 0 and
  // 100.
  const Case cases[] = {
      {8, 7, 12},  // 12.5 ties to even
      {8, 5, 38},  // 37.5 ties to even
      {2, 1, 50}, {3, 0, 100}, {0, 0, 0}, {-4, -1, 0},
      {4, 6, 0},    // more idle than total
      {4, -2, 100}, // iowait went backwards
  };
  for (const auto& c : cases)
    EXPECT_EQ(_busy({100, 1000}, {100 + c.didle, 1000 + c.dtotal}), c.expected) << c.dtotal << "/" << c.didle;
}

TEST(CpuSnapshot, CpuLinesAtTheTop) {
  const std::string root = fixture_root();
  put(root, "/proc/stat",
      "cpu  10 0 10 70 10 0 0 0 0 0\n"
      "cpu0 1 2 3 4\n"            // four counters: idle is the fourth alone
      "cpu1 1 1 1 x 1\n"          // not a number: left out
      "cpu2 1 2 3\n"              // too few counters: left out
      "cpuX 1 2 3 4 5\n"          // no processor number: left out
      "cpu10 5 5 5 5 5 5 5 5\n"
      "intr 1 2 3\n"
      "cpu3 1 1 1 1 1\n");        // after the first other line: not read
  const auto snap = _snap_all(root);
  ASSERT_TRUE(snap);
  // Pairs are idle, then total: 70 idle and 10 iowait make 80 of 100.
  EXPECT_EQ(snap->overall, (TickPair{80, 100}));
  EXPECT_EQ(snap->cores, (std::map<std::int64_t, TickPair>{{0, {4, 10}}, {10, {10, 40}}}));
}

TEST(CpuAllBetween, OverallAndCoresInProcessorOrder) {
  CpuSnapshot a, b;
  a.overall = TickPair{0, 0};
  b.overall = TickPair{7, 8};
  for (std::int64_t n = 0; n < 12; ++n) {
    a.cores[n] = {0, 0};
    // Core n is busy n percent, so each figure in the result tells which core it came from.
    b.cores[n] = {100 - n, 100};
  }
  a.cores.erase(5);  // came online between the reads: not listed
  b.cores.erase(7);  // went offline: left out
  EXPECT_EQ(_cpu_all_between(a, b), (CpuAll{12, {0, 1, 2, 3, 4, 6, 8, 9, 10, 11}}));

  // A missing overall line leaves that figure at 0 without touching the cores.
  b.overall.reset();
  EXPECT_EQ(_cpu_all_between(a, b).overall, 0);
  EXPECT_EQ(_cpu_all_between(a, b).cores.size(), 10u);
}

TEST(ReadCpu, TwoReadsOneSleepApart) {
  const std::string root = fixture_root();
  put(root, "/proc/stat", "cpu 0 0 0 0 0\ncpu0 0 0 0 0 0\ncpu1 0 0 0 0 0\nintr 0\n");
  // The second read sees the counters written during the sleep.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    put(root, "/proc/stat.new", "cpu 6 0 0 2 0\ncpu0 4 0 0 0 0\ncpu1 2 0 0 2 0\nintr 0\n");
    // Written aside and renamed, so a read sees either the old file or the new one in full. The
    // change comes at about 100 ms, well inside the 600 ms sleep.
    fs::rename(fs::path(root) / "proc/stat.new", fs::path(root) / "proc/stat");
  });
  const CpuAll all = read_cpu_all(0.6, root);
  writer.join();
  // Overall 2 of 8 ticks are idle, giving 75; cpu0 has none idle and cpu1 has 2 of 4.
  EXPECT_EQ(all, (CpuAll{75, {100, 50}}));
}

TEST(ReadCpu, FailuresGiveZeroAndADebugLine) {
  testkit::LogCapture log;
  const std::string missing = fixture_root();
  EXPECT_EQ(read_cpu_all(0.0, missing), CpuAll{});
  EXPECT_EQ(read_cpu_usage_pct(0.0, missing), 0);

  const std::string bad = fixture_root();
  put(bad, "/proc/stat", "cpu 1 2 3\n");
  EXPECT_EQ(read_cpu_usage_pct(0.0, bad), 0);

  const std::string good = fixture_root();
  put(good, "/proc/stat", "total 1 2 3 4 5\n");  // the label is not looked at
  // The first read succeeds and the negative sleep length then throws. In the next call no line
  // starts with "cpu", but the empty snapshot still counts as a read, so it too gets as far as the
  // sleep.
  EXPECT_EQ(read_cpu_usage_pct(-1.0, good), 0);
  EXPECT_EQ(read_cpu_all(-1.0, good), CpuAll{});
  const auto lines = at_level(log, "DEBUG");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "DEBUG cpu per-core read failed: /proc/stat cannot be opened");
  EXPECT_EQ(lines[1], "DEBUG cpu usage read failed: /proc/stat cannot be read");
  EXPECT_EQ(lines[2], "DEBUG cpu usage read failed: malformed CPU line: cpu 1 2 3");
  EXPECT_TRUE(lines[3].starts_with("DEBUG cpu usage read failed: ")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("DEBUG cpu per-core read failed: ")) << lines[4];

  // Two equal reads show no tick growth, which gives 0 without a failure, so no debug line is
  // added.
  EXPECT_EQ(read_cpu_usage_pct(0.0, good), 0);
  EXPECT_EQ(at_level(log, "DEBUG").size(), 5u);
}

TEST(ReadCpu, RealKernelCounters) {
  std::ifstream stat("/proc/stat");
  std::size_t cores = 0;
  for (std::string line; std::getline(stat, line) && line.starts_with("cpu");) cores += line.starts_with("cpu ") ? 0 : 1;
  const CpuAll all = read_cpu_all();
  EXPECT_EQ(all.cores.size(), cores);
  EXPECT_GE(all.overall, 0);
  EXPECT_LE(all.overall, 100);
  const int pct = read_cpu_usage_pct();
  EXPECT_GE(pct, 0);
  EXPECT_LE(pct, 100);
}

TEST(ReadCpu, SinceThePreviousReading) {
  ManualMonotonic mono;
  const std::string root = fixture_root(), other = fixture_root();
  put(root, "/proc/stat", "cpu 0 0 0 0 0\ncpu0 0 0 0 0 0\n");
  put(other, "/proc/stat", "cpu 50 0 0 50 0\ncpu0 50 0 0 50 0\n");
  // The first call has no previous reading: two reads of the unchanged file.
  EXPECT_EQ(read_cpu_all_since_last(0.0, root), (CpuAll{0, {0}}));
  struct Step {
    const char* what;
    double after_s;
    double sample_s;
    std::string tree;
    std::string stat;  // what /proc/stat of the tree holds from now on
    CpuAll expected;
  };
  // The first step has 2 idle of 8 new ticks, so 75. An age exactly at the limit is still used. At
  // 0.05 s old with a 0.2 s sample, the call waits the remaining 0.15 s. Steps that cannot use the
  // stored reading read the same file twice and give 0.
  const Step steps[] = {
      {"from the previous reading", 10, 0, root, "cpu 6 0 0 2 0\ncpu0 6 0 0 2 0\n", {75, {75}}},
      {"the oldest reading still used", CPU_READING_MAX_AGE_S, 0, root, "cpu 8 0 0 4 0\ncpu0 8 0 0 4 0\n", {50, {50}}},
      {"younger than the sample: waits the rest", 0.05, 0.2, root, "cpu 9 0 0 5 0\ncpu0 9 0 0 5 0\n", {50, {50}}},
      {"too old: a fresh sample", CPU_READING_MAX_AGE_S + 0.5, 0, root, "cpu 20 0 0 5 0\ncpu0 20 0 0 5 0\n", {0, {0}}},
      {"monotonic clock went back", -5, 0, root, "cpu 30 0 0 5 0\ncpu0 30 0 0 5 0\n", {0, {0}}},
      {"another tree's reading is not used", 1, 0, other, "cpu 50 0 0 50 0\ncpu0 50 0 0 50 0\n", {0, {0}}},
      {"and it replaced this tree's", 1, 0, root, "cpu 40 0 0 5 0\ncpu0 40 0 0 5 0\n", {0, {0}}},
      {"unreadable", 1, 0, root, "", {}},
  };
  for (const Step& s : steps) {
    mono.advance(s.after_s);
    // An empty text means the file is removed, so that the read fails.
    if (s.stat.empty())
      fs::remove(fs::path(s.tree) / "proc/stat");
    else
      put(s.tree, "/proc/stat", s.stat);
    EXPECT_EQ(read_cpu_all_since_last(s.sample_s, s.tree), s.expected) << s.what;
  }
}

}  // namespace
}  // namespace quillet::quillet_admin
