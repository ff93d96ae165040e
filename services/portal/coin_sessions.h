#pragma once

// The customers' open coin sessions: purchases and extensions, keyed by
// client address, each table behind its own lock. Each session is also a
// coin_sessions row (stored_sessions.h), whose id is its identity: done,
// cancel and the watchdog end only the session they read. The box has one
// coin slot, so one client address at a time holds it. A session belongs to
// the device that started it: its MAC as seen at the start and the token
// its page was given (coin_token.h); whoever else holds the address later
// neither sees nor ends it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "portal/coin_token.h"

namespace quillet::quillet_portal {

inline constexpr int WATCHDOG_TICK_SECS = 5;
inline constexpr int WATCHDOG_TIMEOUT_SECS = 15;
// A device waiting for the slot keeps its place in line while it asks again
// within this long (its page asks every few seconds).
inline constexpr int SLOT_LINE_LAPSE_SECS = 10;
// A device that held the slot without paying goes behind every other
// device that asks for it for this long.
inline constexpr int EMPTY_HOLD_COOL_OFF_SECS = 180;

// How a session is to be ended by the watchdog.
struct Ending {
  // The slot was switched off to end it: no poll keeps it any more, the
  // next watchdog pass finishes it.
  bool slot_off = false;
  // Stored by an earlier run of the portal and finished at this start.
  bool restored = false;
  // Its coin countdown ran out (coin_countdown.h).
  bool countdown_over = false;
  bool operator==(const Ending&) const = default;
};

struct PayingSession {
  std::int64_t started_at = 0;
  std::int64_t last_poll_at = 0;
  std::int64_t baseline_event_count = 0;
  std::int64_t id = 0;
  // The device the coins pay for, as the neighbour table knew it at the start.
  std::string mac;
  Ending ending;
  std::string token_hash;
  bool operator==(const PayingSession&) const = default;
};

// Extensions carry a poll time too: an abandoned extension page must not
// keep the slot for ever.
struct ExtendSession {
  std::string voucher_code;
  std::int64_t started_at = 0;
  std::int64_t last_poll_at = 0;
  std::int64_t baseline_event_count = 0;
  std::int64_t id = 0;
  Ending ending;
  std::string mac;
  std::string token_hash;
  bool operator==(const ExtendSession&) const = default;
};

// The device that started the session, with the token its page was given.
template <class Session>
bool owned_by(const Session& session, const Asker& asker) {
  return coin_token_matches(session.token_hash, asker.token) && (session.mac.empty() || session.mac == asker.mac);
}

// The device a hold of the slot is for: its MAC, else its address.
inline std::string slot_device(const std::string& mac, const std::string& client) {
  return mac.empty() ? client : mac;
}

template <class Session>
using Sessions = std::vector<std::pair<std::string, Session>>;

// Every operation holds one lock, only for the in-memory work; nothing
// slow ever runs under it.
class CoinSessions {
 public:
  // Replaces any entry of the client; times are now unless started_at is
  // given (a stored session taken back at a start).
  void open_purchase(const std::string& client, std::int64_t baseline, std::int64_t id = 0,
                     const std::string& mac = "", const std::string& token_hash = "", Ending ending = {},
                     std::optional<std::int64_t> started_at = std::nullopt);
  // Refreshes last_poll_at and copies the entry out when it is the asker's;
  // never creates one.
  std::optional<PayingSession> poll_purchase(const std::string& client, const Asker& asker);
  // Removes the client's entry only when it is still the session id.
  std::optional<PayingSession> take_purchase(const std::string& client, std::int64_t id);
  // Copies of the entries the watchdog ends: those whose last sign of life
  // (last_poll_at, else started_at) is older than cutoff, and those whose
  // slot was switched off to end them; left in place, in table order.
  Sessions<PayingSession> stale_purchases(std::int64_t cutoff);
  // Removes the entries whose last sign of life is older than cutoff, in
  // table order.
  Sessions<PayingSession> prune_purchases(std::int64_t cutoff);
  // Marks the session id of the client as switched off to end it.
  void purchase_slot_off(const std::string& client, std::int64_t id);
  // A start continues the client's session: powered again, alive now.
  void purchase_slot_on(const std::string& client, std::int64_t id);
  // Marks the session id of the client as switched off because its coin
  // countdown ran out.
  void purchase_countdown_over(const std::string& client, std::int64_t id);

