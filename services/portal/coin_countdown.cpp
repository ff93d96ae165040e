#include "portal/coin_countdown.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"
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

// The newest coin as this service last looked at it (the count and its
// stamp), when (span-clock seconds) that coin came, and when this service
// last looked, with or without a coin to see.
struct CoinSight {
  std::mutex mutex;
  std::optional<std::pair<std::int64_t, std::int64_t>> coin;
  std::optional<std::int64_t> looked_at;
  std::int64_t coin_at = 0;
};

CoinSight& coin_sight() {
  static CoinSight sight;
  return sight;
}

// A coin's stamp is the wall clock's, which a step moves: its moment on the
// span clock lies between this service's last look that did not see it and
// now. A session counts from its last coin only when that came after its
// start, so a coin stamped long ago or ahead (the box came back with its
// clock behind) counts from the start or from now at the most. Every look
// counts, those that found no coin at all too. No coin yet, no time.
std::optional<std::int64_t> newest_coin_at(std::int64_t count, std::optional<std::int64_t> stamped_at) {
  auto& sight = coin_sight();
  std::lock_guard lock(sight.mutex);
  const std::int64_t now = clock::span_now();
  std::optional<std::int64_t> coin_at;
  if (stamped_at) {
    const std::pair coin{count, *stamped_at};
    if (sight.coin != coin) {
      const std::int64_t came = now - (clock::now() - *stamped_at);
      sight.coin_at = std::min(sight.looked_at ? std::max(came, *sight.looked_at) : came, now);
      sight.coin = coin;
    }
    coin_at = sight.coin_at;
  }
  sight.looked_at = now;
  return coin_at;
}

CoinClock read_coin_clock() {
  CoinClock clock;
  auto conn = db::open_db(true);
  clock.count = db::count_coin_events_total(*conn);
  const auto stamped_at = (*conn->execute("SELECT MAX(ts_unix) FROM coin_events").fetchone())[0].as_int();
  clock.last_coin_at = newest_coin_at(clock.count, stamped_at);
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

void _forget_coin_sight() {
  auto& sight = coin_sight();
  std::lock_guard lock(sight.mutex);
  sight.coin.reset();
  sight.looked_at.reset();
}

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

std::optional<std::int64_t> _slot_free_in(std::int64_t now) {
  const auto purchases = coin_sessions().stale_purchases(EVERY);
  const auto extensions = coin_sessions().stale_extensions(EVERY);
  CoinClock clock;
  try {
    clock = read_coin_clock();
  } catch (const std::exception& e) {
    logging::warning("coin slot wait not told: {}", e.what());
    return std::nullopt;
  }
  std::optional<std::int64_t> free_at = coin_sessions().last_hold_end(now);
  const auto later = [&](std::int64_t end) { free_at = std::max(free_at.value_or(end), end); };
  for (const auto& [client, session] : purchases)
    later(last_second(session.started_at, session.baseline_event_count, clock));
  for (const auto& [client, session] : extensions)
    later(last_second(session.started_at, session.baseline_event_count, clock));
  if (!free_at) return clock.countdown_s;
  return std::max<std::int64_t>(0, *free_at - now);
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
