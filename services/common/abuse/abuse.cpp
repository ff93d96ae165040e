/*
 * Counts attempts per client key in abuse_throttle and turns a run of them into a lock, whose
 * length doubles with each further lock up to a limit. Stored throttle times are on the span
 * clock; results and abuse_log rows carry wall-clock dates. Operations that compare stored times
 * first call count_from_first_sight, so that rows stamped ahead of the present clock are moved
 * back before they are judged. A database error is logged and answered with a neutral result such
 * as not locked, zero or an empty list, so callers see no exception from it and a client isn't
 * held back by it. Audit rows are written by _write_log on a connection of its own, after the
 * throttle change has been committed.
 */
#include "abuse/abuse.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::abuse {
namespace {

const logging::Logger log("quillet-abuse");

// Twelve doublings multiply the base by 4096 at most, which also keeps the shift count within the
// width of an int64.
constexpr std::int64_t MAX_DOUBLINGS = 12;
constexpr std::int64_t SECONDS_PER_DAY = 86400;

// An empty string counts as no key. The public functions that take an optional key test this
// before they dereference it.
bool has_key(const std::optional<std::string>& key) { return key && !key->empty(); }

// A stored integer; anything else (NULL, text) fails the whole operation.
std::int64_t to_int(const db::Value& value, std::string_view column) {
  // The throw lands in the calling operation's own handler, so one unreadable number gives that
  // operation's neutral result and not a guessed value.
  if (auto i = value.as_int()) return *i;
  throw std::runtime_error(fmt::format("invalid integer in {}: {}", column, text::quote(value.as_text())));
}

std::int64_t column_int(const db::Row& row, std::string_view column) { return to_int(row[column], column); }

// now + minutes, refused rather than wrapped when it leaves the int64 range.
std::int64_t lock_end_after(std::int64_t now, std::int64_t minutes) {
  // The product is formed in 128 bits because minutes * 60 alone can exceed int64. Callers pass at
  // least one minute, so the upper end is the one to check. With now 1000 and 5 minutes the end is
  // 1300.
  const __int128 end = static_cast<__int128>(now) + static_cast<__int128>(minutes) * 60;
  if (end > std::numeric_limits<std::int64_t>::max()) throw std::overflow_error("lock end out of range");
  return static_cast<std::int64_t>(end);
}

// now - days, held at the int64 floor for absurd retentions (nothing is older).
std::int64_t cutoff_before(std::int64_t now, std::int64_t days) {
  // With now 1000000 and 2 days the cut-off is 827200. Callers pass no negative days, so the
  // result can't rise above now and needs a lower bound only.
  const __int128 cutoff = static_cast<__int128>(now) - static_cast<__int128>(days) * SECONDS_PER_DAY;
  return static_cast<std::int64_t>(std::max<__int128>(cutoff, std::numeric_limits<std::int64_t>::min()));
}

// The clocks, read once. A row's times are kept on the span clock, so that
// no wall-clock step lengthens or ends a lock or moves the decay window;
// they are given out as dates on the wall clock, for showing.
struct Now {
  // Both clocks are read when the object is built. An operation keeps one object throughout, so
  // the dates it hands out share the same offset.
  std::int64_t span = clock::span_now();
  std::int64_t wall = clock::now();

