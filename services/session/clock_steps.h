#pragma once

// The stored times of running codes are wall-clock, but a board without a
// real-time clock corrects its time after boot, either way. Between two
// passes the monotonic clock tells how long really passed; a wall clock
// that moved by more than that stepped, and the running codes' times are
// moved with it, so that a step neither bills nor gives away time.

#include <chrono>
#include <cstdint>
#include <optional>

namespace quillet::quillet_session {

// A step smaller than this is left alone: timers and rounding differ by
// that much between two readings.
inline constexpr std::int64_t CLOCK_STEP_MIN_MS = 2000;

class ClockSteps {
 public:
  // Reads both clocks; when the wall clock stepped since the last call,
  // moves the running vouchers' and grants' stored times by the step. The
  // times a change wrote after the step are already in the new time and
  // stay: forward, only times no later than the last call's wall time plus
  // the time really passed move; back, only times after now. Failures are
  // logged; the next call tries again.
  void follow();

 private:
  std::optional<std::int64_t> last_wall_ms_;
  std::chrono::nanoseconds last_mono_{};
};

// Moves by step_ms the running codes' stored times that lie from from_ms
// to until_ms, in one write transaction; throws on a database failure.
void shift_running_times(std::int64_t step_ms, std::int64_t from_ms, std::int64_t until_ms);

}  // namespace quillet::quillet_session
