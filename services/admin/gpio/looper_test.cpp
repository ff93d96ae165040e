// The pin looper's sweep on the scripted chip: phases, rests, stops at each
// point of a run, failing lines, the hard cap and the coin hand-off.
#include <algorithm>

#include "admin/gpio/header_lines.h"
#include "admin/gpio/looper.h"
#include "admin/gpio/test_fixture.h"
#include "log_capture.h"

namespace quillet::quillet_admin {
namespace {

using gpio::LineValue;

// run() calls the looper body on the test's own thread, not a new one, so the whole run is over
// when it returns. That is why expect_reset can read the record without taking the lock. Mid-run
// changes come from on_sleep hooks, which act between two steps of the sweep.
class PinLooper : public GpioToolsTest {
 protected:
  // As the start route leaves the record.
  void run(bool stop_first = false) {
    {
      std::lock_guard lock(_looper_lock);
      _looper_state.active = true;
      _looper_state.started_at = clock::now();
      _looper_state.stop_requested = stop_first;
      _looper_state.completed = false;
    }
    _looper_thread();
  }
  static void request_stop() {
    std::lock_guard lock(_looper_lock);
    _looper_state.stop_requested = true;
  }
  std::vector<std::string> outputs() const {
    std::vector<std::string> out;
    for (const auto& op : gpio->operations())
      if (op.rfind("output ", 0) == 0) out.push_back(op);
    return out;
  }
  // The exact comparison works because 0.5 has an exact binary form and a 3 s phase is slept in
  // 0.25 s slices, so a hold is not counted as a rest.
  std::size_t rests() {
    const auto s = recorded_sleeps();
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), 0.5));
  }
  // The two times outlive the reset: started_at keeps its value and last_finished_at is filled in,
  // while the fields for the current line and phase go back to empty or zero.
  static void expect_reset(bool completed) {
    const auto& s = _looper_state;
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.current_line, std::nullopt);
    EXPECT_EQ(s.current_label, "");
    EXPECT_EQ(s.current_phase, "");
    EXPECT_EQ(s.phase_started_at, 0);
    EXPECT_EQ(s.phase_secs, 0);
    EXPECT_EQ(s.completed, completed);
    EXPECT_NE(s.last_finished_at, 0);
    EXPECT_NE(s.started_at, 0);
    EXPECT_FALSE(s.stop_requested);
  }
};

TEST_F(PinLooper, AFullSweepDrivesEveryLineHighThenLowWithTheCoinServiceStopped) {
  coin_active();
  testkit::LogCapture log;
  std::vector<std::string> phases_seen;
  // The hook takes _looper_lock, a plain mutex, so the looper must not hold it while it sleeps.
  on_sleep = [&](double secs) {
    std::lock_guard lock(_looper_lock);
    if (secs == 0.5) phases_seen.push_back(_looper_state.current_phase + std::to_string(_looper_state.phase_secs));
  };
  run();
  const auto out = outputs();
  // 15 lines with a HIGH and a LOW phase each make 30 claims. Line n of the list sits at 2n and 2n
  // + 1, so index 29 is the LOW phase of the fifteenth line, 21.
  ASSERT_EQ(out.size(), 30u);
  EXPECT_EQ(out[0], "output 0 quillet-admin-gpio-looper initial=1");
  EXPECT_EQ(out[1], "output 0 quillet-admin-gpio-looper initial=0");
  EXPECT_EQ(out[29], "output 21 quillet-admin-gpio-looper initial=0");
  EXPECT_EQ(rests(), 30u);
  EXPECT_EQ(phases_seen, std::vector<std::string>(30, "rest0"));
  // Twelve quarter-second slices per phase.
  const auto s = recorded_sleeps();
  EXPECT_EQ(std::count(s.begin(), s.end(), 0.25), 30 * 12);
  // Each phase opens and closes the chip for itself, all after the stop.
  EXPECT_EQ(systemctl_calls_at_open.size(), 30u);
  // Two systemctl calls, is-active and stop, had already been made when the chip was first opened,
  // so no line is claimed while quillet-coin may still hold it.
  EXPECT_EQ(systemctl_calls_at_open.front(), 2u);
  EXPECT_EQ(systemctl_verbs(),
            (std::vector<std::string>{"is-active quillet-coin", "stop quillet-coin", "start quillet-coin"}));
  expect_reset(true);
  EXPECT_TRUE(log.contains("INFO gpio looper: starting (15 pins to sweep)"));
  EXPECT_EQ(log.lines().back(), "INFO gpio looper: completed");
}

TEST_F(PinLooper, AStopDuringTheHighPhaseOfLineSevenEndsTheRunAtTheNextRow) {
  coin_active();
  testkit::LogCapture log;
  int slices_on_7 = 0;
  on_sleep = [&](double) {
    if (gpio->held(7) && ++slices_on_7 == 2) request_stop();
  };
  run();
  EXPECT_EQ(slices_on_7, 2);
  const auto out = outputs();
  EXPECT_EQ(out.back(), "output 7 quillet-admin-gpio-looper initial=1");
  EXPECT_FALSE(gpio->held(7));
  EXPECT_EQ(rests(), 10u);  // lines 0, 1, 2, 3 and 6, two each; none after line 7's HIGH
  EXPECT_TRUE(log.contains("INFO gpio looper: stop requested at PA8  (header pin 31)")) << log.text();
  EXPECT_EQ(log.lines().back(), "INFO gpio looper: stopped");
  EXPECT_EQ(systemctl_verbs().back(), "start quillet-coin");
  expect_reset(false);
}

