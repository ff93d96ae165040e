#pragma once

// The session service's frame: start-up, the pass schedule and the loop.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>

#include "session/config.h"

namespace quillet::quillet_session {

// Which interval steps a pass runs besides the ones it always runs.
struct Due {
  bool sample = false;
  bool rollup = false;
  bool bypass = false;
  bool gc = false;
  bool operator==(const Due&) const = default;
};

// Wall-clock schedule in whole seconds: a step is due on the first pass
// that begins at least its interval after the pass on which it last ran.
// The sample is due on the first pass; the roll-up, the bypass rewrite and
// the abuse clean-up one interval after start. Billing follows each
// voucher's own minute, on every pass.
class Schedule {
 public:
  explicit Schedule(std::int64_t start);
  // The steps due at loop_now, counted as run.
  Due next(std::int64_t loop_now);

 private:
  std::int64_t last_hist_at_ = 0;
  std::int64_t last_rollup_at_;
  std::int64_t last_bypass_at_;
  std::int64_t last_gc_at_;
};

// A time on clock::monotonic().
using Deadline = std::chrono::nanoseconds;

// Set once by a signal; a wait in progress ends at once.
class Shutdown {
 public:
  void set();
  bool is_set();
  // Waits until the monotonic clock reaches deadline or until set.
  void wait_until(Deadline deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// QUILLET_LOG_LEVEL (also WARN, FATAL and NOTSET), with the libraries'
// warnings as lines of the same log and their other lines dropped; throws
// std::invalid_argument when it names no level.
void setup_logging(std::ostream* out = nullptr);

// Brings dnsmasq to this release's file (at start, and at each pass while
// a restart is owed) and logs the restart with the flush that followed it.
void converge_dnsmasq();
// One pass's steps, in order, each failure contained. Returns when the
// first present voucher on its last paid minute runs out.
std::optional<Deadline> run_pass(const Due& due, const Timing& timing, std::int64_t loop_now);

// Waits out the pause after a pass. A voucher whose last paid minute runs
// out meanwhile (at last_minute_end) is ended when it does, not a pass
// later. The waits follow the monotonic clock: a wall clock stepped back
// never holds up a pass.
void pause_between_passes(Shutdown& shutdown, const Timing& timing, std::optional<Deadline> last_minute_end);

// Start-up, then passes until SIGTERM or SIGINT; returns the exit status.
int main_();

}  // namespace quillet::quillet_session
