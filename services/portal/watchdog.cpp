#include "portal/watchdog.h"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "coin_link/coin_link.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "portal/coin_countdown.h"
#include "portal/coin_sessions.h"
#include "portal/extension.h"
#include "portal/purchase.h"
#include "portal/stored_sessions.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_portal {
namespace {

// Linux thread names hold 15 characters and the terminating NUL.
constexpr std::size_t KERNEL_THREAD_NAME_MAX = 15;

// Until the sessions an earlier run stored are in the tables, every pass
// tries to read them.
void restore_once() {
  std::lock_guard steps(slot_steps());
  restore_stored_sessions();
}

// A slot powered while no session is open (a start that gave up before the
// coin service acted on it) takes coins nobody is credited for.
void switch_off_ownerless_slot() {
  std::lock_guard steps(slot_steps());
  if (!coin_sessions().none_open() || !settings_store::is_vendo()) return;
  try {
    if (!coin_link::status().slot_on) return;
  } catch (const coin_link::CoinLinkError&) {
    return;  // the coin service may be restarting; asked again next pass
  }
  logging::warning("watchdog: slot powered with no coin session open — switching it off");
  slot_off_recorded("watchdog slot_off failed");
}

}  // namespace

void _watchdog_pass() {
  try {
    restore_once();
    const std::int64_t now = clock::span_now();
    _end_counted_down_sessions(now);
    const std::int64_t cutoff = now - WATCHDOG_TIMEOUT_SECS;
    _finish_stale_purchases(cutoff);
    _prune_stale_extensions(cutoff);
    switch_off_ownerless_slot();
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("watchdog iteration failed: {}", e.what()), e);
  }
}

void _stuck_session_watchdog() {
  while (true) {
    _watchdog_pass();
    std::this_thread::sleep_for(std::chrono::seconds(WATCHDOG_TICK_SECS));
  }
}

void start_watchdog() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread thread(_stuck_session_watchdog);
    const std::string name(WATCHDOG_THREAD_NAME.substr(0, KERNEL_THREAD_NAME_MAX));
    pthread_setname_np(thread.native_handle(), name.c_str());
    thread.detach();
  });
}

}  // namespace quillet::quillet_portal
