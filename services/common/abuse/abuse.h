#pragma once

// Coin-slot abuse lockout: counts a customer's attempts that bring no coin,
// locks the customer's throttle key for escalating times, and keeps the
// history of lock events. Everything lives in the state database tables
// abuse_throttle and abuse_log; nothing is held in memory.
//
// The rows keep their times on the span clock (clock::span_now), so a
// wall-clock step neither lengthens nor ends a lock nor moves the decay
// window; a lock stored before a restart whose clock came back behind
// lasts no longer than it had left, counted from the first look after the
// restart. Times given out (lock ends, last attempts, the log's rows) are
// dates on the wall clock, for showing.
//
// No function here raises on a database failure: each logs one warning
// ("abuse.<operation> ...") and returns a neutral result, so broken
// book-keeping never blocks a paying customer or an admin page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/db.h"

namespace quillet::abuse {

// What record_attempt leaves behind for the key.
struct AttemptResult {
  std::int64_t fail_count = 0;
  std::int64_t consecutive_locks = 0;
  bool locked = false;
  std::int64_t locked_until_unix = 0;  // 0 when not locked
  std::int64_t seconds_until_unlock = 0;
  std::int64_t lock_minutes_applied = 0;  // 0 unless this attempt set a lock

  bool operator==(const AttemptResult&) const = default;
};

struct LockCheck {
  bool locked = false;
  std::int64_t seconds_remaining = 0;

  bool operator==(const LockCheck&) const = default;
};

// "mac:<mac lower-cased>" when a MAC is given, else "ip:<address>"; no key
// when neither is usable (an address of "unknown" counts as none).
std::optional<std::string> throttle_key(const std::optional<std::string>& client_ip,
                                        const std::optional<std::string>& mac);

LockCheck check_locked(const std::optional<std::string>& key);

// Counts one attempt without a coin; locks the key once the count reaches
// max_attempts, each further lock of the streak doubling up to
// max_lock_minutes.
AttemptResult record_attempt(const std::optional<std::string>& key, std::int64_t max_attempts,
                             std::int64_t lock_minutes, std::int64_t decay_minutes = 30,
                             std::int64_t max_lock_minutes = 240);

// The attempts without a coin that the key's next one adds to: 0 once its
// lock has ended or it stayed quiet past the decay window.
std::int64_t attempts_without_coin(const std::optional<std::string>& key, std::int64_t decay_minutes = 30);

// Forgets the key's count, lock and streak (after a paid coin drop).
void reset_counter(const std::optional<std::string>& key);

// Appends one abuse_log row on a connection of its own.
void _write_log(const std::string& key, const std::string& event, std::optional<std::int64_t> fail_count,
                std::optional<std::int64_t> locked_until_unix, const std::string& actor);

// Locks the key until now + lock_minutes (at least 1); returns that end as
// a date, or 0 when nothing was locked.
std::int64_t manual_lock(const std::optional<std::string>& key, std::int64_t lock_minutes,
                         const std::string& actor = "owner");

// Deletes the key's throttle row; true when there was one.
bool admin_unlock(const std::optional<std::string>& key, const std::string& actor = "owner");

struct LockedKey {
  std::string key;
  std::int64_t fail_count = 0;
  std::int64_t last_attempt_at = 0;
  std::int64_t locked_until_unix = 0;
  std::int64_t seconds_remaining = 0;
  std::int64_t consecutive_locks = 0;

  bool operator==(const LockedKey&) const = default;
};

struct Counter {
  std::string key;
  std::int64_t fail_count = 0;
  std::int64_t last_attempt_at = 0;
  std::int64_t consecutive_locks = 0;

  bool operator==(const Counter&) const = default;
};

struct LogRecord {
  std::int64_t id = 0;
  std::int64_t ts_unix = 0;
  std::string key;
  std::string event;
  std::optional<std::int64_t> fail_count;
  std::optional<std::int64_t> locked_until_unix;
  std::string actor;

  bool operator==(const LogRecord&) const = default;
};

struct LogPage {
  std::vector<LogRecord> records;  // newest first
  std::int64_t total = 0;          // rows in the whole log
};

struct CleanupResult {
  std::int64_t throttle_deleted = 0;
  std::int64_t log_deleted = 0;

  bool operator==(const CleanupResult&) const = default;
};

// Keys locked now, the lock that ends last first.
std::vector<LockedKey> list_locked();
// Keys with a positive count and no lock in force, latest attempt first.
std::vector<Counter> list_active_counters();
// One page of the log, newest first; a negative limit or offset counts as 0.
LogPage list_log(std::int64_t limit = 50, std::int64_t offset = 0);
// Deletes throttle rows idle (and unlocked) for the throttle retention and
// log rows older than the log retention. Negative retentions are refused.
CleanupResult cleanup_stale(std::int64_t throttle_retention_days = 30, std::int64_t log_retention_days = 90);

// The row's consecutive_locks, 0 when NULL or when the row lacks it.
std::int64_t _safe_consecutive_locks(const db::Row& row);

}  // namespace quillet::abuse
