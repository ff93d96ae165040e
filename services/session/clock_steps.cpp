/*
 * Moves the stored times of active vouchers and grants along when the wall clock is corrected.
 * follow() compares how far the wall and monotonic clocks advanced since its last call, and
 * shift_running_times adds the difference to the rows inside a window chosen by its sign. The
 * first call only takes the readings that the next one measures from.
 */
#include "session/clock_steps.h"

#include <cstdint>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"

namespace quillet::quillet_session {

void shift_running_times(std::int64_t step_ms, std::int64_t from_ms, std::int64_t until_ms) {
  auto conn = db::open_db(false);
  conn->executescript("BEGIN IMMEDIATE");
  // One time, the first that is not NULL, decides for the whole row, so its three columns move
  // together or not at all; a NULL column stays NULL.
  conn->execute(
      "UPDATE vouchers SET minute_began_ms = minute_began_ms + ?, last_seen_at = last_seen_at + ?, "
      "present_at_ms = present_at_ms + ? "
      "WHERE status='active' AND COALESCE(present_at_ms, minute_began_ms, last_seen_at * 1000) BETWEEN ? AND ?",
      {step_ms, step_ms / 1000, step_ms, from_ms, until_ms});
  conn->execute(
      "UPDATE client_grants SET last_seen_at = last_seen_at + ? "
      "WHERE status='active' AND last_seen_at * 1000 BETWEEN ? AND ?",
      {step_ms / 1000, from_ms, until_ms});
  conn->commit();
}

void ClockSteps::follow() {
  const std::int64_t wall_ms = clock::now_ms();
  const auto mono = clock::monotonic();
  const auto last_wall = last_wall_ms_;
  const auto last_mono = last_mono_;
  last_wall_ms_ = wall_ms;
  last_mono_ = mono;
  if (!last_wall) return;
  const std::int64_t passed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(mono - last_mono).count();
  // If the wall clock gained 3610000 ms while 10000 ms passed, the step is 3600000 ms.
  const std::int64_t step_ms = (wall_ms - *last_wall) - passed_ms;
  if (std::llabs(step_ms) < CLOCK_STEP_MIN_MS) return;
  // Forward, the old times are those up to the last pass plus what really
  // passed; back, those after now (the new ones all lie before now).
  constexpr std::int64_t LONG_AGO = INT64_MIN / 2, FAR_AHEAD = INT64_MAX / 2;
  const std::int64_t from_ms = step_ms > 0 ? LONG_AGO : wall_ms + 1;
  const std::int64_t until_ms = step_ms > 0 ? *last_wall + passed_ms : FAR_AHEAD;
  try {
    shift_running_times(step_ms, from_ms, until_ms);
    logging::info("wall clock stepped by {} ms; running codes' times moved with it", step_ms);
  } catch (const std::exception& e) {
    logging::warning("wall clock stepped by {} ms; running codes' times not moved: {}", step_ms, e.what());
    // With the old readings back, the next call measures across the same step again.
    last_wall_ms_ = last_wall;
    last_mono_ = last_mono;
  }
}

}  // namespace quillet::quillet_session
