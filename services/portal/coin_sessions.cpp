/*
 * Keeps in memory who has the coin slot: open purchase and extension sessions, at most one of each
 * kind per client, plus holds that outlive a session and the line of devices waiting. The
 * templates do the work for both session tables and expect the caller to hold the table's lock;
 * the members take the lock and pass their own table. paying_lock_ also guards the holds, the line
 * and the empty holders, while extend_lock_ guards only the extensions. No member holds both locks
 * at once, so an answer about both tables is two looks, not one snapshot.
 */
#include "portal/coin_sessions.h"

#include <algorithm>

#include "coin_link/coin_link.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "portal/coin_token.h"

namespace quillet::quillet_portal {
namespace {

template <class Session>
auto find(Sessions<Session>& table, const std::string& client) {
  return std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.first == client; });
}

template <class Session>
void put(Sessions<Session>& table, const std::string& client, Session session) {
  // Replacing in place keeps one entry per key, so find never has a second match to miss; the
  // older session is dropped without being handed to anyone.
  if (auto it = find(table, client); it != table.end())
    it->second = std::move(session);
  else
    table.emplace_back(client, std::move(session));
}

template <class Session>
std::optional<Session> poll(Sessions<Session>& table, const std::string& client, const Asker& asker) {
  auto it = find(table, client);
  // Ownership is checked before the poll time is stamped, so an asker who does not own the session
  // cannot keep it from going stale.
  if (it == table.end() || !owned_by(it->second, asker)) return std::nullopt;
  it->second.last_poll_at = clock::span_now();
  return it->second;
}

template <class Session>
std::optional<Session> take(Sessions<Session>& table, const std::string& client, std::int64_t id) {
  auto it = find(table, client);
  // The id must match as well as the client: a caller still holding id 7 gets nothing once put has
  // replaced it with id 8. Finding and erasing under one lock also means that of two callers with
  // the same id, one gets the session.
  if (it == table.end() || it->second.id != id) return std::nullopt;
  Session session = std::move(it->second);
  table.erase(it);
  return session;
}

template <class Session>
bool stale(const Session& s, std::int64_t cutoff) {
  // A session with no poll time is judged by its start. The comparison is strict, so with cutoff
  // 100 a poll at 99 is stale and one at 100 is not.
  return (s.last_poll_at ? s.last_poll_at : s.started_at) < cutoff;
}

// Gives copies, so callers can walk them after the lock is released and call back into the same
// table. A session already switched off is included whatever the cutoff, and the largest int64 as
// cutoff returns practically the whole table.
template <class Session>
Sessions<Session> stale_copies(const Sessions<Session>& table, std::int64_t cutoff) {
  Sessions<Session> out;
  for (const auto& entry : table)
    if (entry.second.ending.slot_off || stale(entry.second, cutoff)) out.push_back(entry);
  return out;
}

template <class Session>
void set_slot(Sessions<Session>& table, const std::string& client, std::int64_t id, bool on) {
  auto it = find(table, client);
  if (it == table.end() || it->second.id != id) return;
  it->second.ending.slot_off = !on;
  if (!on) return;
  // Switching on again undoes a countdown's ending and counts as a poll; with the old poll time
  // the session could be stale at once. Switching off leaves both as they are.
  it->second.ending.countdown_over = false;
  it->second.last_poll_at = clock::span_now();
}

template <class Session>
void mark_countdown_over(Sessions<Session>& table, const std::string& client, std::int64_t id) {
  auto it = find(table, client);
  if (it == table.end() || it->second.id != id) return;
  // Setting slot_off too puts the session in stale_copies at any cutoff and makes the countdown
  // check pass over it next time.
  it->second.ending.slot_off = true;
  it->second.ending.countdown_over = true;
}

