/*
 * Tests the stored settings and the timing derived from them, then the schedule of periodic steps,
 * the log set-up and the wait between passes. The settings tests change the config table directly,
 * call get_config_int or read_timing, and check the result together with the log lines and, where
 * it matters, the row left behind. The schedule tests feed in made-up times, while the last test
 * really waits, on a second thread.
 */
#include "session/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>

#include "session/service.h"
#include "session/test_fixture.h"

namespace quillet::quillet_session {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::EndsWith;
using ::testing::StartsWith;
using testkit::LogCapture;

class SessionConfig : public StateDbTest {};

// Gives nullopt for a missing row. A NULL text reads as a question mark and a NULL time as -1, so
// neither passes for an expected value.
std::optional<std::pair<std::string, std::int64_t>> config_row(const std::string& key) {
  auto conn = db::open_db(true);
  const auto row = conn->execute("SELECT value, updated_at FROM config WHERE key=?", {key}).fetchone();
  if (!row) return std::nullopt;
  return std::pair{row->get_text("value").value_or("?"), row->get_int("updated_at").value_or(-1)};
}

TEST_F(SessionConfig, MissingRowsAreWrittenWithTheirDefaults) {
  sql("DELETE FROM config WHERE key IN ('session_tick_interval_s', 'pending_voucher_max_age_s', "
      "'session_idle_timeout_s')");
  LogCapture log;
  // The default idle time of 30 gives a pass of 30 / 3 = 10 s and a window of 20 + 10 = 30 s.
  EXPECT_EQ(read_timing(), (Timing{60, 3600, 30, 10, 30}));
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(config_row("session_tick_interval_s"), std::pair(std::string("60"), NOW));
  EXPECT_EQ(config_row("pending_voucher_max_age_s"), std::pair(std::string("3600"), NOW));
  EXPECT_EQ(config_row("session_idle_timeout_s"), std::pair(std::string("30"), NOW));
}

TEST_F(SessionConfig, StoredTextsAreReadOrLeftAlone) {
  struct Case {
    db::Value stored;
    std::int64_t expected;
  };
  // Blanks and a sign are accepted, but the whole text must be an integer: 4.5 is not cut to 4, it
  // gives the default 99. Too many digits give the end of the range, not the default.
  const Case cases[] = {
      {"45", 45}, {" 45 ", 45}, {"+45", 45}, {"-7", -7}, {45, 45},
      {"abc", 99}, {"4.5", 99}, {"", 99}, {"99999999999999999999", INT64_MAX},
  };
  for (const auto& c : cases) {
    sql("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES ('session_probe_key', ?, 5)", {c.stored});
    LogCapture log;
    auto conn = db::open_db(false);
    EXPECT_EQ(get_config_int(*conn, "session_probe_key", 99), c.expected) << c.stored.as_text().value_or("null");
    conn->close();
    EXPECT_THAT(log.lines(), IsEmpty());
    // The stored text is never overwritten.
    EXPECT_EQ(config_row("session_probe_key")->first, c.stored.as_text()) << c.stored.as_text().value_or("null");
  }
}

TEST_F(SessionConfig, FailedQueryUsesTheDefaultWithAWarning) {
  // The database still opens without the table, so the failure is handled inside get_config_int
  // and its warning names the key.
  sql("DROP TABLE config");
  LogCapture log;
  auto conn = db::open_db(false);
  EXPECT_EQ(get_config_int(*conn, "session_tick_interval_s", 60), 60);
  EXPECT_THAT(log.lines(), ElementsAre("WARNING config read failed for session_tick_interval_s: no such table: config "
                                       "— using default 60"));
}

TEST_F(SessionConfig, UnopenableDatabaseUsesEveryDefault) {
  break_database();
  LogCapture log;
  EXPECT_EQ(read_timing(), (Timing{60, 3600, 30, 10, 30}));
  // Opening fails before a setting is asked for, so there is one warning for all three, not one
  // each.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], StartsWith("WARNING config read failed: "));
  EXPECT_THAT(log.lines()[0], EndsWith(" — using defaults"));
}

// Settings below 15 are raised to 15 first, so -5, 0 and 15 give the same timing. For 20 the pass
// is 20 / 3 = 6 s, and the window is the larger of 14 and 12, plus 10, which is 24.
TEST(SessionTiming, DerivedFromTheIdleSetting) {
  struct Case {
    std::int64_t idle_setting, idle, pass, window;
  };
  // The window holds 10 s more than the pass length calls for: the two
  // busy waits of a pass that is late.
  for (const auto& c : {Case{-5, 15, 5, 20}, Case{0, 15, 5, 20}, Case{15, 15, 5, 20}, Case{16, 16, 5, 21},
                        Case{20, 20, 6, 24}, Case{30, 30, 10, 30}, Case{45, 45, 15, 40}, Case{60, 60, 20, 50}}) {
    const Timing t = derive_timing(60, 3600, c.idle_setting);
    EXPECT_EQ(t, (Timing{60, 3600, c.idle, c.pass, c.window})) << c.idle_setting;
  }
}

// Pass begins (seconds after start) and the steps due on each.
struct Pass {
  std::int64_t at;
  Due due;
};

// All passes go through one Schedule, which remembers what ran, so their order matters and each
// expectation depends on the passes before it.
void expect_schedule(const std::vector<Pass>& passes) {
  constexpr std::int64_t START = 1'000'000;
  Schedule schedule(START);
  for (const auto& p : passes) EXPECT_EQ(schedule.next(START + p.at), p.due) << "pass at +" << p.at;
}

// The pass at 59 is a second short of the 60 s interval. The one at 125 comes late and still runs
// each due step once. After the long gap up to 21600 nothing is made up for at 21610.
TEST(SessionSchedule, FirstPassSamplesTheRestWaitAnInterval) {
  expect_schedule({
      {0, {.sample = true}},
      {10, {}},
      {59, {}},
      {60, {.sample = true, .bypass = true}},
      {70, {}},
      {125, {.sample = true, .bypass = true}},
      {300, {.sample = true, .rollup = true, .bypass = true}},
      {21600, {.sample = true, .rollup = true, .bypass = true, .gc = true}},
      {21610, {}},
  });
}

// After the reading of -100 the sample still falls due at 60, so 160 s pass on the clock before it
// comes. The forward jump to 100000 exceeds even the longest interval, 21600 s.
TEST(SessionSchedule, ClockJumps) {
  // Set back: every step waits the lost time as well.
  expect_schedule({{0, {.sample = true}}, {-100, {}}, {59, {}}, {60, {.sample = true, .bypass = true}}});
  // Set forward: everything runs on the next pass.
  expect_schedule({{0, {.sample = true}}, {100000, {.sample = true, .rollup = true, .bypass = true, .gc = true}}});
}

// Names are taken in either case, and NOTSET counts as Debug. An unknown name throws, while an
// unset variable gives Info.
TEST(SessionLogging, LevelNamesAndRefusal) {
  struct Case {
    const char* value;
    std::optional<logging::Level> level;
  };
  const Case cases[] = {
      {"debug", logging::Level::Debug},   {"INFO", logging::Level::Info},  {"warn", logging::Level::Warning},
      {"NOTSET", logging::Level::Debug}, {"fatal", logging::Level::Critical}, {"error", logging::Level::Error},
      {"bogus", std::nullopt},
  };
  for (const auto& c : cases) {
    setenv("QUILLET_LOG_LEVEL", c.value, 1);
    std::ostringstream out;
    if (!c.level) {
      EXPECT_THROW(setup_logging(&out), std::invalid_argument) << c.value;
      continue;
    }
    setup_logging(&out);
    EXPECT_EQ(logging::current_level(), *c.level) << c.value;
  }
  unsetenv("QUILLET_LOG_LEVEL");
  std::ostringstream out;
  setup_logging(&out);
  EXPECT_EQ(logging::current_level(), logging::Level::Info);
  // Library lines are lines of the service's log, and only from WARNING up.
  const logging::Logger library("quillet-some_library");
  library.info("not shown");
  library.warning("shown with its level");
  logging::info("the service's own line");
  EXPECT_EQ(out.str().find("not shown"), std::string::npos) << out.str();
  EXPECT_THAT(out.str(), ::testing::HasSubstr(" WARNING shown with its level\n"));
  EXPECT_THAT(out.str(), EndsWith(" INFO the service's own line\n"));
  // The logging state outlives this test but the local stream does not, so logging is configured
  // again without it.
  logging::configure(logging::Level::Info);
}

// The wall clock is stepped back an hour while the service waits after a
// pass: the next pass still comes one pass interval later, since the waits
// follow the monotonic clock; so does the wait for a voucher's last minute
// that ends before the next pass.
TEST_F(SessionConfig, AWallClockSteppedBackHoldsUpNoPass) {
  // Five seconds is the shortest pass derive_timing can give, which keeps the real waiting short.
  const Timing timing = derive_timing(60, 3600, 15);
  ASSERT_EQ(timing.presence_interval_s, 5);
  struct Case {
    const char* what;
    std::optional<std::chrono::seconds> last_minute_in;
  };
  const Case cases[] = {{"no last minute", std::nullopt}, {"a last minute ends in a second", std::chrono::seconds(1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Atomic because the clock source is also read from the thread that waits.
    std::atomic<int> reads = 0;
    // The first reading gives NOW and every later one an hour less, so the step falls right after
    // the first look at the wall clock.
    clock::set_now_source([&reads] { return reads++ == 0 ? NOW : NOW - 3600; });
    std::optional<Deadline> last_minute_end;
    // Taken from the monotonic clock, so the stepped wall clock does not move this deadline.
    if (c.last_minute_in) last_minute_end = clock::monotonic() + *c.last_minute_in;
    Shutdown shutdown;
    auto waited = std::async(std::launch::async, [&] { pause_between_passes(shutdown, timing, last_minute_end); });
    // Far longer than a pass, far shorter than the step.
    const bool next_pass_came = waited.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Set only after the result is taken, so that a wait ended by the shutdown does not count as a
    // pass; without it, get() could block for the whole hour.
    shutdown.set();
    waited.get();
    EXPECT_TRUE(next_pass_came);
  }
}

}  // namespace
}  // namespace quillet::quillet_session
