#include "platform/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "older_span_file.h"
#include "platform/read_file.h"
#include "sandbox.h"

namespace quillet {
namespace {

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using testkit::since_boot_ms;
using testkit::this_boot;

// An older release's file written now, by a wall clock that stood where the
// placement puts it.
void place(const std::string& boot, std::int64_t placement) {
  testkit::write_older_span_file(boot, placement, placement + since_boot_ms());
}

// A replaced source answers until an empty one restores the real clock.
TEST(Clock, ReplacedSourcesAnswerUntilRestored) {
  clock::set_now_source([] { return std::int64_t{1000}; });
  clock::set_monotonic_source([] { return std::chrono::nanoseconds(42); });
  EXPECT_EQ(clock::now(), 1000);
  EXPECT_EQ(clock::now_ms(), 1000000);
  EXPECT_EQ(clock::monotonic(), std::chrono::nanoseconds(42));
  clock::set_now_source({});
  clock::set_monotonic_source({});
  const std::int64_t wall = wall_ms();
  EXPECT_NEAR(clock::now_ms(), wall, 5000);
  EXPECT_NEAR(clock::now(), wall / 1000, 5);
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  EXPECT_GE(clock::monotonic(), steady);
  EXPECT_LT(clock::monotonic(), steady + std::chrono::seconds(5));
}

class SpanClock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    std::filesystem::remove(clock::SPAN_CLOCK_PATH);
    clock::_forget_span_placement();
  }
  void TearDown() override { clock::_forget_span_placement(); }
};

// The first reader of a boot places the clock on the wall clock and keeps
// the placement for the others; one of this boot placed by another service
// is read as it stands, an hour from the wall clock; one left by
// another boot is replaced.
TEST_F(SpanClock, EveryServiceOfOneBootReadsTheSamePlacement) {
  const std::int64_t first = clock::span_ms();
  EXPECT_NEAR(first, wall_ms(), 1000);
  const std::string kept = read_file(clock::SPAN_CLOCK_PATH);
  EXPECT_EQ(kept, this_boot() + ' ' + std::to_string(clock::span_boot_ms()) + ' ' +
                      std::to_string(clock::span_run_start_ms()) + '\n');
  EXPECT_NEAR(clock::span_run_start_ms(), first, 1000);

  constexpr std::int64_t HOUR_MS = 3600 * 1000;
  place(this_boot(), clock::span_boot_ms() - HOUR_MS);
  clock::_forget_span_placement();
  EXPECT_NEAR(clock::span_ms(), wall_ms() - HOUR_MS, 1000);
  EXPECT_EQ(clock::span_now(), clock::span_ms() / 1000);
  // Placed by an older release, without the run's start: the run dates
  // from the boot.
  EXPECT_EQ(clock::span_run_start_ms(), clock::span_boot_ms());

  place("an-earlier-boot", 5);
  clock::_forget_span_placement();
  EXPECT_NEAR(clock::span_boot_ms(), wall_ms() - since_boot_ms(), 1000);
  EXPECT_EQ(read_file(clock::SPAN_CLOCK_PATH), this_boot() + ' ' + std::to_string(clock::span_boot_ms()) + ' ' +
                                                   std::to_string(clock::span_run_start_ms()) + '\n');
}

// A file that cannot be the box's own, torn or cut short, is replaced at
// the start as a missing one is, not read as a span clock placed near 1970.
TEST_F(SpanClock, ATornFileIsReplacedAsAMissingOneIs) {
  const std::int64_t boot = wall_ms() - since_boot_ms();
  const std::string b = std::to_string(boot);
  const std::string r = std::to_string(boot + since_boot_ms());
  const std::string id = this_boot();
  const struct {
    const char* form;
    std::string text;
  } torn[] = {
      {"cut inside the placement", id + " 1797"},
      {"cut after the placement", id + ' ' + b},
      {"cut inside the run's start", id + ' ' + b + ' ' + r.substr(0, 5)},
      {"cut before the newline", id + ' ' + b + ' ' + r},
      {"a short placement, newline kept", id + " 1797\n"},
      {"a short placement before a whole run", id + " 1797 " + r + '\n'},
      {"a short run's start", id + ' ' + b + ' ' + r.substr(0, 5) + '\n'},
      {"a run's start past now", id + ' ' + b + ' ' + std::to_string(boot + since_boot_ms() + 3'600'000) + '\n'},
      {"a stray field", id + ' ' + b + ' ' + r + " 17\n"},
      {"a second line", id + ' ' + b + ' ' + r + '\n' + id + '\n'},
  };
  for (const auto& c : torn) {
    SCOPED_TRACE(c.form);
    std::ofstream(clock::SPAN_CLOCK_PATH, std::ios::trunc) << c.text;
    clock::_forget_span_placement();
    EXPECT_NEAR(clock::span_ms(), wall_ms(), 1000);
    EXPECT_NEAR(clock::span_boot_ms(), boot, 1000);
    EXPECT_EQ(read_file(clock::SPAN_CLOCK_PATH), id + ' ' + std::to_string(clock::span_boot_ms()) + ' ' +
                                                     std::to_string(clock::span_run_start_ms()) + '\n');
  }
}

