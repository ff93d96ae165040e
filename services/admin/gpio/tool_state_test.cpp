// The GPIO tools' shared records: the busy rule, the snapshots the state
// routes answer, the stop tests, phase recording and the coin hand-off.
#include "admin/gpio/test_fixture.h"
#include "log_capture.h"

namespace quillet::quillet_admin {
namespace {

using testkit::FakeReply;

// Runs each test on a clock that stands still at now until the test moves it, so times and elapsed
// seconds can be compared exactly.
class ToolState : public GpioToolsTest {
 protected:
  void SetUp() override {
    GpioToolsTest::SetUp();
    // Reads now through this on each call, so adding to now moves the clock at once. TearDown has
    // to take the source out, or it would point at a destroyed fixture.
    clock::set_now_source([this] { return now; });
  }
  void TearDown() override { clock::set_now_source(nullptr); }
  std::int64_t now = 1'700'000'000;
};

// The tools are switched on in reverse order of precedence and none is switched off, so each step
// shows the new one outranking those already active.
TEST_F(ToolState, BusyCheckNamesTheActiveToolTesterFirst) {
  EXPECT_EQ(_gpio_tool_busy(), std::nullopt);
  _pulse_finder_state.active = true;
  EXPECT_EQ(_gpio_tool_busy(), "finder");
  _looper_state.active = true;
  EXPECT_EQ(_gpio_tool_busy(), "looper");
  _tester_state.active = true;
  EXPECT_EQ(_gpio_tool_busy(), "tester");
}

TEST_F(ToolState, LooperSnapshotBeforeAnyRunAndDuringPhases) {
  // With started_at still 0 the elapsed times are 0, not the 1.7 billion seconds that now minus 0
  // would give.
  const auto idle = _looper_snapshot();
  EXPECT_EQ(idle.dump(),
            R"j({"active":false,"current_line":null,"current_label":"","current_phase":"","phase_started_at":0,)j"
            R"j("phase_secs":0,"started_at":0,"stop_requested":false,"completed":false,"last_finished_at":0,)j"
            R"j("now":1700000000,"elapsed_total":0,"elapsed_phase":0,"phase_remaining":0})j");

  _looper_state.active = true;
  _looper_state.started_at = now - 10;
  // The phase starts at the present now, ten seconds into the run: one second later the total is
  // 11, the phase 1, and 3 - 1 = 2 seconds remain.
  _looper_set_phase(7, "PA7  (header pin 12)", "HIGH", 3);
  now += 1;
  auto s = _looper_snapshot();
  EXPECT_EQ(s["current_line"], 7);
  EXPECT_EQ(s["current_phase"], "HIGH");
  EXPECT_EQ(s["phase_secs"], 3);
  EXPECT_EQ(s["elapsed_total"], 11);
  EXPECT_EQ(s["elapsed_phase"], 1);
  EXPECT_EQ(s["phase_remaining"], 2);
  // Five seconds into a phase of three, 3 - 5 would be -2; the remaining time stops at 0.
  now += 4;
  s = _looper_snapshot();
  EXPECT_EQ(s["elapsed_phase"], 5);
  EXPECT_EQ(s["phase_remaining"], 0);

  // Halves round to even: the 0.5 s rest records 0, 2.5 records 2, 3.5 records 4.
  for (const auto& [secs, recorded] : std::vector<std::pair<double, int>>{{0.5, 0}, {1.5, 2}, {2.5, 2}, {3.5, 4}}) {
    _looper_set_phase(7, "PA7  (header pin 12)", "rest", secs);
    EXPECT_EQ(_looper_snapshot()["phase_secs"], recorded) << secs;
  }
  EXPECT_EQ(_looper_snapshot()["phase_remaining"], 4);
}

TEST_F(ToolState, PulseFinderSnapshotIsACopy) {
  _pulse_finder_state.started_at = now - 3;
  _pulse_finder_state.events.push_back({12, "PA12 (header pin 3,  I2C0_SDA)", now});
  _pulse_finder_state.watched.push_back({12, "PA12 (header pin 3,  I2C0_SDA)"});
  _pulse_finder_state.skipped.push_back({11, "PA11 (header pin 5,  I2C0_SCL)", "busy"});
  const auto s = _pulse_finder_snapshot();
  // Added after the snapshot was taken: the dump below must still show one event.
  _pulse_finder_state.events.push_back({12, "PA12 (header pin 3,  I2C0_SDA)", now});
  EXPECT_EQ(s.dump(),
            R"j({"active":false,"started_at":1699999997,"stop_requested":false,)j"
            R"j("events":[{"line":12,"label":"PA12 (header pin 3,  I2C0_SDA)","ts_unix":1700000000}],"events_dropped":0,)j"
            R"j("skipped":[{"line":11,"label":"PA11 (header pin 5,  I2C0_SCL)","error":"busy"}],)j"
            R"j("watched":[{"line":12,"label":"PA12 (header pin 3,  I2C0_SDA)"}],)j"
            R"j("last_finished_at":0,"now":1700000000,"elapsed_total":3})j");
}

TEST_F(ToolState, StopTestsAnswerTheStopRequestAndTheCapAfterThreeHundredSeconds) {
  struct Case {
    std::int64_t started_ago;
    bool stop_requested;
    bool expected;
  };
  // The cap is passed only by more than 300 seconds: at 300 a run goes on, at 301 it ends.
  const std::vector<Case> cases = {{0, false, false}, {0, true, true}, {300, false, false}, {301, false, true}};
  for (const auto& c : cases) {
    _looper_state = {};
    _looper_state.started_at = now - c.started_ago;
    _looper_state.stop_requested = c.stop_requested;
    _pulse_finder_state = {};
    _pulse_finder_state.started_at = now - c.started_ago;
    _pulse_finder_state.stop_requested = c.stop_requested;
    EXPECT_EQ(_looper_should_stop(), c.expected) << c.started_ago << " " << c.stop_requested;
    EXPECT_EQ(_pulse_finder_should_stop(), c.expected) << c.started_ago << " " << c.stop_requested;
  }
  // Nothing asked for a stop here: a started_at of 0 puts the start 1.7 billion seconds back, far
  // beyond the cap.
  _looper_state = {};
  _pulse_finder_state = {};
  EXPECT_TRUE(_looper_should_stop());
  EXPECT_TRUE(_pulse_finder_should_stop());
}

const HandOffTexts TEXTS = {"tool: stop failed: ", "tool: restart failed: "};

TEST_F(ToolState, HandOffStopsAndStartsOnlyAnActiveCoinService) {
  // inactive contains active and active-ish begins with it, so a substring or prefix match would
  // take them for a running service. The probe must stay the one systemctl call, with no stop and
  // no start.
  for (const std::string out : {"inactive\n", "failed\n", "activating\n", " active-ish\n"}) {
    testkit::fake_reset();
    coin_inactive(out);
    const bool was_active = coin_hand_off(TEXTS);
    coin_hand_back(was_active, TEXTS);
    EXPECT_FALSE(was_active) << out;
    EXPECT_EQ(systemctl_verbs(), (std::vector<std::string>{"is-active quillet-coin"})) << out;
  }
  testkit::fake_reset();
  // The exit status is not looked at: only the printed state counts.
  testkit::fake_reply("systemctl", {"is-active", "quillet-coin"}, {1, "  active \n"});
  // The stop is refused, yet the hand-off still answers true, so the hand-back sends the start.
  testkit::fake_reply("systemctl", {"stop"}, {1, "", "refused"});
  const bool was_active = coin_hand_off(TEXTS);
  EXPECT_TRUE(was_active);
  coin_hand_back(was_active, TEXTS);
  EXPECT_EQ(systemctl_verbs(),
            (std::vector<std::string>{"is-active quillet-coin", "stop quillet-coin", "start quillet-coin"}));
}

TEST_F(ToolState, HandOffTimeOutsAreLoggedWithTheToolsTexts) {
  testkit::LogCapture log;
  // The reply says active but takes 3500 ms, too long for the probe, so the service counts as
  // inactive.
  testkit::fake_reply("systemctl", {"is-active"}, {0, "active\n", "", 3500}, 1);
  EXPECT_FALSE(coin_hand_off(TEXTS));
  EXPECT_EQ(log.text(), "");

  coin_active();
  // Both delays are half a second over the limits the log lines name, 5000 ms for stop and 10000
  // ms for start. A stop that timed out still answers true, so the start is tried too.
  testkit::fake_reply("systemctl", {"stop"}, {0, "", "", 5500});
  testkit::fake_reply("systemctl", {"start"}, {0, "", "", 10500});
  const bool was_active = coin_hand_off(TEXTS);
  EXPECT_TRUE(was_active);
  coin_hand_back(was_active, TEXTS);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_EQ(lines[0], "WARNING tool: stop failed: systemctl timed out after 5000 ms");
  EXPECT_EQ(lines[1], "ERROR tool: restart failed: systemctl timed out after 10000 ms");
}

}  // namespace
}  // namespace quillet::quillet_admin