TEST_F(PinLooper, AStopDuringTheLastRowStillCountsAsCompleted) {
  testkit::LogCapture log;
  on_sleep = [&](double) {
    if (gpio->held(21)) request_stop();
  };
  run();
  EXPECT_EQ(outputs().back(), "output 21 quillet-admin-gpio-looper initial=1");
  EXPECT_FALSE(log.contains("stop requested at"));
  EXPECT_EQ(log.lines().back(), "INFO gpio looper: completed");
  expect_reset(true);
}

TEST_F(PinLooper, AStopBeforeTheFirstRowDrivesNothing) {
  coin_active();
  testkit::LogCapture log;
  // The request is in place before the body starts. The hand-off does not look at it, so
  // quillet-coin is still stopped and started again around a sweep that never touches the chip.
  run(true);
  EXPECT_TRUE(gpio->operations().empty());
  EXPECT_TRUE(log.contains("INFO gpio looper: stop requested at PA0  (header pin 13, UART2_TX)"));
  EXPECT_EQ(systemctl_verbs(),
            (std::vector<std::string>{"is-active quillet-coin", "stop quillet-coin", "start quillet-coin"}));
  expect_reset(false);
}

TEST_F(PinLooper, FailingPhasesAreLoggedAndTheSweepGoesOn) {
  // The coin service kept its lines: their phases fail, the others run.
  coin_inactive();
  gpio->hold_elsewhere(11, "quillet-coin-slot");
  gpio->hold_elsewhere(12, "quillet-coin-pulse");
  testkit::LogCapture log;
  run();
  EXPECT_EQ(outputs().size(), 26u);
  EXPECT_EQ(rests(), 30u);
  EXPECT_TRUE(log.contains("WARNING gpio looper: PA11 HIGH failed: cannot claim line 11 of /dev/gpiochip0")) << log.text();
  EXPECT_TRUE(log.contains("WARNING gpio looper: PA12 LOW failed: cannot claim line 12 of /dev/gpiochip0"));
  EXPECT_EQ(systemctl_verbs(), std::vector<std::string>{"is-active quillet-coin"});
  expect_reset(true);

  // Without a chip every phase fails, and the run still completes.
  testkit::fake_reset();
  // This scripted chip lives at another path than the one the looper opens, so each of the 30
  // opens fails.
  gpio_backend().open_chip = gpio::MemoryGpio::create("/dev/gpiochip9")->opener();
  testkit::LogCapture missing;
  run();
  const auto lines = missing.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("WARNING gpio looper: PA") == 0; }),
            30);
  EXPECT_EQ(lines.back(), "INFO gpio looper: completed");
}

TEST_F(PinLooper, TheHardCapEndsARunThatOutlivedIt) {
  coin_active();
  std::int64_t now = 1'700'000'000;
  clock::set_now_source([&] { return now; });
  // Moving the clock 301 s ahead makes the run too old without any real waiting. The cap goes by
  // the clock, not by the time slept.
  on_sleep = [&](double) {
    if (gpio->held(3)) now = 1'700'000'000 + 301;
  };
  testkit::LogCapture log;
  run();
  // The source refers to a local variable, so it must be removed before the test returns.
  clock::set_now_source(nullptr);
  EXPECT_EQ(outputs().back(), "output 3 quillet-admin-gpio-looper initial=1");
  EXPECT_TRUE(log.contains("INFO gpio looper: stop requested at PA6  (header pin 7,  PWM1)")) << log.text();
  EXPECT_EQ(_looper_state.last_finished_at, 1'700'000'301);
  EXPECT_EQ(systemctl_verbs().back(), "start quillet-coin");
  expect_reset(false);
}

TEST_F(PinLooper, AnUnexpectedErrorEndsTheRunAndTheCoinServiceComesBack) {
  coin_active();
  on_sleep = [](double secs) {
    if (secs == 0.5) throw std::runtime_error("rest interrupted");
  };
  testkit::LogCapture log;
  run();
  EXPECT_EQ(outputs().size(), 1u);
  EXPECT_TRUE(log.contains("ERROR gpio looper: unexpected error: rest interrupted")) << log.text();
  EXPECT_EQ(log.lines().back(), "INFO gpio looper: stopped");
  EXPECT_EQ(systemctl_verbs(),
            (std::vector<std::string>{"is-active quillet-coin", "stop quillet-coin", "start quillet-coin"}));
  expect_reset(false);
}

TEST_F(PinLooper, DriveCutsItsHoldIntoQuarterSecondSlices) {
  // The stop test measures the run's age from started_at, so a direct call to _looper_drive needs
  // it set.
  _looper_state.started_at = clock::now();
  // The hold is split into equal slices, not into 0.25 s ones plus a remainder. 1.1 s gives four
  // slices of 0.275 s, and 0.1 s, shorter than one slice, is slept whole.
  const std::vector<std::pair<double, std::vector<double>>> cases = {
      {3, std::vector<double>(12, 0.25)}, {1.1, std::vector<double>(4, 1.1 / 4)}, {0.1, {0.1}}};
  for (const auto& [secs, slices] : cases) {
    sleeps.clear();
    _looper_drive(9, 1, secs);
    EXPECT_EQ(recorded_sleeps(), slices) << secs;
  }
  EXPECT_FALSE(gpio->held(9));
  EXPECT_EQ(gpio->operations().back(), "close");
  // A failure reaches the caller after the chip is closed again.
  gpio->hold_elsewhere(10, "other");
  EXPECT_THROW(_looper_drive(10, 0, 3), gpio::GpioError);
  EXPECT_EQ(gpio->operations().back(), "close");
}

}  // namespace
}  // namespace quillet::quillet_admin
