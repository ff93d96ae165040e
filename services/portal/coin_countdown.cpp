#include "portal/coin_countdown.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "platform/db.h"
#include "platform/logging.h"
#include "portal/coin_sessions.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_portal {
namespace {

constexpr std::int64_t EVERY = std::numeric_limits<std::int64_t>::max();

struct CoinClock {
  std::int64_t count = 0;
  // The newest coin's time; with coins in a session, its last coin.
  std::optional<std::int64_t> last_coin_at;
  std::int64_t countdown_s = 0;
};

CoinClock read_coin_clock() {
  CoinClock clock;
  auto conn = db::open_db(true);
  clock.count = db::count_coin_events_total(*conn);
  clock.last_coin_at = (*conn->execute("SELECT MAX(ts_unix) FROM coin_events").fetchone())[0].as_int();
  clock.countdown_s = settings_store::int_setting("portal_coin_countdown_secs");
  return clock;
}

struct Over {
  std::int64_t countdown_s;
  bool had_coins;
};

// Whether the session's countdown ended before now: as the page counts, it
// runs from the start and again from each coin.
bool has_coins(std::int64_t baseline, const CoinClock& clock) {
  return clock.count > baseline && clock.last_coin_at;
}

std::int64_t last_second(std::int64_t started_at, std::int64_t baseline, const CoinClock& clock) {
  const std::int64_t from = has_coins(baseline, clock) ? std::max(started_at, *clock.last_coin_at) : started_at;
  return from + clock.countdown_s;
}

template <class Session>
std::optional<Over> countdown_over(const Session& session, const CoinClock& clock, std::int64_t now) {
  if (now <= last_second(session.started_at, session.baseline_event_count, clock)) return std::nullopt;
  return Over{clock.countdown_s, has_coins(session.baseline_event_count, clock)};
}

const char* since(const Over& over) { return over.had_coins ? "last coin" : "start"; }

}  // namespace

std::int64_t _countdown_last_second(std::int64_t started_at, std::int64_t baseline_event_count) {
  return last_second(started_at, baseline_event_count, read_coin_clock());
}

void _hold_slot_for_countdown(const std::string& device, std::int64_t started_at,
                              std::int64_t baseline_event_count, std::int64_t now) {
  try {
    const std::int64_t until = _countdown_last_second(started_at, baseline_event_count);
    if (until < now) return;
    coin_sessions().hold_slot_for(device, until);
    logging::info("coin slot held for {} until its countdown runs out ({}s)", device, until - now);
  } catch (const std::exception& e) {
    logging::warning("coin slot not held for {}: {}", device, e.what());
  }
}

void _end_counted_down_sessions(std::int64_t now) {
  std::lock_guard steps(slot_steps());
  const auto purchases = coin_sessions().stale_purchases(EVERY);
  const auto extensions = coin_sessions().stale_extensions(EVERY);
  if (purchases.empty() && extensions.empty()) return;
  CoinClock clock;
  try {
    clock = read_coin_clock();
  } catch (const std::exception& e) {
    logging::warning("coin countdown not checked: {}", e.what());
    return;
  }
  for (const auto& [client, session] : purchases) {
    if (session.ending.slot_off) continue;
    if (const auto over = countdown_over(session, clock, now)) {
      logging::info("paying session {} of {} ended: {}s countdown over since its {}", session.id, client,
                    over->countdown_s, since(*over));
      coin_sessions().purchase_countdown_over(client, session.id);
    }
  }
  for (const auto& [client, session] : extensions) {
    if (session.ending.slot_off) continue;
    if (const auto over = countdown_over(session, clock, now)) {
      logging::info("extend session {} of {} ended: {}s countdown over since its {}", session.id, client,
                    over->countdown_s, since(*over));
      coin_sessions().extension_countdown_over(client, session.id);
    }
  }
}

}  // namespace quillet::quillet_portal
