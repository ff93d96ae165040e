/*
 * Holds what the GPIO tools share: a record and a lock for each tool, the way to the chip, and the
 * hand-off of quillet-coin. A run writes its record under its lock, and the snapshots copy it
 * under the same lock to build the JSON for the page. The stop checks read the same records to
 * tell a run when to end. Around a run, coin_hand_off stops the service and leaves a marker file,
 * and coin_hand_back starts it again and removes the marker. A marker that is still there later
 * makes coin_hand_back_left_over start the service.
 */
#include "admin/gpio/tool_state.h"

#include <cmath>
#include <filesystem>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::quillet_admin {

namespace fs = std::filesystem;

// Each lock guards the record declared after it. The functions here take one lock at a time and
// hold it briefly.
std::mutex _tester_lock;
TesterState _tester_state;
std::mutex _looper_lock;
LooperState _looper_state;
std::mutex _pulse_finder_lock;
PulseFinderState _pulse_finder_state;

// Returns a reference to the one backend, so the tests can swap its functions for a scripted chip
// and recorded sleeps.
GpioBackend& gpio_backend() {
  static GpioBackend backend{gpio::open_gpiod_chip,
                             [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); }};
  return backend;
}

// Claims the line, runs hold, then releases the line and closes the chip whatever failed before.
// An exception is put aside until the cleanup is done and then thrown on to the caller.
void hold_output_line(int line, const std::string& consumer, int value, const std::function<void()>& hold) {
  std::exception_ptr failure;
  // Overwrites what was kept before: if hold and then release throw, the caller gets the release's
  // exception.
  const auto keep = [&failure] { failure = std::current_exception(); };
  std::unique_ptr<gpio::GpioChip> chip;
  std::unique_ptr<gpio::LineRequest> request;
  try {
    chip = gpio_backend().open_chip(GPIO_CHIP_PATH);
    request = chip->request_output(line, consumer,
                                   value == 1 ? gpio::LineValue::Active : gpio::LineValue::Inactive);
    hold();
  } catch (...) {
    keep();
  }
  // Null when opening the chip or claiming the line threw. The line goes first, while its chip is
  // still open.
  if (request) {
    try {
      request->release();
    } catch (...) {
      keep();
    }
  }
  if (chip) {
    try {
      chip->close();
    } catch (...) {
      keep();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Returns the name that the callers append to "gpio_busy_" to get their error key. The caller must
// not hold any of the three locks, as each is taken here and a std::mutex cannot be locked twice
// by one thread.
std::optional<std::string> _gpio_tool_busy() {
  {
    std::lock_guard lock(_tester_lock);
    if (_tester_state.active) return "tester";
  }
  {
    std::lock_guard lock(_looper_lock);
    if (_looper_state.active) return "looper";
  }
  std::lock_guard lock(_pulse_finder_lock);
  if (_pulse_finder_state.active) return "finder";
  return std::nullopt;
}

namespace {

// A start of 0 stands for not started and gives 0 instead of the whole clock value. With now 1000
// and start 990 the result is 10.
std::int64_t since(std::int64_t now, std::int64_t start) { return start != 0 ? now - start : 0; }

// Starting from array() makes an empty list come out as [] and not as null.
nlohmann::ordered_json events_json(const std::vector<EdgeRecord>& events) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : events) out.push_back({{"line", e.line}, {"label", e.label}, {"ts_unix", e.ts_unix}});
  return out;
}

nlohmann::ordered_json skipped_json(const std::vector<SkippedLine>& skipped) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : skipped) out.push_back({{"line", s.line}, {"label", s.label}, {"error", s.error}});
  return out;
}

nlohmann::ordered_json watched_json(const std::vector<WatchedLine>& watched) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& w : watched) out.push_back({{"line", w.line}, {"label", w.label}});
  return out;
}

// The flag and the start time come in by reference so that they are read under the lock; passed by
// value, they would be read before it is taken. A run may use up its cap exactly: with a cap of
// 100, 100 s elapsed goes on and 101 stops.
bool should_stop(std::mutex& lock, const bool& stop_requested, const std::int64_t& started_at, std::int64_t cap) {
  std::int64_t start;
  {
    std::lock_guard guard(lock);
    if (stop_requested) return true;
    start = started_at;
  }
  return clock::now() - start > cap;
}

}  // namespace

// Copies the record under the lock and builds the JSON from the copy, so a run is held up only for
// the copy. One reading of the clock serves all the elapsed times, which therefore agree with
// "now".
nlohmann::ordered_json _looper_snapshot() {
  LooperState s;
  {
    std::lock_guard lock(_looper_lock);
    s = _looper_state;
  }
  const std::int64_t now = clock::now();
  const std::int64_t elapsed_phase = since(now, s.phase_started_at);
  nlohmann::ordered_json out;
  out["active"] = s.active;
  out["current_line"] = s.current_line ? nlohmann::ordered_json(*s.current_line) : nlohmann::ordered_json(nullptr);
  out["current_label"] = s.current_label;
  out["current_phase"] = s.current_phase;
  out["phase_started_at"] = s.phase_started_at;
  out["phase_secs"] = s.phase_secs;
  out["started_at"] = s.started_at;
  out["stop_requested"] = s.stop_requested;
  out["completed"] = s.completed;
  out["last_finished_at"] = s.last_finished_at;
  out["now"] = now;
  out["elapsed_total"] = since(now, s.started_at);
  out["elapsed_phase"] = elapsed_phase;
  // A phase that overruns reports 0 and not a negative rest: 3 s planned and 5 s elapsed would
  // otherwise give -2.
  out["phase_remaining"] = std::max<std::int64_t>(s.phase_secs - elapsed_phase, 0);
  return out;
}