  // A row's time as a date; 0 (none) stays 0.
  std::int64_t date_of(std::int64_t span_time) const {
    // 0 means no lock. Without this test it would turn into a real-looking date, wall minus span.
    if (span_time == 0) return 0;
    // The distance from the span reading is applied to the wall reading. With span 5000 and wall
    // 1700000000, a lock end of 5600 becomes 1700000600.
    const __int128 date = static_cast<__int128>(wall) + span_time - span;
    return static_cast<std::int64_t>(
        std::clamp<__int128>(date, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
  }
};

// A row whose last attempt lies after now was stamped on a clock that ran
// ahead of this boot's (the box came back from a power cut with its clock
// behind). Its times move back together until its last attempt is now, and
// are stored so: its lock lasts no longer than it had left at that attempt,
// counted from this first look, and its count decays from now.
void count_from_first_sight(std::int64_t now) {
  // A read-only probe comes first, so the usual case of no such row costs no write transaction.
  // The probe's connection is a temporary and is gone before the writing one is opened.
  if (!db::open_db(true)->execute("SELECT 1 FROM abuse_throttle WHERE last_attempt_at > ? LIMIT 1", {now}).fetchone())
    return;
  auto conn = db::open_db(false);
  // The right-hand sides of an SQL UPDATE see the old values, so the lock end can use
  // last_attempt_at although the same statement changes it. With now 400, an attempt at 9000 and a
  // lock end of 9600 become 400 and 1000: the 600 seconds are kept. A lock end of 0 stays 0, or an
  // unlocked row would gain a meaningless end.
  const std::int64_t moved =
      conn->execute(
              "UPDATE abuse_throttle SET locked_until_unix = CASE WHEN locked_until_unix = 0 THEN 0 "
              "ELSE locked_until_unix - last_attempt_at + ? END, last_attempt_at = ? WHERE last_attempt_at > ?",
              {now, now, now})
          .rowcount();
  // Committed on its own, so the shift stays even if the operation that asked for it fails later.
  conn->commit();
  conn->close();
  log.info("abuse: {} throttle rows stamped after now count from now", moved);
}

// lock_minutes doubled once per earlier lock of the streak (at most 12
// times), never longer than max_lock_minutes.
std::int64_t escalated_minutes(std::int64_t lock_minutes, std::int64_t max_lock_minutes, std::int64_t streak) {
  // The streak already includes the lock being set, so the first lock has exponent 0 and runs for
  // the plain lock_minutes. The clamp also covers a streak of 0 or less.
  const std::int64_t exponent = std::clamp<std::int64_t>(streak - 1, 0, MAX_DOUBLINGS);
  // The limit is shifted down instead of the length up, so the test itself can't overflow. With 10
  // minutes and a limit of 60, streak 3 compares 10 with 15 and gives 40; streak 4 compares 10
  // with 7 and gives 60.
  if (lock_minutes > (max_lock_minutes >> exponent)) return max_lock_minutes;
  return lock_minutes << exponent;
}

// Why a key's count starts again at its next attempt: its lock has ended,
// or it stayed quiet past the decay window; empty when the count goes on.
std::string_view count_reset_reason(std::int64_t prior_last, std::int64_t prior_lock_end, std::int64_t now,
                                    std::int64_t decay_minutes) {
  // With now 1000 and a window of 10 minutes the cut-off is 400: a last attempt at 400 still
  // counts, one at 399 doesn't.
  const __int128 decay_cutoff = static_cast<__int128>(now) - static_cast<__int128>(decay_minutes) * 60;
  // A lock end equal to now has already ended, which agrees with check_locked. A lock still
  // running matches neither test, so attempts made during it keep adding to the count.
  if (prior_lock_end != 0 && prior_lock_end <= now) return "lock_expired";
  if (prior_lock_end == 0 && prior_last != 0 && prior_last < decay_cutoff) return "decay";
  return {};
}

}  // namespace

// Builds the key under which a client is counted. The MAC comes first, so a client that changes
// its IP address keeps its count. Case and outer spaces are evened out, so " AA:BB " and "aa:bb"
// both give "mac:aa:bb", and the prefix keeps MAC and IP keys apart.
std::optional<std::string> throttle_key(const std::optional<std::string>& client_ip,
                                        const std::optional<std::string>& mac) {
  if (mac && !mac->empty()) {
    std::string m = text::to_lower(text::strip(*mac));
    if (!m.empty()) return "mac:" + m;
  }
  // Reached also when the MAC is nothing but spaces. The text "unknown" yields no key, since
  // clients without a known address would otherwise share one counter and lock each other out.
  if (client_ip && !client_ip->empty() && *client_ip != "unknown") return "ip:" + text::strip(*client_ip);
  return std::nullopt;
}

// Tells whether a key is locked and for how many seconds more. It leaves the count alone, so
// asking doesn't count as an attempt.
LockCheck check_locked(const std::optional<std::string>& key) {
  if (!has_key(key)) return {};
  std::optional<db::Row> row;
  std::int64_t locked_until = 0;
  try {
    // Must come before the row is read. A lock end stamped on a clock that ran ahead would
    // otherwise look much longer than it was meant to be.
    count_from_first_sight(clock::span_now());
    auto conn = db::open_db(true);
    row = conn->execute("SELECT locked_until_unix FROM abuse_throttle WHERE key = ?", {*key}).fetchone();
    conn->close();
    if (!row) return {};
    locked_until = column_int(*row, "locked_until_unix");
  } catch (const std::exception& e) {
    log.warning("abuse.check_locked db read failed for {}: {}", *key, e.what());
    return {};
  }
  // The clock is read again after the database work, so time spent waiting there isn't reported as
  // remaining lock.
  const std::int64_t now = clock::span_now();
  if (locked_until > now) return {true, locked_until - now};
  return {};
}

// Adds one attempt and decides whether it brings a lock. With 3 attempts, 5 minutes and a limit of
// 60, the third attempt locks for 5 minutes. Once that has ended the count begins again at 1, and
// the next third attempt locks for 10.
AttemptResult record_attempt(const std::optional<std::string>& key, std::int64_t max_attempts,
                             std::int64_t lock_minutes, std::int64_t decay_minutes,
                             std::int64_t max_lock_minutes) {
  if (!has_key(key)) return {};
  max_attempts = std::max<std::int64_t>(max_attempts, 1);
  lock_minutes = std::max<std::int64_t>(lock_minutes, 1);
  decay_minutes = std::max<std::int64_t>(decay_minutes, 1);
  // This follows the raising of lock_minutes to 1, so the limit can't end up below the base
  // length. If the two are equal, locks don't grow.
  max_lock_minutes = std::max(max_lock_minutes, lock_minutes);

  const Now clocks;
  const std::int64_t now = clocks.span;
  std::int64_t count = 0;
  std::int64_t streak = 0;
  std::int64_t lock_end = 0;
  std::int64_t prior_lock_end = 0;
  std::int64_t minutes_applied = 0;
  std::string_view reason;
  try {
    count_from_first_sight(now);
    auto conn = db::open_db(false);
    const auto row = conn->execute(
                             "SELECT fail_count, last_attempt_at, locked_until_unix,        consecutive_locks "
                             "FROM abuse_throttle WHERE key = ?",
                             {*key})
                         .fetchone();
    std::int64_t prior_count = 0;
    std::int64_t prior_last = 0;
    std::int64_t prior_streak = 0;
    if (row) {
      prior_count = column_int(*row, "fail_count");
      prior_last = column_int(*row, "last_attempt_at");
      prior_lock_end = column_int(*row, "locked_until_unix");
      prior_streak = column_int(*row, "consecutive_locks");
    }

    // Judged on the stored values before the new attempt is added. Without a row they are 0, which
    // gives no reason and a count of 1.
    reason = count_reset_reason(prior_last, prior_lock_end, now, decay_minutes);
    // After a reset the present attempt is itself the first of the new run, hence 1 and not 0.
    count = reason.empty() ? prior_count + 1 : 1;

    // This also holds for an attempt made during a lock once the count is at the threshold: the
    // streak grows and a longer lock starts from now.
    if (count >= max_attempts) {
      streak = prior_streak + 1;
      minutes_applied = escalated_minutes(lock_minutes, max_lock_minutes, streak);
      lock_end = lock_end_after(now, minutes_applied);
    } else {
      // The streak outlives both kinds of count reset. It starts over when the row is deleted, as
      // by reset_counter, admin_unlock or cleanup_stale.
      streak = prior_streak;
      // A running lock can meet a low count after manual_lock. Its end is kept, so an attempt
      // can't cut it short, and minutes_applied stays 0 because this call set no lock.
      lock_end = prior_lock_end > now ? prior_lock_end : 0;
    }

    if (!row) {
      conn->execute(
          "INSERT INTO abuse_throttle (key, fail_count, last_attempt_at, locked_until_unix,  consecutive_locks) "
          "VALUES (?, ?, ?, ?, ?)",
          {*key, count, now, lock_end, streak});
    } else {
      conn->execute(
          "UPDATE abuse_throttle SET fail_count=?, last_attempt_at=?, locked_until_unix=?, consecutive_locks=? "
          "WHERE key=?",
          {count, now, lock_end, streak, *key});
    }
    // Committed and closed before _write_log opens its own writing connection, which could
    // otherwise be held up by this transaction.
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    // An overflowing lock end arrives here too. It is thrown before the row is written, so the
    // stored count stays as it was.
    log.warning("abuse.record_attempt db write failed for {}: {}", *key, e.what());
    return {};
  }

  const bool locked = lock_end > now;
  log.info("abuse.record_attempt {}: fails={}/{} locks={} locked={}{}{}", *key, count, max_attempts, streak,
           locked ? "True" : "False", locked ? fmt::format(" for {}m", minutes_applied) : std::string(),
           reason.empty() ? std::string() : fmt::format(" (reset:{})", reason));
  // Logged when the key goes from unlocked to locked. Attempts that merely prolong a running lock
  // add no further row.
  if (locked && prior_lock_end <= now) _write_log(*key, "locked", count, clocks.date_of(lock_end), "system");
  return {count, streak, locked, clocks.date_of(lock_end), std::max<std::int64_t>(lock_end - now, 0), minutes_applied};
}

// Gives the count that still applies now, using the same reset rule as record_attempt. A count
// whose lock has ended or whose window has passed reads as 0 although the row still holds the old
// number.
std::int64_t attempts_without_coin(const std::optional<std::string>& key, std::int64_t decay_minutes) {
  if (!has_key(key)) return 0;
  try {
    const std::int64_t now = clock::span_now();
    count_from_first_sight(now);
    auto conn = db::open_db(true);
    const auto row =
        conn->execute("SELECT fail_count, last_attempt_at, locked_until_unix FROM abuse_throttle WHERE key = ?", {*key})
            .fetchone();
    conn->close();
    if (!row) return 0;
    // The window is raised to at least one minute exactly as in record_attempt, so the two agree
    // on when a count has lapsed.
    const auto reason = count_reset_reason(column_int(*row, "last_attempt_at"), column_int(*row, "locked_until_unix"),
                                           now, std::max<std::int64_t>(decay_minutes, 1));
    return reason.empty() ? column_int(*row, "fail_count") : 0;
  } catch (const std::exception& e) {
    log.warning("abuse.attempts_without_coin db read failed for {}: {}", *key, e.what());
    return 0;
  }
}

void reset_counter(const std::optional<std::string>& key) {
  if (!has_key(key)) return;
  try {
    auto conn = db::open_db(false);
    // Removes the whole row, and with it any running lock and the streak, so a later lock begins
    // again at the base length. No audit row is written.
    conn->execute("DELETE FROM abuse_throttle WHERE key = ?", {*key});
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    log.warning("abuse.reset_counter db write failed for {}: {}", *key, e.what());
  }
}

// Appends one audit row. A failure is logged and goes no further, so a lock or unlock already
// committed stands even when its record can't be written.
void _write_log(const std::string& key, const std::string& event, std::optional<std::int64_t> fail_count,
                std::optional<std::int64_t> locked_until_unix, const std::string& actor) {
  try {
    auto conn = db::open_db(false);
    conn->execute(
        "INSERT INTO abuse_log (ts_unix, key, event, fail_count, locked_until_unix, actor) VALUES (?, ?, ?, ?, ?, ?)",
        {clock::now(), key, event, fail_count, locked_until_unix, actor});
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    log.warning("abuse._write_log {}/{} failed: {}", key, event, e.what());
  }
}

// Locks a key for a fixed time from now and returns the end as a date, or 0 when nothing was
// locked. The new end replaces a running one, even if it is earlier.
std::int64_t manual_lock(const std::optional<std::string>& key, std::int64_t lock_minutes, const std::string& actor) {
  if (!has_key(key)) return 0;
  lock_minutes = std::max<std::int64_t>(lock_minutes, 1);
  const Now clocks;
  const std::int64_t now = clocks.span;
  std::int64_t lock_end = 0;
  try {
    // Inside the try block, so that an absurd length is logged and answered with 0 and doesn't
    // throw at the caller.
    lock_end = lock_end_after(now, lock_minutes);
    auto conn = db::open_db(false);
    const auto row = conn->execute("SELECT consecutive_locks FROM abuse_throttle WHERE key = ?", {*key}).fetchone();
    // The length given is used without doubling, but the lock counts toward the streak, so the
    // next automatic lock is longer.
    const std::int64_t streak = (row ? _safe_consecutive_locks(*row) : 0) + 1;
    // A new row starts with a fail_count of 0, while an existing row keeps its count, as the
    // update part doesn't name it. Both times are overwritten from now, so no earlier shift of the
    // row is needed.
    conn->execute(
        "INSERT INTO abuse_throttle (key, fail_count, last_attempt_at, locked_until_unix,  consecutive_locks) "
        "VALUES (?, 0, ?, ?, ?) ON CONFLICT(key) DO UPDATE SET   last_attempt_at = excluded.last_attempt_at,   "
        "locked_until_unix = excluded.locked_until_unix,   consecutive_locks = excluded.consecutive_locks",
        {*key, now, lock_end, streak});
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    log.warning("abuse.manual_lock {} failed: {}", *key, e.what());
    return 0;
  }
  _write_log(*key, "manual_lock", std::nullopt, clocks.date_of(lock_end), actor);
  log.info("abuse.manual_lock {} for {} min by {}", *key, lock_minutes, actor);
  return clocks.date_of(lock_end);
}

bool admin_unlock(const std::optional<std::string>& key, const std::string& actor) {
  if (!has_key(key)) return false;
  bool deleted = false;
  try {
    auto conn = db::open_db(false);
    // The row count tells whether the key had a row. That includes a mere counter without a lock,
    // so true means that something was cleared, not that a lock was running.
    deleted = conn->execute("DELETE FROM abuse_throttle WHERE key = ?", {*key}).rowcount() > 0;
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    log.warning("abuse.admin_unlock {} failed: {}", *key, e.what());
    return false;
  }
  // Without a deleted row there is nothing to record, so repeated unlocks don't fill the log.
  if (deleted) {
    _write_log(*key, "unlocked", std::nullopt, std::nullopt, actor);
    log.info("abuse.admin_unlock {} by {}", *key, actor);
  }
  return deleted;
}

// Reads the streak but takes a missing column or NULL as 0, meaning no earlier locks. Other
// non-integer content still throws, so callers must keep it inside their try block.
std::int64_t _safe_consecutive_locks(const db::Row& row) {
  if (!row.has("consecutive_locks")) return 0;
  const db::Value& value = row["consecutive_locks"];
  if (value.is_null()) return 0;
  return to_int(value, "consecutive_locks");
}

// Lists the running locks, latest end first. Comparison and remaining seconds use the span clock,
// the dates shown the wall clock.
std::vector<LockedKey> list_locked() {
  const Now clocks;
  const std::int64_t now = clocks.span;
  std::vector<LockedKey> out;
  try {
    std::vector<db::Row> rows;
    {
      // The inner block gives up the connection once the rows are fetched, so it isn't held while
      // they are converted.
      count_from_first_sight(now);
      auto conn = db::open_db(true);
      rows = conn->execute(
                     "SELECT key, fail_count, last_attempt_at, locked_until_unix,        consecutive_locks "
                     "FROM abuse_throttle WHERE locked_until_unix > ? ORDER BY locked_until_unix DESC",
                     {now})
                 .fetchall();
    }
    for (const auto& row : rows) {
      const std::int64_t lock_end = column_int(row, "locked_until_unix");
      out.push_back({row["key"].as_text().value_or(""), column_int(row, "fail_count"),
                     clocks.date_of(column_int(row, "last_attempt_at")), clocks.date_of(lock_end),
                     std::max<std::int64_t>(lock_end - now, 0), _safe_consecutive_locks(row)});
    }
  } catch (const std::exception& e) {
    log.warning("abuse.list_locked db read failed: {}", e.what());
    // One unreadable row is enough to get here. The entries already converted are dropped, so the
    // caller doesn't take a partial list for the full one.
    return {};
  }
  return out;
}

// Lists keys with a count but no running lock, the latest attempt first. The stored count is reset
// at the next attempt, so a lapsed one still appears here while attempts_without_coin returns 0
// for it.
std::vector<Counter> list_active_counters() {
  const Now clocks;
  const std::int64_t now = clocks.span;
  std::vector<Counter> out;
  try {
    std::vector<db::Row> rows;
    {
      count_from_first_sight(now);
      auto conn = db::open_db(true);
      rows = conn->execute(
                     "SELECT key, fail_count, last_attempt_at, locked_until_unix,        consecutive_locks "
                     "FROM abuse_throttle WHERE fail_count > 0 AND locked_until_unix <= ? "
                     "ORDER BY last_attempt_at DESC",
                     {now})
                 .fetchall();
    }
    for (const auto& row : rows)
      out.push_back({row["key"].as_text().value_or(""), column_int(row, "fail_count"),
                     clocks.date_of(column_int(row, "last_attempt_at")), _safe_consecutive_locks(row)});
  } catch (const std::exception& e) {
    log.warning("abuse.list_active_counters db read failed: {}", e.what());
    return {};
  }
  return out;
}

LogPage list_log(std::int64_t limit, std::int64_t offset) {
  // SQLite reads a negative LIMIT as "no limit": a bad argument must not
  // turn one page into the whole log.
  limit = std::max<std::int64_t>(limit, 0);
  // A limit of 0 gives an empty page but still the total.
  offset = std::max<std::int64_t>(offset, 0);
  LogPage page;
  try {
    std::vector<db::Row> rows;
    std::optional<db::Row> count;
    {
      auto conn = db::open_db(true);
      // Counts the whole log, not the page, so a caller can work out how many pages there are.
      count = conn->execute("SELECT COUNT(*) AS n FROM abuse_log").fetchone();
      // The highest id comes first. Ids are unique, so the order is definite even for events
      // within the same second.
      rows = conn->execute(
                     "SELECT id, ts_unix, key, event, fail_count,        locked_until_unix, actor "
                     "FROM abuse_log ORDER BY id DESC LIMIT ? OFFSET ?",
                     {limit, offset})
                 .fetchall();
    }
    for (const auto& row : rows)
      page.records.push_back({column_int(row, "id"), column_int(row, "ts_unix"), row["key"].as_text().value_or(""),
                              row["event"].as_text().value_or(""), row["fail_count"].as_int(),
                              row["locked_until_unix"].as_int(), row["actor"].as_text().value_or("")});
    page.total = count ? column_int(*count, "n") : 0;
  } catch (const std::exception& e) {
    log.warning("abuse.list_log db read failed: {}", e.what());
    // Returns a fresh page, so records added before the failure aren't shown beside a total of 0.
    return {};
  }
  return page;
}

// Deletes idle throttle rows and old log rows. A retention of 0 is allowed and removes what lies
// before the present second.
CleanupResult cleanup_stale(std::int64_t throttle_retention_days, std::int64_t log_retention_days) {
  // A negative retention would put the cut-off in the future and empty
  // both tables.
  if (throttle_retention_days < 0 || log_retention_days < 0) {
    log.warning("abuse.cleanup_stale refused negative retention: throttle {}d, log {}d", throttle_retention_days,
                log_retention_days);
    return {};
  }
  const Now now;
  CleanupResult result;
  try {
    // A row stamped ahead would not count as idle until the clock caught up with it. Once moved,
    // its idle time runs from now.
    count_from_first_sight(now.span);
    auto conn = db::open_db(false);
    // Both conditions must hold, so a running lock survives even a retention of 0. With now 200000
    // and 1 day, a row without a lock goes if its last attempt was before 113600. Its streak goes
    // with it.
    result.throttle_deleted =
        conn->execute("DELETE FROM abuse_throttle WHERE locked_until_unix <= ?   AND last_attempt_at < ?",
                      {now.span, cutoff_before(now.span, throttle_retention_days)})
            .rowcount();
    // The log's times are dates.
    result.log_deleted =
        conn->execute("DELETE FROM abuse_log WHERE ts_unix < ?", {cutoff_before(now.wall, log_retention_days)})
            .rowcount();
    // One commit covers both deletions, so a failure in the second undoes the first.
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    log.warning("abuse.cleanup_stale failed: {}", e.what());
    // The first count may already be filled in when the second deletion fails, so an empty result
    // is returned instead.
    return {};
  }
  if (result.throttle_deleted != 0 || result.log_deleted != 0)
    log.info("abuse.cleanup_stale: {} throttle rows (idle ≥{}d), {} log rows (older than {}d)", result.throttle_deleted,
             throttle_retention_days, result.log_deleted, log_retention_days);
  return result;
}

}  // namespace quillet::abuse
