/*
 * Drives each header line high and then low in turn, with a rest after each phase, while
 * quillet-coin is stopped. The thread function takes the lines over, sweeps the table and hands
 * them back, and publishes its progress through the shared looper state. A stop is a request that
 * the sweep polls between phases and within them, so a run ends at the next check and not at once.
 */
#include "admin/gpio/looper.h"

#include <algorithm>
#include <chrono>

#include "admin/gpio/header_lines.h"
#include "admin/gpio/tool_state.h"
#include "platform/clock.h"
#include "platform/logging.h"

namespace quillet::quillet_admin {
namespace {

const HandOffTexts LOOPER_TEXTS = {"gpio looper: stop quillet-coin failed: ",
                                   "gpio looper: failed to restart quillet-coin: "};

struct Phase {
  int value;
  const char* name;
  double secs;
};
const Phase PHASES[] = {{1, "HIGH", GPIO_LOOPER_HIGH_SECS}, {0, "LOW", GPIO_LOOPER_LOW_SECS}};

// Sweeps the table; true when it ran past the last row without a row-start
// stop.
bool sweep() {
  for (const auto& [line, label] : GPIO_PA_HEADER_OPTIONS) {
    if (_looper_should_stop()) {
      logging::info("gpio looper: stop requested at {}", label);
      return false;
    }
    for (const Phase& phase : PHASES) {
      // Leaves only this line's phases. The check at the top of the next row then ends the sweep,
      // and logs that row's label.
      if (_looper_should_stop()) break;
      _looper_set_phase(line, label, phase.name, phase.secs);
      try {
        _looper_drive(line, phase.value, phase.secs);
      } catch (const std::exception& e) {
        // A line that cannot be driven is logged and passed over, so one bad line does not end the
        // sweep.
        logging::warning("gpio looper: PA{} {} failed: {}", line, phase.name, e.what());
      }
      if (_looper_should_stop()) break;
      _looper_set_phase(line, label, "rest", GPIO_LOOPER_REST_SECS);
      gpio_backend().sleep(std::chrono::duration<double>(GPIO_LOOPER_REST_SECS));
    }
  }
  return true;
}

}  // namespace

void _looper_drive(int line_int, int value_int, double duration_secs) {
  hold_output_line(line_int, "quillet-admin-gpio-looper", value_int, [duration_secs] {
    // Slices last about a quarter second so that a stop is noticed soon. 0.6 seconds become 2
    // slices of 0.3, and anything under 0.25 is still one slice.
    const int slices = std::max(1, static_cast<int>(duration_secs / 0.25));
    const std::chrono::duration<double> slice(duration_secs / slices);
    for (int i = 0; i < slices && !_looper_should_stop(); ++i) gpio_backend().sleep(slice);
  });
}

void _looper_thread() {
  logging::info("gpio looper: starting ({} pins to sweep)", GPIO_PA_HEADER_OPTIONS.size());
  const bool coin_was_active = coin_hand_off(LOOPER_TEXTS);
  bool completed = false;
  try {
    completed = sweep();
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("gpio looper: unexpected error: {}", e.what()), e);
  }
  // Stands after the catch so that quillet-coin is handed back even when the sweep threw.
  coin_hand_back(coin_was_active, LOOPER_TEXTS);
  const std::int64_t now = clock::now();
  {
    std::lock_guard lock(_looper_lock);
    // The run counts as active until the hand-back is over. All fields change under one lock, so a
    // reader holding it never sees a half-ended run.
    _looper_state.active = false;
    _looper_state.current_line.reset();
    _looper_state.current_label.clear();
    _looper_state.current_phase.clear();
    _looper_state.phase_started_at = 0;
    _looper_state.phase_secs = 0;
    _looper_state.completed = completed;
    _looper_state.last_finished_at = now;
    _looper_state.stop_requested = false;
  }
  logging::info("gpio looper: {}", completed ? "completed" : "stopped");
}

}  // namespace quillet::quillet_admin
