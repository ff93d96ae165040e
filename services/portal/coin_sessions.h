#pragma once

// The customers' open coin sessions, kept in memory only: purchases and
// extensions, keyed by client address, each table behind its own lock.
// The box has one coin slot, so one client address at a time holds it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::quillet_portal {

inline constexpr int WATCHDOG_TICK_SECS = 5;
inline constexpr int WATCHDOG_TIMEOUT_SECS = 15;

struct PayingSession {
  std::int64_t started_at = 0;
  std::int64_t last_poll_at = 0;
  std::int64_t baseline_event_count = 0;
  bool operator==(const PayingSession&) const = default;
};

// Extensions carry a poll time too: an abandoned extension page must not
// keep the slot for ever.
struct ExtendSession {
  std::string voucher_code;
  std::int64_t started_at = 0;
  std::int64_t last_poll_at = 0;
  std::int64_t baseline_event_count = 0;
  bool operator==(const ExtendSession&) const = default;
};

template <class Session>
using Sessions = std::vector<std::pair<std::string, Session>>;

// Every operation holds one lock, only for the in-memory work; nothing
// slow ever runs under it.
class CoinSessions {
 public:
  // Replaces any entry of the client; times are now.
  void open_purchase(const std::string& client, std::int64_t baseline);
  // Refreshes last_poll_at and copies the entry out; never creates one.
  std::optional<PayingSession> poll_purchase(const std::string& client);
  std::optional<PayingSession> take_purchase(const std::string& client);
  // Copies of the entries that prune_purchases(cutoff) would remove, left in place.
  Sessions<PayingSession> stale_purchases(std::int64_t cutoff);
  // Removes the entries whose last sign of life (last_poll_at, else
  // started_at) is older than cutoff, in table order.
  Sessions<PayingSession> prune_purchases(std::int64_t cutoff);

  void open_extension(const std::string& client, const std::string& voucher_code, std::int64_t baseline);
  std::optional<ExtendSession> poll_extension(const std::string& client);
  std::optional<ExtendSession> take_extension(const std::string& client);
  Sessions<ExtendSession> stale_extensions(std::int64_t cutoff);
  Sessions<ExtendSession> prune_extensions(std::int64_t cutoff);

  // Whether the client has an entry, read without refreshing it.
  bool holds_purchase(const std::string& client);
  bool holds_extension(const std::string& client);

  // Another client that holds the slot, purchases looked at first; the
  // caller's own entries never count.
  std::optional<std::string> _slot_holder_other_than(const std::string& client);

 private:
  std::mutex paying_lock_;
  Sessions<PayingSession> paying_sessions_;
  std::mutex extend_lock_;
  Sessions<ExtendSession> extend_sessions_;
};

// The portal's one set of coin sessions.
CoinSessions& coin_sessions();

// Switches the slot off; true once the coin service says every coin paid
// before the switch-off is in coin_events, so a count is whole. A failure
// is logged as "<failure>: <why>".
bool slot_off_recorded(std::string_view failure);

}  // namespace quillet::quillet_portal