  void open_extension(const std::string& client, const std::string& voucher_code, std::int64_t baseline,
                      std::int64_t id = 0, const std::string& mac = "", const std::string& token_hash = "",
                      Ending ending = {}, std::optional<std::int64_t> started_at = std::nullopt);
  std::optional<ExtendSession> poll_extension(const std::string& client, const Asker& asker);
  std::optional<ExtendSession> take_extension(const std::string& client, std::int64_t id);
  Sessions<ExtendSession> stale_extensions(std::int64_t cutoff);
  Sessions<ExtendSession> prune_extensions(std::int64_t cutoff);
  void extension_slot_off(const std::string& client, std::int64_t id);
  void extension_slot_on(const std::string& client, std::int64_t id);
  void extension_countdown_over(const std::string& client, std::int64_t id);

  // A session the box ended on its own (a restart, a quiet page) while its
  // countdown still ran: the slot stays its device's until then, so coins
  // that customer drops meanwhile go to nobody else. device is a MAC, or
  // the client address when none is known.
  void hold_slot_for(const std::string& device, std::int64_t until);
  // The device the slot is held for at now, when it is not device.
  std::optional<std::string> slot_held_for_other(const std::string& device, std::int64_t now);
  // The device's own start ends its hold: its new session holds the slot.
  void release_hold(const std::string& device);
  // The end of the latest hold that lasts past now.
  std::optional<std::int64_t> last_hold_end(std::int64_t now);

  // The line for the slot. A device that asks for it while it is taken
  // waits in line; once it is free, the devices in line get it in the order
  // they first asked, those that held it empty within the last
  // EMPTY_HOLD_COOL_OFF_SECS after all others. ask_for_slot puts the device
  // in line (or keeps its place). turn_before asks too and gives the device
  // whose turn comes before it; when none does (always during the device's
  // own hold) it is the device's turn, and it leaves the line.
  void ask_for_slot(const std::string& device, std::int64_t now);
  std::optional<std::string> turn_before(const std::string& device, std::int64_t now);
  // The device's session ended without a coin.
  void held_empty(const std::string& device, std::int64_t now);

  // Whether the client has an entry, read without refreshing it.
  bool holds_purchase(const std::string& client);
  bool holds_extension(const std::string& client);

  // Another client that holds the slot, purchases looked at first; the
  // caller's own entries never count.
  std::optional<std::string> _slot_holder_other_than(const std::string& client);
  // Whether no session at all is open.
  bool none_open();
  // Whether a session an earlier run stored is still open.
  bool holds_restored();

 private:
  std::mutex paying_lock_;
  Sessions<PayingSession> paying_sessions_;
  std::vector<std::pair<std::string, std::int64_t>> holds_;
  struct Place {
    std::int64_t first_asked_at;
    std::int64_t last_asked_at;
  };
  std::vector<std::pair<std::string, Place>> line_;
  std::vector<std::pair<std::string, std::int64_t>> empty_holders_;
  void ask_locked(const std::string& device, std::int64_t now);
  std::mutex extend_lock_;
  Sessions<ExtendSession> extend_sessions_;
};

// The portal's one set of coin sessions.
CoinSessions& coin_sessions();

// Starts, finishes, cancels and the watchdog change who holds the slot one
// at a time, so a switch-off never lands on a session opened meanwhile. It
// is held across the coin service and database writes: no handler under
// the web layer's handler lock ever takes it.
std::mutex& slot_steps();

// Switches the slot off; true once the coin service says every coin paid
// before the switch-off is in coin_events, so a count is whole. A failure
// is logged as "<failure>: <why>".
bool slot_off_recorded(std::string_view failure);
// The refusal of done and cancel while slot_off_recorded says no: the
// session stays, and the page asks again.
inline constexpr const char* COINS_NOT_RECORDED = "coins are still being recorded, try again";

}  // namespace quillet::quillet_portal
