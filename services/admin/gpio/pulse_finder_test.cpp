// The pulse finder on the scripted chip: the bulk claim and its per-line
// fallback, edges recorded with their labels, the bounded event list, the
// ways a run ends and the coin hand-off around it.
#include <atomic>
#include <thread>

#include "admin/gpio/header_lines.h"
#include "admin/gpio/pulse_finder.h"
#include "admin/gpio/test_fixture.h"
#include "log_capture.h"

namespace quillet::quillet_admin {
namespace {

using namespace std::chrono_literals;

// Here the body runs on a real second thread. While it runs, tests look at the record through the
// locked snapshot; they read the fields directly only after the join.
class PulseFinder : public GpioToolsTest {
 protected:
  // A failed ASSERT can leave a test with the worker still running, and destroying a joinable
  // std::thread ends the whole program. After finish() or a join there is nothing left to do here.
  void TearDown() override {
    if (worker.joinable()) {
      request_stop();
      worker.join();
    }
  }
  // As the start route leaves the record, then the thread.
  void start(bool stop_first = false) {
    {
      std::lock_guard lock(_pulse_finder_lock);
      _pulse_finder_state.active = true;
      _pulse_finder_state.started_at = clock::now();
      _pulse_finder_state.stop_requested = stop_first;
    }
    // Created after the record is filled in, so the body cannot see a half-prepared record or miss
    // a stop_first request.
    worker = std::thread(_pulse_finder_thread);
  }
  static void request_stop() {
    std::lock_guard lock(_pulse_finder_lock);
    _pulse_finder_state.stop_requested = true;
  }
  void finish() {
    request_stop();
    worker.join();
  }
  // Polls the snapshot until ready says yes (5 s at most).
  template <class Ready>
  nlohmann::ordered_json wait_for(Ready ready) {
    for (int i = 0; i < 500; ++i) {
      auto s = _pulse_finder_snapshot();
      if (ready(s)) return s;
      std::this_thread::sleep_for(10ms);
    }
    // A time-out marks the test failed but does not end it: the caller goes on with the latest
    // snapshot.
    ADD_FAILURE() << "timed out: " << _pulse_finder_snapshot().dump();
    return _pulse_finder_snapshot();
  }
  // The worker publishes both lists under one lock once claiming is over, so either one being
  // non-empty means that claiming has finished.
  static bool listening(const nlohmann::ordered_json& s) { return !s["watched"].empty() || !s["skipped"].empty(); }
  static void expect_ended() {
    const auto& s = _pulse_finder_state;
    EXPECT_FALSE(s.active);
    EXPECT_FALSE(s.stop_requested);
    EXPECT_NE(s.last_finished_at, 0);
  }
  std::vector<std::string> claims() const {
    std::vector<std::string> out;
    for (const auto& op : gpio->operations())
      if (op.rfind("input ", 0) == 0) out.push_back(op);
    return out;
  }