nlohmann::ordered_json _pulse_finder_snapshot() {
  PulseFinderState s;
  {
    std::lock_guard lock(_pulse_finder_lock);
    s = _pulse_finder_state;
  }
  const std::int64_t now = clock::now();
  nlohmann::ordered_json out;
  out["active"] = s.active;
  out["started_at"] = s.started_at;
  out["stop_requested"] = s.stop_requested;
  out["events"] = events_json(s.events);
  out["events_dropped"] = s.events_dropped;
  out["skipped"] = skipped_json(s.skipped);
  out["watched"] = watched_json(s.watched);
  out["last_finished_at"] = s.last_finished_at;
  out["now"] = now;
  out["elapsed_total"] = since(now, s.started_at);
  return out;
}

bool _looper_should_stop() {
  return should_stop(_looper_lock, _looper_state.stop_requested, _looper_state.started_at, GPIO_LOOPER_HARD_CAP_SECS);
}

bool _pulse_finder_should_stop() {
  return should_stop(_pulse_finder_lock, _pulse_finder_state.stop_requested, _pulse_finder_state.started_at,
                     PULSE_FINDER_HARD_CAP_SECS);
}

void _looper_set_phase(int line, const std::string& label, const std::string& phase, double phase_secs) {
  // std::nearbyint rounds half to even in the default rounding mode: the
  // 0.5 s rest records 0.
  const auto secs = static_cast<std::int64_t>(std::nearbyint(phase_secs));
  // The clock is read before the lock is taken. The five fields are then set under one lock, so a
  // snapshot cannot pair a new line with the old phase.
  const std::int64_t now = clock::now();
  std::lock_guard lock(_looper_lock);
  _looper_state.current_line = line;
  _looper_state.current_label = label;
  _looper_state.current_phase = phase;
  _looper_state.phase_started_at = now;
  _looper_state.phase_secs = secs;
}

namespace {

const std::string COIN_UNIT = "quillet-coin";

// The time-out keeps a hanging systemctl from holding up the tool for good; ran then tells whether
// the command came to its end.
command::Result systemctl(const std::string& verb, std::chrono::seconds timeout) {
  return command::run({"systemctl", verb, COIN_UNIT}, timeout);
}

// Did the command run to its end? Its exit status is not looked at.
bool ran(const command::Result& r) { return r.outcome == command::Outcome::Exited; }

// Written before the stop, so that no moment leaves the service stopped
// without it. A marker that cannot be written does not hold the tool up.
void mark_handed_off() {
  // The file is empty because only its existence counts. Failures are logged and go no further.
  try {
    fs::create_directories(fs::path(COIN_HANDED_OFF_MARKER).parent_path());
    atomic_file::write(COIN_HANDED_OFF_MARKER, "");
  } catch (const std::exception& e) {
    logging::warning("gpio tools: cannot write {}: {}", COIN_HANDED_OFF_MARKER, e.what());
  }
}

}  // namespace

// Only the exact answer "active" counts once stripped, so a service reported as "activating" or a
// probe that timed out leaves it alone. The caller must pass the result on to coin_hand_back.
bool coin_hand_off(const HandOffTexts& texts) {
  const auto probe = systemctl("is-active", std::chrono::seconds(3));
  const bool coin_was_active = ran(probe) && text::strip(probe.out) == "active";
  if (coin_was_active) {
    mark_handed_off();
    const auto stop = systemctl("stop", std::chrono::seconds(5));
    // A stop that did not run to its end is only logged. The result stays true, so the service is
    // started again afterwards in any case.
    if (!ran(stop)) logging::warning("{}{}", texts.stop_failed, stop.error);
  }
  return coin_was_active;
}

// Does nothing for a service that was not active before. If the start command does not run to its
// end, the marker stays, and coin_hand_back_left_over can try again.
void coin_hand_back(bool coin_was_active, const HandOffTexts& texts) {
  if (!coin_was_active) return;
  const auto start = systemctl("start", std::chrono::seconds(10));
  if (!ran(start)) {
    logging::error("{}{}", texts.restart_failed, start.error);
    return;
  }
  std::error_code ec;
  // With an error code this remove does not throw, so a marker that was never written does no harm
  // here.
  fs::remove(COIN_HANDED_OFF_MARKER, ec);
}

void coin_hand_back_left_over() {
  std::error_code ec;
  if (!fs::exists(COIN_HANDED_OFF_MARKER, ec)) return;
  logging::warning("gpio tools: quillet-coin was left stopped by a tool run of an earlier admin; starting it again");
  // The marker shows that the service was active, hence true. The first text stays empty because
  // coin_hand_back uses only the second.
  coin_hand_back(true, {"", "gpio tools: restart quillet-coin failed: "});
}

}  // namespace quillet::quillet_admin