template <class Session>
Sessions<Session> prune(Sessions<Session>& table, std::int64_t cutoff) {
  Sessions<Session> removed;
  for (auto it = table.begin(); it != table.end();) {
    // Unlike stale_copies, this goes by quiet time alone: a switched-off session that was polled
    // recently stays in the table.
    if (stale(it->second, cutoff)) {
      removed.push_back(std::move(*it));
      // erase hands back the next entry, so the loop advances only in the other branch; the entry
      // was moved out before its place is gone.
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

template <class Session>
std::optional<std::string> other_than(const Sessions<Session>& table, const std::string& client) {
  for (const auto& [holder, session] : table)
    if (holder != client) return holder;
  return std::nullopt;
}

}  // namespace

void CoinSessions::open_purchase(const std::string& client, std::int64_t baseline, std::int64_t id,
                                 const std::string& mac, const std::string& token_hash, Ending ending,
                                 std::optional<std::int64_t> started_at) {
  std::lock_guard lock(paying_lock_);
  const std::int64_t now = clock::span_now();
  // A given started_at keeps the countdown running from the earlier start while the quiet time
  // begins now: started at 100 and opened at 160, it counts from 100 but was last polled at 160.
  // The values go in by position, and baseline and id are easily swapped unnoticed.
  put(paying_sessions_, client,
      PayingSession{started_at.value_or(now), now, baseline, id, mac, ending, token_hash});
}

std::optional<PayingSession> CoinSessions::poll_purchase(const std::string& client, const Asker& asker) {
  std::lock_guard lock(paying_lock_);
  return poll(paying_sessions_, client, asker);
}

std::optional<PayingSession> CoinSessions::take_purchase(const std::string& client, std::int64_t id) {
  std::lock_guard lock(paying_lock_);
  return take(paying_sessions_, client, id);
}

void CoinSessions::purchase_slot_off(const std::string& client, std::int64_t id) {
  std::lock_guard lock(paying_lock_);
  set_slot(paying_sessions_, client, id, false);
}

void CoinSessions::purchase_slot_on(const std::string& client, std::int64_t id) {
  std::lock_guard lock(paying_lock_);
  set_slot(paying_sessions_, client, id, true);
}

void CoinSessions::purchase_countdown_over(const std::string& client, std::int64_t id) {
  std::lock_guard lock(paying_lock_);
  mark_countdown_over(paying_sessions_, client, id);
}

Sessions<PayingSession> CoinSessions::stale_purchases(std::int64_t cutoff) {
  std::lock_guard lock(paying_lock_);
  return stale_copies(paying_sessions_, cutoff);
}

bool CoinSessions::holds_purchase(const std::string& client) {
  std::lock_guard lock(paying_lock_);
  return find(paying_sessions_, client) != paying_sessions_.end();
}

Sessions<PayingSession> CoinSessions::prune_purchases(std::int64_t cutoff) {
  std::lock_guard lock(paying_lock_);
  return prune(paying_sessions_, cutoff);
}

void CoinSessions::open_extension(const std::string& client, const std::string& voucher_code,
                                  std::int64_t baseline, std::int64_t id, const std::string& mac,
                                  const std::string& token_hash, Ending ending,
                                  std::optional<std::int64_t> started_at) {
  std::lock_guard lock(extend_lock_);
  const std::int64_t now = clock::span_now();
  // The order here differs from PayingSession's: the voucher code comes first, and ending stands
  // before mac.
  put(extend_sessions_, client,
      ExtendSession{voucher_code, started_at.value_or(now), now, baseline, id, ending, mac, token_hash});
}

std::optional<ExtendSession> CoinSessions::poll_extension(const std::string& client, const Asker& asker) {
  std::lock_guard lock(extend_lock_);
  return poll(extend_sessions_, client, asker);
}

std::optional<ExtendSession> CoinSessions::take_extension(const std::string& client, std::int64_t id) {
  std::lock_guard lock(extend_lock_);
  return take(extend_sessions_, client, id);
}

void CoinSessions::extension_slot_off(const std::string& client, std::int64_t id) {
  std::lock_guard lock(extend_lock_);
  set_slot(extend_sessions_, client, id, false);
}

void CoinSessions::extension_slot_on(const std::string& client, std::int64_t id) {
  std::lock_guard lock(extend_lock_);
  set_slot(extend_sessions_, client, id, true);
}

void CoinSessions::extension_countdown_over(const std::string& client, std::int64_t id) {
  std::lock_guard lock(extend_lock_);
  mark_countdown_over(extend_sessions_, client, id);
}

Sessions<ExtendSession> CoinSessions::stale_extensions(std::int64_t cutoff) {
  std::lock_guard lock(extend_lock_);
  return stale_copies(extend_sessions_, cutoff);
}

bool CoinSessions::holds_extension(const std::string& client) {
  std::lock_guard lock(extend_lock_);
  return find(extend_sessions_, client) != extend_sessions_.end();
}

Sessions<ExtendSession> CoinSessions::prune_extensions(std::int64_t cutoff) {
  std::lock_guard lock(extend_lock_);
  return prune(extend_sessions_, cutoff);
}

std::optional<std::string> CoinSessions::_slot_holder_other_than(const std::string& client) {
  {
    // The inner block releases this lock before the other is taken. A purchase holder is named
    // ahead of an extension holder.
    std::lock_guard lock(paying_lock_);
    if (auto holder = other_than(paying_sessions_, client)) return holder;
  }
  std::lock_guard lock(extend_lock_);
  return other_than(extend_sessions_, client);
}

void CoinSessions::hold_slot_for(const std::string& device, std::int64_t until) {
  std::lock_guard lock(paying_lock_);
  // A device has one hold at a time, and a new end replaces the old one even when it is earlier.
  put(holds_, device, until);
}

std::optional<std::string> CoinSessions::slot_held_for_other(const std::string& device, std::int64_t now) {
  std::lock_guard lock(paying_lock_);
  // A hold includes its last second: one until 200 still stands at 200 and is dropped at 201,
  // matching a countdown that is over only after its last second.
  std::erase_if(holds_, [now](const auto& hold) { return hold.second < now; });
  for (const auto& [holder, until] : holds_)
    if (holder != device) return holder;
  return std::nullopt;
}

void CoinSessions::release_hold(const std::string& device) {
  std::lock_guard lock(paying_lock_);
  std::erase_if(holds_, [&](const auto& hold) { return hold.first == device; });
}

std::optional<std::int64_t> CoinSessions::last_hold_end(std::int64_t now) {
  std::lock_guard lock(paying_lock_);
  std::optional<std::int64_t> end;
  for (const auto& [holder, until] : holds_)
    if (until >= now) end = std::max(end.value_or(until), until);
  return end;
}

// The caller must hold paying_lock_. Lapsed places go before the device is looked up, so one that
// stopped asking too long joins again at the back, while one that keeps asking renews
// last_asked_at and keeps its first_asked_at.
void CoinSessions::ask_locked(const std::string& device, std::int64_t now) {
  std::erase_if(line_, [now](const auto& place) { return place.second.last_asked_at < now - SLOT_LINE_LAPSE_SECS; });
  std::erase_if(empty_holders_,
                [now](const auto& holder) { return holder.second < now - EMPTY_HOLD_COOL_OFF_SECS; });
  if (auto it = find(line_, device); it != line_.end())
    it->second.last_asked_at = now;
  else
    line_.emplace_back(device, Place{now, now});
}

void CoinSessions::ask_for_slot(const std::string& device, std::int64_t now) {
  std::lock_guard lock(paying_lock_);
  ask_locked(device, now);
}

// Names the device whose turn comes first, or nothing when this device may go, which also takes it
// out of the line. Asking first puts the device in the line, so neither first nor own can be the
// end iterator below.
std::optional<std::string> CoinSessions::turn_before(const std::string& device, std::int64_t now) {
  std::lock_guard lock(paying_lock_);
  ask_locked(device, now);
  const auto rank = [&](const auto& place) {
    const bool cooling = find(empty_holders_, place.first) != empty_holders_.end();
    // Pairs compare cooling first and false sorts before true: a device that asked at 130 goes
    // ahead of a cooling one that asked at 100. Among equals the earlier first ask wins.
    return std::pair(cooling, place.second.first_asked_at);
  };
  const auto first = std::min_element(line_.begin(), line_.end(),
                                      [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  const auto own = find(line_, device);
  const auto hold = find(holds_, device);
  const bool own_hold = hold != holds_.end() && hold->second >= now;
  // A device's own running hold lets it pass the line. Equal ranks do not block either, since only
  // a strictly lower rank goes before.
  if (!own_hold && rank(*first) < rank(*own)) return first->first;
  line_.erase(own);
  return std::nullopt;
}

void CoinSessions::held_empty(const std::string& device, std::int64_t now) {
  std::lock_guard lock(paying_lock_);
  // Each empty hold restarts the device's cool-off from now; ask_locked drops it once it has run
  // out.
  put(empty_holders_, device, now);
}

bool CoinSessions::none_open() {
  {
    std::lock_guard lock(paying_lock_);
    if (!paying_sessions_.empty()) return false;
  }
  std::lock_guard lock(extend_lock_);
  return extend_sessions_.empty();
}

bool CoinSessions::holds_restored() {
  const auto restored = [](const auto& entry) { return entry.second.ending.restored; };
  {
    std::lock_guard lock(paying_lock_);
    if (std::any_of(paying_sessions_.begin(), paying_sessions_.end(), restored)) return true;
  }
  std::lock_guard lock(extend_lock_);
  return std::any_of(extend_sessions_.begin(), extend_sessions_.end(), restored);
}

CoinSessions& coin_sessions() {
  static CoinSessions sessions;
  return sessions;
}

// One lock for steps that span several calls, such as reading the sessions and then marking them,
// which the table locks cannot cover. The members here do not take it, and a thread that has it
// must not lock it again.
std::mutex& slot_steps() {
  static std::mutex steps;
  return steps;
}

// True means the call returned without throwing. Only a CoinLinkError becomes a logged false, led
// by the caller's failure text; any other exception passes through to the caller.
bool slot_off_recorded(std::string_view failure) {
  try {
    coin_link::slot_off();
    return true;
  } catch (const coin_link::CoinLinkError& e) {
    logging::warning("{}: {}", failure, e.what());
    return false;
  }
}

}  // namespace quillet::quillet_portal