  std::thread worker;
};

TEST_F(PulseFinder, ListensOnEveryHeaderLineAndRecordsFallingEdges) {
  coin_active();
  testkit::LogCapture log;
  start();
  auto s = wait_for(listening);
  EXPECT_EQ(s["watched"].size(), 15u);
  EXPECT_EQ(s["watched"][10].dump(), R"j({"line":12,"label":"PA12 (header pin 3,  I2C0_SDA)"})j");
  EXPECT_TRUE(s["skipped"].empty());
  // One entry means the chip is opened once for the whole run, unlike the looper's open for each
  // phase. The 2 shows that is-active and stop came first.
  EXPECT_EQ(systemctl_calls_at_open, std::vector<std::size_t>{2});
  const auto claimed = claims();
  ASSERT_EQ(claimed.size(), 15u);
  EXPECT_EQ(claimed[0], "input 0 quillet-pulse-finder pull-up falling");

  // Injected only once the lines are claimed. Three of the four edges are falling, and the count
  // is read again after the join, so a recorded rising edge would show up as a fourth event.
  gpio->inject_edge(12, 1, true);
  gpio->inject_edge(12, 2, false);  // rising: nothing
  gpio->inject_edge(12, 3, true);
  gpio->inject_edge(20, 4, true);
  s = wait_for([](const auto& snap) { return snap["events"].size() >= 3; });
  finish();
  s = _pulse_finder_snapshot();
  ASSERT_EQ(s["events"].size(), 3u);
  EXPECT_EQ(s["events"][0]["line"], 12);
  EXPECT_EQ(s["events"][0]["label"], "PA12 (header pin 3,  I2C0_SDA)");
  // The clock counts whole seconds and may tick between the edge and this check, hence the
  // tolerance of 2.
  EXPECT_NEAR(s["events"][0]["ts_unix"].get<double>(), static_cast<double>(clock::now()), 2);
  EXPECT_EQ(s["events"][1]["line"], 12);
  EXPECT_EQ(s["events"][2]["label"], "PA20 (header pin 37)");

  for (const auto& [line, label] : GPIO_PA_HEADER_OPTIONS) EXPECT_FALSE(gpio->held(line)) << line;
  EXPECT_EQ(gpio->operations().back(), "close");
  EXPECT_EQ(systemctl_verbs(),
            (std::vector<std::string>{"is-active quillet-coin", "stop quillet-coin", "start quillet-coin"}));
  expect_ended();
  EXPECT_TRUE(log.contains("INFO pulse finder: starting"));
  EXPECT_TRUE(log.contains("INFO pulse finder: listening on 15 line(s) (0 skipped)"));
  EXPECT_TRUE(log.contains("INFO pulse finder: edge on PA12 (PA12 (header pin 3,  I2C0_SDA))")) << log.text();
  EXPECT_EQ(log.lines().back(), "INFO pulse finder: done (3 events captured)");
}

TEST_F(PulseFinder, ALineHeldElsewhereFallsBackToOneClaimPerLine) {
  // One busy line is enough to make the bulk claim fail; the fallback then gets the other 14.
  gpio->hold_elsewhere(12, "quillet-coin-pulse");
  testkit::LogCapture log;
  start();
  const auto s = wait_for(listening);
  EXPECT_EQ(s["watched"].size(), 14u);
  EXPECT_EQ(s["skipped"].dump(),
            R"j([{"line":12,"label":"PA12 (header pin 3,  I2C0_SDA)","error":"cannot claim line 12 of /dev/gpiochip0: Device or resource busy"}])j");
  EXPECT_EQ(gpio->consumer(11), "quillet-pulse-finder-11");
  // With 14 separate claims a quiet pass can take up to 14 x 250 ms = 3.5 s, which still fits in
  // the 5 s of wait_for.
  gpio->inject_edge(11, 1, true);
  wait_for([](const auto& snap) { return !snap["events"].empty(); });
  finish();
  EXPECT_TRUE(log.contains("WARNING pulse finder: bulk request failed (cannot claim line 12 of /dev/gpiochip0: "
                           "Device or resource busy); falling back to per-line"))
      << log.text();
  EXPECT_TRUE(log.contains("INFO pulse finder: listening on 14 line(s) (1 skipped)"));
  EXPECT_TRUE(gpio->held(12));  // still the other holder's
  EXPECT_FALSE(gpio->held(11));
  expect_ended();
}

TEST_F(PulseFinder, WithNoLineHeldItPausesBetweenStopTests) {
  for (const auto& [line, label] : GPIO_PA_HEADER_OPTIONS) gpio->hold_elsewhere(line, "other");
  // The third sleep is already recorded when the hook asks for the stop. The loop tests for a stop
  // before pausing again, so exactly three pauses of 0.25 s remain.
  on_sleep = [&](double) {
    if (recorded_sleeps().size() == 3) request_stop();
  };
  testkit::LogCapture log;
  start();
  worker.join();
  EXPECT_EQ(recorded_sleeps(), std::vector<double>(3, 0.25));
  EXPECT_EQ(_pulse_finder_state.watched.size(), 0u);
  EXPECT_EQ(_pulse_finder_state.skipped.size(), 15u);
  EXPECT_TRUE(log.contains("INFO pulse finder: listening on 0 line(s) (15 skipped)"));
  expect_ended();
}

TEST_F(PulseFinder, AMissingChipIsFatalAndTheCoinServiceComesBack) {
  coin_active();
  // The scripted chip has another path than the one the finder opens, so the open throws before
  // any line is claimed.
  gpio_backend().open_chip = gpio::MemoryGpio::create("/dev/gpiochip9")->opener();
  testkit::LogCapture log;
  start();
  worker.join();
  EXPECT_TRUE(log.contains("ERROR pulse finder: fatal error: cannot open GPIO chip /dev/gpiochip0")) << log.text();
  EXPECT_EQ(log.lines().back(), "INFO pulse finder: done (0 events captured)");
  EXPECT_EQ(systemctl_verbs().back(), "start quillet-coin");
  expect_ended();
}

TEST_F(PulseFinder, AStopDuringTheHandOffStillClaimsAndReleasesTheLines) {
  coin_active();
  start(true);
  worker.join();
  // The stop flag is first looked at in the listening loop, after claiming, so all 15 claims are
  // made and must be released again.
  EXPECT_EQ(claims().size(), 15u);
  for (const auto& [line, label] : GPIO_PA_HEADER_OPTIONS) EXPECT_FALSE(gpio->held(line)) << line;
  EXPECT_EQ(systemctl_verbs().back(), "start quillet-coin");
  expect_ended();
}

TEST_F(PulseFinder, TheEventListStopsGrowingAtItsBoundAndCountsTheRest) {
  {
    std::lock_guard lock(_pulse_finder_lock);
    // One place is left in the list. start() does not empty it as the start route does, so of the
    // three edges the first fills the list and the other two only raise events_dropped.
    _pulse_finder_state.events.assign(PULSE_FINDER_MAX_EVENTS - 1, EdgeRecord{0, "x", 1});
  }
  start();
  wait_for(listening);
  for (int i = 0; i < 3; ++i) gpio->inject_edge(19, i, true);
  const auto s = wait_for([](const auto& snap) { return snap["events_dropped"] == 2; });
  finish();
  EXPECT_EQ(s["events"].size(), PULSE_FINDER_MAX_EVENTS);
  EXPECT_EQ(s["events"].back()["line"], 19);
}

TEST_F(PulseFinder, TheHardCapEndsTheRun) {
  // Atomic because the worker reads the time while the test moves it on.
  std::atomic<std::int64_t> now = 1'700'000'000;
  clock::set_now_source([&] { return now.load(); });
  start();
  wait_for(listening);
  // started_at came from the same source, so the run is now 301 s old. No stop is requested: the
  // join returns only because the cap ends the run.
  now += 301;
  worker.join();
  // Must follow the join, since the worker reads the clock up to its last step.
  clock::set_now_source(nullptr);
  EXPECT_EQ(_pulse_finder_state.last_finished_at, 1'700'000'301);
  expect_ended();
}

}  // namespace
}  // namespace quillet::quillet_admin
