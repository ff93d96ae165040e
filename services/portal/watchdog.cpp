#include "portal/watchdog.h"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coin_link/coin_link.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "portal/abuse_gate.h"
#include "portal/coin_sessions.h"
#include "portal/extension.h"

namespace quillet::quillet_portal {
namespace {

// Linux thread names hold 15 characters and the terminating NUL.
constexpr std::size_t KERNEL_THREAD_NAME_MAX = 15;

// No count when the database cannot be read: every session then counts as
// one without coins.
std::optional<std::int64_t> coin_event_count() {
  try {
    auto conn = db::open_db(true);
    return db::count_coin_events_total(*conn);
  } catch (const db::DbError&) {
    return std::nullopt;
  }
}

void end_sessions(const Sessions<PayingSession>& removed) {
  std::vector<std::string> clients;
  for (const auto& [client, session] : removed) clients.push_back(client);
  logging::warning("stuck paying session(s) pruned by watchdog after {}s no-poll: {} — powering slot off",
                   WATCHDOG_TIMEOUT_SECS, fmt::join(clients, ", "));
  try {
    coin_link::slot_off();
  } catch (const coin_link::CoinLinkError& e) {
    logging::warning("watchdog slot_off failed: {}", e.what());
  }
  const auto count = coin_event_count();
  for (const auto& [client, session] : removed) {
    if (count && *count - session.baseline_event_count > 0)
      _abuse_reset(client);
    else
      _abuse_record_empty(client);
  }
}

}  // namespace

void _watchdog_pass() {
  try {
    const std::int64_t cutoff = clock::now() - WATCHDOG_TIMEOUT_SECS;
    const auto removed = coin_sessions().prune_purchases(cutoff);
    if (!removed.empty()) end_sessions(removed);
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
