#include "portal/watchdog.h"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/logging.h"
#include "portal/coin_sessions.h"
#include "portal/extension.h"
#include "portal/purchase.h"

namespace quillet::quillet_portal {
namespace {

// Linux thread names hold 15 characters and the terminating NUL.
constexpr std::size_t KERNEL_THREAD_NAME_MAX = 15;

}  // namespace

void _watchdog_pass() {
  try {
    const std::int64_t cutoff = clock::now() - WATCHDOG_TIMEOUT_SECS;
    _finish_stale_purchases(cutoff);
    _prune_stale_extensions(cutoff);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("watchdog iteration failed: {}", e.what()), e);
  }
}

void _stuck_session_watchdog() {
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(WATCHDOG_TICK_SECS));
    _watchdog_pass();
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