// An older release's file on a board without a clock chip: it placed this
// boot at 1970, when the wall clock started there, and the clock was
// stepped to today since. Its placement agrees with the uptime it was
// written at, so it is kept and the span clock stays where every stamp of
// this boot was taken; the same file written by today's clock, or before
// the boot it places, cannot be the writer's own and is replaced.
TEST_F(SpanClock, AnOlderFilePlacingTheBootAt1970IsKeptAfterTheClockWasStepped) {
  constexpr std::int64_t AT_1970_MS = 1797;
  const std::int64_t uptime = since_boot_ms();
  const struct {
    const char* written;
    std::int64_t written_ms;
    bool kept;
  } cases[] = {
      {"a minute into the boot, by the clock of then", AT_1970_MS + std::max<std::int64_t>(uptime - 60'000, 0), true},
      {"at the boot's first second", AT_1970_MS, true},
      {"today, 56 years past the uptime", wall_ms(), false},
      {"before the boot it places", AT_1970_MS - 60'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    testkit::write_older_span_file(this_boot(), AT_1970_MS, c.written_ms);
    const std::string written = read_file(clock::SPAN_CLOCK_PATH);
    clock::_forget_span_placement();
    if (c.kept) {
      EXPECT_EQ(clock::span_boot_ms(), AT_1970_MS);
      EXPECT_EQ(clock::span_run_start_ms(), AT_1970_MS);
      EXPECT_NEAR(clock::span_ms(), AT_1970_MS + since_boot_ms(), 1000);
      EXPECT_EQ(read_file(clock::SPAN_CLOCK_PATH), written);
    } else {
      EXPECT_NEAR(clock::span_boot_ms(), wall_ms() - since_boot_ms(), 1000);
      EXPECT_EQ(read_file(clock::SPAN_CLOCK_PATH), this_boot() + ' ' + std::to_string(clock::span_boot_ms()) + ' ' +
                                                       std::to_string(clock::span_run_start_ms()) + '\n');
    }
  }
}

// A run of the box begins where /run/quillet was emptied, as at a boot: the
// first reading after that, not the boot's start nor a later reading.
TEST_F(SpanClock, ARunBeginsAtTheFirstReadingSinceRunWasEmptied) {
  const std::int64_t first = clock::span_ms();
  const std::int64_t run = clock::span_run_start_ms();
  EXPECT_NEAR(run, first, 1000);
  EXPECT_GT(run, clock::span_boot_ms());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  clock::_forget_span_placement();
  EXPECT_EQ(clock::span_run_start_ms(), run);

  std::filesystem::remove(clock::SPAN_CLOCK_PATH);
  clock::_forget_span_placement();
  EXPECT_GT(clock::span_run_start_ms(), run);
}

// Tests that replace now() see the span clock follow it, unless they give
// the span clock its own source.
TEST_F(SpanClock, FollowsAReplacedNowUnlessItsOwnSourceIsGiven) {
  clock::set_now_source([] { return 1'700'000'000; });
  EXPECT_EQ(clock::span_ms(), 1'700'000'000'000);
  clock::set_span_source([] { return clock::SpanReading{42'000, 40'000}; });
  EXPECT_EQ(clock::span_ms(), 42'000);
  EXPECT_EQ(clock::span_now(), 42);
  EXPECT_EQ(clock::span_boot_ms(), 40'000);
  EXPECT_EQ(clock::span_run_start_ms(), 40'000);
  clock::set_span_source([] { return clock::SpanReading{42'000, 40'000, 41'000}; });
  EXPECT_EQ(clock::span_run_start_ms(), 41'000);
  clock::set_span_source({});
  clock::set_now_source({});
  EXPECT_NEAR(clock::span_ms(), wall_ms(), 1000);
}

}  // namespace
}  // namespace quillet
