/*
 * Runs the session service from start-up to stop. main_ prepares the tables and firewall rules,
 * reads the timing once, then alternates run_pass and pause_between_passes until a signal sets
 * Shutdown. Schedule picks the interval steps by the wall clock, while waits run on the monotonic
 * clock. Billing reports when a last paid minute ends, and the pause uses that to bill again
 * before the next pass.
 */
#include "session/service.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "abuse/abuse.h"
#include "cash_pickups/cash_pickups.h"
#include "client_grants/client_grants.h"
#include "device_census/device_census.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fw_rules/fw_rules.h"
#include "lan_revert/lan_revert.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/signal_watch.h"
#include "remote_units/remote_units.h"
#include "session/client_probe.h"
#include "session/conntrack.h"
#include "session/grant_pass.h"
#include "session/teardown.h"
#include "session/traffic_sampling.h"
#include "session/vendo_bypass.h"
#include "session/voucher_pass.h"
#include "state_db/state_db.h"
#include "traffic_samples/traffic_samples.h"

namespace quillet::quillet_session {

namespace {

// Contains a std::exception at one step: the rest of that step is skipped, the error is logged
// with its trace, and the caller goes on with the next step.
void guarded(const char* failure, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    logging::error_with_trace(failure, e);
  }
}

// A table whose init throws costs a warning, not the start.
void init_table(const char* failure, void (*init)()) {
  try {
    init();
  } catch (const std::exception& e) {
    logging::warning("{}: {}", failure, e.what());
  }
}

// The monotonic time seconds from now; any length of wait fits.
Deadline after_seconds(std::int64_t seconds) {
  // A 64-bit count of nanoseconds overflows after about 292 years, so the wait is cut to ten years
  // before it is added to the clock. A negative number of seconds becomes no wait.
  constexpr std::int64_t LONGEST_S = 10LL * 365 * 86400;
  return clock::monotonic() + std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, LONGEST_S));
}

// Bills, then turns the end that tick reports on the span clock into a monotonic deadline. With
// span_ms at 100000 and an end at 112000, the deadline is 12 s after mono; an end already past
// gives mono itself. Empty when tick threw or reported no end.
std::optional<Deadline> billing_tick(const Timing& timing) {
  // The stored times are on the span clock; the wait for the last minute's
  // end is measured from here on the monotonic clock.
  const Deadline mono = clock::monotonic();
  // Read before the tick, next to mono, so that the time billing takes counts towards the wait
  // instead of lengthening it.
  const std::int64_t span_ms = clock::span_ms();
  std::optional<std::int64_t> last_minute_end;
  // Every pass bills the vouchers whose running minute has been served.
  guarded("tick failure (continuing)", [&] { last_minute_end = tick(true, timing.tick_interval_s); });
  if (!last_minute_end) return std::nullopt;
  constexpr std::int64_t DAY_MS = 86400 * 1000;
  return mono + std::chrono::milliseconds(std::clamp<std::int64_t>(*last_minute_end - span_ms, 0, DAY_MS));
}

}  // namespace

// last_hist_at_ keeps its 0, which makes the first pass sample at once; the other three count from
// start.
Schedule::Schedule(std::int64_t start) : last_rollup_at_(start), last_bypass_at_(start), last_gc_at_(start) {}

// Steps are marked as run before the pass carries them out, so one that fails waits a full
// interval for its next turn.
Due Schedule::next(std::int64_t loop_now) {
  // Differences are taken in 128 bits: the stored interval may be anything.
  const auto since = [loop_now](std::int64_t last) { return static_cast<__int128>(loop_now) - last; };
  Due due;
  due.sample = since(last_hist_at_) >= HISTORY_SAMPLE_INTERVAL_S;
  due.rollup = since(last_rollup_at_) >= HISTORY_ROLLUP_INTERVAL_S;
  due.bypass = since(last_bypass_at_) >= VENDO_BYPASS_INTERVAL_S;
  due.gc = since(last_gc_at_) >= ABUSE_GC_INTERVAL_S;
  // The pass's own time is stored, not the time the step fell due. With an interval of 60 and a
  // last run at 1000, a pass at 1063 runs the step and the next is due from 1123, with no catching
  // up.
  if (due.sample) last_hist_at_ = loop_now;
  if (due.rollup) last_rollup_at_ = loop_now;
  if (due.bypass) last_bypass_at_ = loop_now;
  if (due.gc) last_gc_at_ = loop_now;
  return due;
}

