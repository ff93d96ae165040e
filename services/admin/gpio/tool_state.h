#pragma once

// What the three GPIO tools share: their run records, the rule that at most
// one of them runs, the stop tests of the background tools, and handing the
// lines over from the coin service and back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gpio/gpio_chip.h"

namespace quillet::quillet_admin {

inline constexpr const char* GPIO_CHIP_PATH = "/dev/gpiochip0";
inline constexpr std::int64_t GPIO_LOOPER_HARD_CAP_SECS = 300;
inline constexpr std::int64_t PULSE_FINDER_HARD_CAP_SECS = 300;
// A noisy line must not grow the event list without bound: past this many
// entries a run only counts its edges.
inline constexpr std::size_t PULSE_FINDER_MAX_EVENTS = 1000;

// How the tools reach the hardware and wait: libgpiod and real sleeps in
// the service, a scripted chip and recorded sleeps in tests.
struct GpioBackend {
  gpio::ChipOpener open_chip;
  std::function<void(std::chrono::duration<double>)> sleep;
};
GpioBackend& gpio_backend();

// Opens the chip, claims line as an output driven to value (1 high, else
// low) under consumer, runs hold, then releases the line and closes the
// chip, also after a failure. The last failure is rethrown.
void hold_output_line(int line, const std::string& consumer, int value, const std::function<void()>& hold);

struct TesterState {
  bool active = false;
  std::int64_t started_at = 0;
};

struct LooperState {
  bool active = false;
  std::optional<int> current_line;
  std::string current_label;
  std::string current_phase;
  std::int64_t phase_started_at = 0;
  std::int64_t phase_secs = 0;
  std::int64_t started_at = 0;
  bool stop_requested = false;
  bool completed = false;
  std::int64_t last_finished_at = 0;
};

struct EdgeRecord {
  int line;
  std::string label;
  std::int64_t ts_unix;
};
struct SkippedLine {
  int line;
  std::string label;
  std::string error;
};
struct WatchedLine {
  int line;
  std::string label;
};

struct PulseFinderState {
  bool active = false;
  std::int64_t started_at = 0;
  bool stop_requested = false;
  std::vector<EdgeRecord> events;
  // Edges seen after events reached PULSE_FINDER_MAX_EVENTS.
  std::int64_t events_dropped = 0;
  std::vector<SkippedLine> skipped;
  std::vector<WatchedLine> watched;
  std::int64_t last_finished_at = 0;
};

// Each record is read and written only under its own mutex; no operation
// holds two of them.
extern std::mutex _tester_lock;
extern TesterState _tester_state;
extern std::mutex _looper_lock;
extern LooperState _looper_state;
extern std::mutex _pulse_finder_lock;
extern PulseFinderState _pulse_finder_state;

// "tester", "looper" or "finder" for the active tool (in that order of
// precedence), none when all are idle.
std::optional<std::string> _gpio_tool_busy();

// The records as the state routes answer them, with the derived times.
nlohmann::ordered_json _looper_snapshot();
nlohmann::ordered_json _pulse_finder_snapshot();

// True once a stop was asked for or the run has lasted longer than its cap
// since started_at (a started_at of 0 counts as long over).
bool _looper_should_stop();
bool _pulse_finder_should_stop();

// The looper's current line and phase; phase_secs rounded half to even.
void _looper_set_phase(int line, const std::string& label, const std::string& phase, double phase_secs);

// Each tool's log lines for the hand-off, each followed by the error.
struct HandOffTexts {
  const char* stop_failed;     // warning
  const char* restart_failed;  // error
};

// Present from the moment a tool stops quillet-coin until it has started
// it again: an admin killed in between leaves it for the next start.
inline constexpr const char* COIN_HANDED_OFF_MARKER = "/run/quillet/gpio-coin-handed-off";

// First half: whether quillet-coin was active, stopping it when it was.
// A probe that fails or times out counts as inactive, silently.
bool coin_hand_off(const HandOffTexts& texts);
// Second half: starts quillet-coin again when it was active. The marker
// goes once systemctl ran to its end, and stays for the next start when
// it could not.
void coin_hand_back(bool coin_was_active, const HandOffTexts& texts);
// At start-up: gives quillet-coin back when an earlier admin ended while a
// tool held it stopped.
void coin_hand_back_left_over();

}  // namespace quillet::quillet_admin