void Shutdown::set() {
  {
    // The flag changes under the mutex, so a waiter cannot check it, miss the notification and
    // then sleep on.
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool Shutdown::is_set() {
  std::lock_guard lock(mutex_);
  return set_;
}

void Shutdown::wait_until(Deadline deadline) {
  // In steps of at most a day, each measured on the monotonic clock.
  constexpr Deadline DAY = std::chrono::hours(24);
  std::unique_lock lock(mutex_);
  // A deadline already past returns without waiting. One 60 hours away is waited for in steps of
  // 24, 24 and 12 hours, unless set ends it sooner.
  for (Deadline now = clock::monotonic(); !set_ && now < deadline; now = clock::monotonic())
    changed_.wait_for(lock, std::min(deadline - now, DAY), [this] { return set_; });
}

void setup_logging(std::ostream* out) {
  logging::configure(logging::level_from_env(), out, {}, logging::LibraryLines::WarningsOnly);
}

void converge_dnsmasq() {
  guarded("dnsmasq file check failure (continuing)", [] { dnsmasq_writer::converge(); });
}

std::optional<Deadline> run_pass(const Due& due, const Timing& timing, std::int64_t loop_now) {
  guarded("lan-revert watchdog failure (continuing)", lan_revert::check_lan_revert);
  // If billing fails, this is empty and the pause after the pass simply runs its full length.
  const auto last_minute_end = billing_tick(timing);
  guarded("grant tick failure (continuing)", [&] { tick_grants(timing.presence_interval_s); });
  if (due.sample) sample_traffic_samples(loop_now);
  if (due.rollup)
    guarded("history rollup failure (continuing)",
            [&] { traffic_samples::rollup_and_prune(static_cast<double>(loop_now)); });
  if (due.bypass) guarded("vendo_bypass reconcile failure (continuing)", reconcile_vendo_bypass);
  if (due.gc) guarded("abuse cleanup_stale failed (continuing)", [] { abuse::cleanup_stale(); });
  // The source guard's knowledge of whose address is whose follows the leases and neighbours.
  guarded("device address reconcile failure (continuing)",
          [] { fw_rules::reset_device_addresses(device_census::device_addresses(clock::now())); });
  // The probes keep the neighbour entries of present phones alive. The kernel resolves on its own
  // time, so the answers serve a later pass.
  guarded("client presence probe failed (continuing)", [] { _probe_clients(_active_client_ips()); });
  // A restart of dnsmasq that failed is tried again until one succeeds.
  if (dnsmasq_writer::restart_owed()) converge_dnsmasq();
  return last_minute_end;
}

void pause_between_passes(Shutdown& shutdown, const Timing& timing, std::optional<Deadline> last_minute_end) {
  // Fixed once on entry, so extra billing runs do not push back the next pass. With a 5 s pause
  // and an end after 2 s, billing runs at 2 s; if it then reports an end at 7 s, the loop stops
  // and the wait goes on to 5 s.
  const Deadline next_pass = after_seconds(timing.presence_interval_s);
  while (last_minute_end && *last_minute_end < next_pass && !shutdown.is_set()) {
    shutdown.wait_until(*last_minute_end);
    // The wait also ends on shutdown; without this return a signal would set off one more billing
    // run.
    if (shutdown.is_set()) return;
    last_minute_end = billing_tick(timing);
  }
  shutdown.wait_until(next_pass);
}

int main_() {
  try {
    setup_logging();
  } catch (const std::exception& e) {
    // Logging is not configured when its set-up throws, so the message goes straight to stderr.
    std::fprintf(stderr, "quillet-session: %s\n", e.what());
    return 1;
  }
  logging::info("quillet-session starting (PID {})", getpid());
  state_db::migrate_at_start();
  init_table("client_grants init failed", client_grants::init);
  init_table("remote_units init failed", remote_units::init);
  init_table("traffic_samples init failed", traffic_samples::init);
  init_table("cash_pickups init failed", cash_pickups::init);
  tune_conntrack();
  // Rules already loaded may still match a remote unit by address alone. They are upgraded before
  // the reconcile rewrites the bypass.
  upgrade_vendo_bypass_rules();
  // Done here once, which is why Schedule counts the next rewrite from the start.
  reconcile_vendo_bypass();
  // A box updated in place still serves the file the release before wrote,
  // unless the admin or the portal started first.
  converge_dnsmasq();

  const Timing timing = read_timing();
  // Must be set before the first pass. An idle timeout of 15 s, for example, runs with a 20 s
  // window and a pass every 5 s.
  IDLE_TIMEOUT_S = timing.nft_window_s;
  logging::info("config: bill_interval={}s idle_timeout={}s (nft window {}s) presence_pass={}s pending_max_age={}s",
                timing.tick_interval_s, timing.idle_timeout_s, IDLE_TIMEOUT_S, timing.presence_interval_s,
                timing.pending_max_age_s);

  Shutdown shutdown;
  // The handler holds a reference to shutdown, which is declared first so that it outlives the
  // watch.
  SignalWatch signals({SIGTERM, SIGINT}, [&shutdown](int signo) {
    logging::info("received signal {}, shutting down", signo);
    shutdown.set();
  });
  logging::info("presence/pause pass every {}s; billing every {}s", timing.presence_interval_s,
                timing.tick_interval_s);

  Schedule schedule(clock::now());
  while (!shutdown.is_set()) {
    const std::int64_t loop_now = clock::now();
    // run_pass finishes before the pause begins, so the interval is counted from the end of a
    // pass, not its start.
    pause_between_passes(shutdown, timing, run_pass(schedule.next(loop_now), timing, loop_now));
  }
  logging::info("quillet-session stopped");
  return 0;
}

}  // namespace quillet::quillet_session
