/*
 * Pins the behaviour of the abuse lockout through its public calls and, next to them, through
 * direct reads and writes of the tables. Most tests follow one path: place a row with a chosen age
 * or streak, make one call, then compare the returned struct, the stored row, the event log and
 * the exact log lines. Time comes from sources that the fixtures install and the tests move by
 * hand, so boundaries are checked to the second. Fixtures differ in what they provide: tables and
 * a movable clock, no tables at all, or a wall clock and a span clock that can drift apart. The
 * database-backed tests count on starting with empty tables, since several expect log ids to begin
 * at 1.
 */
#include "abuse/abuse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state_db/state_db.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/db.h"

using namespace quillet;
using namespace quillet::abuse;

namespace {

// The fixtures start their clocks here, so expected times can be written as exact offsets and do
// not depend on the real time.
constexpr std::int64_t T0 = 1800000000;

// Mirrors the stored columns in the order the brace initialisers below use: count, last attempt,
// lock end, streak. A lock end of 0 means no lock. The times are the raw stored ones, not dates
// converted for showing.
struct ThrottleRow {
  std::int64_t fail_count, last_attempt_at, locked_until_unix, consecutive_locks;
  bool operator==(const ThrottleRow&) const = default;
};

// Replaces a row of the same key, so table-driven tests can reuse one key without a streak or lock
// leaking from one case into the next.
void put_row(const std::string& key, ThrottleRow r) {
  auto conn = db::open_db(false);
  conn->execute(
      "INSERT OR REPLACE INTO abuse_throttle (key, fail_count, last_attempt_at, locked_until_unix, consecutive_locks) "
      "VALUES (?, ?, ?, ?, ?)",
      {key, r.fail_count, r.last_attempt_at, r.locked_until_unix, r.consecutive_locks});
  // The calls under test open connections of their own and see the row only once it is committed.
  conn->commit();
}

// An empty result means the key has no row, which is how the tests check a deletion. The four
// columns must hold integers, because each value is dereferenced without a check.
std::optional<ThrottleRow> get_row(const std::string& key) {
  auto conn = db::open_db(true);
  auto row = conn->execute("SELECT * FROM abuse_throttle WHERE key = ?", {key}).fetchone();
  if (!row) return std::nullopt;
  return ThrottleRow{*row->get_int("fail_count"), *row->get_int("last_attempt_at"),
                     *row->get_int("locked_until_unix"), *row->get_int("consecutive_locks")};
}

// The table name is joined into the statement because SQL placeholders bind values and not
// identifiers, so pass literals only. COUNT(*) yields a row even for an empty table, which is why
// the result is dereferenced directly.
std::int64_t count(const std::string& table) {
  auto conn = db::open_db(true);
  return *conn->execute("SELECT COUNT(*) FROM " + table).fetchone()->operator[](0).as_int();
}

// Every log row, oldest first, read straight from the table.
std::vector<LogRecord> log_rows() {
  auto conn = db::open_db(true);
  std::vector<LogRecord> out;
  const auto result = conn->execute("SELECT * FROM abuse_log ORDER BY id");
  // fail_count and locked_until_unix stay optional, as NULL is a normal value there: an unlock
  // event has neither. The other columns are dereferenced and must be filled.
  for (const auto& r : result.fetchall())
    out.push_back({*r.get_int("id"), *r.get_int("ts_unix"), *r.get_text("key"), *r.get_text("event"),
                   r.get_int("fail_count"), r.get_int("locked_until_unix"), *r.get_text("actor")});
  return out;
}

// Takes the time as an argument so a test can place log rows of any age. Ids follow the order of
// the calls, which the paging test relies on.
void put_log(std::int64_t ts, const std::string& key, const std::string& event) {
  auto conn = db::open_db(false);
  conn->execute("INSERT INTO abuse_log (ts_unix, key, event, fail_count, locked_until_unix, actor) "
                "VALUES (?, ?, ?, NULL, NULL, 'owner')",
                {ts, key, event});
  conn->commit();
}

class Abuse : public ::testing::Test {
 protected:
  void SetUp() override {
    state_db::init_db();
    // Captures the fixture, so a test moves time simply by assigning to now.
    clock::set_now_source([this] { return now; });
  }
  // The installed source points into this fixture object and must be gone before the object is
  // destroyed.
  void TearDown() override { clock::set_now_source({}); }
  std::int64_t now = T0;
};

// No tables (and no database file) at all.
class AbuseNoDatabase : public ::testing::Test {
 protected:
  // Leaves out init_db on purpose: any call that reaches for a table must fail, which is the
  // condition these tests need.
  void SetUp() override { clock::set_now_source([] { return T0; }); }
  void TearDown() override { clock::set_now_source({}); }
};

// Already in the form throttle_key returns, since the other functions take the finished key.
const std::string KEY = "mac:aa:bb:cc:dd:ee:ff";

// ---------------------------------------------------------------- keys

TEST(ThrottleKey, MacWinsThenAddressThenNothing) {
  // A MAC is trimmed and lower-cased but keeps its separators; an address is trimmed but keeps its
  // case. A MAC that is blank after trimming falls back to the address.
  struct Case {
    std::optional<std::string> ip, mac, expected;
  } cases[] = {
      {"10.0.10.5", " AA:BB:CC:DD:EE:FF ", "mac:aa:bb:cc:dd:ee:ff"},
      {std::nullopt, "Aa-Bb-Cc-Dd-Ee-Ff", "mac:aa-bb-cc-dd-ee-ff"},
      {"10.0.10.157", "   ", "ip:10.0.10.157"},
      {" 10.0.10.157\t", std::nullopt, "ip:10.0.10.157"},
      {"10.0.10.157", "", "ip:10.0.10.157"},
      {"FE80::A", std::nullopt, "ip:FE80::A"},
      {"   ", std::nullopt, "ip:"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"unknown", std::nullopt, std::nullopt},
      {"unknown", " ", std::nullopt},
      {" unknown", std::nullopt, "ip:unknown"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(throttle_key(c.ip, c.mac), c.expected)
        << "ip=" << c.ip.value_or("<none>") << " mac=" << c.mac.value_or("<none>");
}

// ---------------------------------------------------------------- no key

TEST_F(AbuseNoDatabase, NoKeyIsNeutralAndNeverTouchesTheDatabase) {
  testkit::LogCapture logs;
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // With one attempt allowed, a real key would be locked at once, so the default result shows
    // that a missing key is turned away before any counting.
    EXPECT_EQ(record_attempt(key, 1, 5), AttemptResult{});
    EXPECT_EQ(check_locked(key), LockCheck{});
    reset_counter(key);
    EXPECT_EQ(manual_lock(key, 10), 0);
    EXPECT_FALSE(admin_unlock(key));
  }
  // Any database access would have failed here and logged a warning.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

// ---------------------------------------------------------------- counting

TEST_F(Abuse, ThirdAttemptLocksAndFurtherAttemptsEscalate) {
  testkit::LogCapture logs;
  EXPECT_EQ(record_attempt(KEY, 3, 5), (AttemptResult{1, 0, false, 0, 0, 0}));
  now += 60;
  EXPECT_EQ(record_attempt(KEY, 3, 5), (AttemptResult{2, 0, false, 0, 0, 0}));
  now += 60;
  // The third attempt meets the threshold of 3 and starts the first lock: 5 minutes, so the end is
  // now + 300.
  EXPECT_EQ(record_attempt(KEY, 3, 5), (AttemptResult{3, 1, true, now + 300, 300, 5}));
  EXPECT_EQ(log_rows(), (std::vector<LogRecord>{{1, now, KEY, "locked", 3, now + 300, "system"}}));
  EXPECT_EQ(check_locked(KEY), (LockCheck{true, 300}));

  // While the lock is in force: a new, doubled lock from now, no event.
  now += 60;
  // Lock number two of the streak lasts 5 * 2 = 10 minutes. It runs from this attempt and replaces
  // the 240 seconds still left instead of being added to them.
  EXPECT_EQ(record_attempt(KEY, 3, 5), (AttemptResult{4, 2, true, now + 600, 600, 10}));
  EXPECT_EQ(get_row(KEY), (ThrottleRow{4, now, now + 600, 2}));
  // Only the change from unlocked to locked writes an event; prolonging a lock in force does not.
  EXPECT_EQ(log_rows().size(), 1u);

  // Once it has run out the count restarts, the streak stays.
  now += 601;
  EXPECT_EQ(check_locked(KEY), LockCheck{});
  // The earlier count of 4 is dropped and this attempt is number 1, while the streak of 2 remains
  // and decides the length of the next lock.
  EXPECT_EQ(record_attempt(KEY, 3, 5), (AttemptResult{1, 2, false, 0, 0, 0}));
  now += 60;
  EXPECT_EQ(record_attempt(KEY, 3, 5), (AttemptResult{2, 2, false, 0, 0, 0}));
  now += 60;
  // Two earlier locks make this one 5 * 2 * 2 = 20 minutes. The key was unlocked before, so a
  // second event follows.
  EXPECT_EQ(record_attempt(KEY, 3, 5), (AttemptResult{3, 3, true, now + 1200, 1200, 20}));
  auto events = log_rows();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (LogRecord{2, now, KEY, "locked", 3, now + 1200, "system"}));

  // The reset note appears only on the attempt that restarted the count, and "locks" shows the
  // streak as it stands after the attempt.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "INFO abuse.record_attempt " + KEY + ": fails=1/3 locks=0 locked=False",
                              "INFO abuse.record_attempt " + KEY + ": fails=2/3 locks=0 locked=False",
                              "INFO abuse.record_attempt " + KEY + ": fails=3/3 locks=1 locked=True for 5m",
                              "INFO abuse.record_attempt " + KEY + ": fails=4/3 locks=2 locked=True for 10m",
                              "INFO abuse.record_attempt " + KEY + ": fails=1/3 locks=2 locked=False (reset:lock_expired)",
                              "INFO abuse.record_attempt " + KEY + ": fails=2/3 locks=2 locked=False",
                              "INFO abuse.record_attempt " + KEY + ": fails=3/3 locks=3 locked=True for 20m",
                          }));
}

TEST_F(Abuse, EscalationDoublesUpToTheCeiling) {
  // With one attempt allowed, each attempt made exactly when the previous
  // lock ends (end == now counts as run out) starts the next lock.
  std::vector<std::int64_t> minutes;
  for (int i = 0; i < 8; ++i) {
    const auto r = record_attempt(KEY, 1, 5);
    EXPECT_TRUE(r.locked);
    EXPECT_EQ(r.consecutive_locks, i + 1);
    EXPECT_EQ(r.locked_until_unix, now + r.lock_minutes_applied * 60);
    minutes.push_back(r.lock_minutes_applied);
    // From the fourth lock on (40 minutes) this jump is longer than the default 30-minute decay
    // window, yet the streak must keep growing: an ended lock restarts the count only.
    now = r.locked_until_unix;
  }
  // Each length is 5 * 2^i minutes. The sixth gives 160; the seventh would be 320 and is cut to
  // the default ceiling of 240.
  EXPECT_EQ(minutes, (std::vector<std::int64_t>{5, 10, 20, 40, 80, 160, 240, 240}));
  EXPECT_EQ(log_rows().size(), 8u);
}

TEST_F(Abuse, LockLengthTable) {
  struct Case {
    std::int64_t prior_streak, lock_minutes, max_lock_minutes, expected_minutes;
  } cases[] = {
      {0, 5, 240, 5},
      {11, 1, 1000000, 2048},
      {12, 1, 1000000, 4096},  // the multiplier stops at 2^12
      {40, 1, 1000000, 4096},
      {3, 30, 10, 30},  // a ceiling below the base length gives the base length
      {0, 0, 0, 1},     // lengths below 1 minute become 1
      {5, std::int64_t{1} << 40, std::int64_t{1} << 41, std::int64_t{1} << 41},  // no overflow on the doubling
  };
  for (const auto& c : cases) {
    // A recent row with no lock and no count leaves the prior streak as the only influence, and
    // one allowed attempt makes the call lock. A streak of 11 gives 1 * 2^11 = 2048 minutes. In
    // the last case 2^40 * 2^5 would be 2^45, which the ceiling cuts to 2^41.
    put_row(KEY, {0, now - 10, 0, c.prior_streak});
    const auto r = record_attempt(KEY, 1, c.lock_minutes, 30, c.max_lock_minutes);
    EXPECT_EQ(r.lock_minutes_applied, c.expected_minutes) << "streak " << c.prior_streak;
    EXPECT_EQ(r.seconds_until_unlock, c.expected_minutes * 60);
    EXPECT_EQ(r.consecutive_locks, c.prior_streak + 1);
  }
}

TEST_F(Abuse, AttemptThresholdAndDecayBelowOneBecomeOne) {
  // A threshold of 0 acts as 1, so the very first attempt already locks.
  const auto r = record_attempt(KEY, 0, 5, 0);
  EXPECT_EQ(r, (AttemptResult{1, 1, true, now + 300, 300, 5}));
  // decay_minutes 0 acts as 1: one minute and one second later the count restarts.
  put_row("ip:10.0.10.9", {4, now - 61, 0, 0});
  testkit::LogCapture logs;
  // The stored count of 4 is dropped, and this attempt, now number 1, meets the raised threshold.
  // The log line shows the raised value too, 1/1 and not 1/-3.
  EXPECT_EQ(record_attempt("ip:10.0.10.9", -3, 5, 0).fail_count, 1);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "INFO abuse.record_attempt ip:10.0.10.9: fails=1/1 locks=1 locked=True for 5m (reset:decay)"});
}

// The last second of the window still belongs to it: at an age of 1800 seconds the count goes from
// 2 to 3, at 1801 it restarts at 1. The streak of 1 survives both.
TEST_F(Abuse, DecayBoundary) {
  struct Case {
    std::int64_t age;
    std::int64_t expected_count;
    std::string line_end;
  } cases[] = {
      {30 * 60, 3, "locked=False"},
      {30 * 60 + 1, 1, "locked=False (reset:decay)"},
  };
  for (const auto& c : cases) {
    put_row(KEY, {2, now - c.age, 0, 1});
    // Created anew for each case, so that exactly one line can be expected.
    testkit::LogCapture logs;
    const auto r = record_attempt(KEY, 5, 5);
    EXPECT_EQ(r, (AttemptResult{c.expected_count, 1, false, 0, 0, 0})) << c.age;
    EXPECT_EQ(get_row(KEY), (ThrottleRow{c.expected_count, now, 0, 1}));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0],
              "INFO abuse.record_attempt " + KEY + ": fails=" + std::to_string(c.expected_count) + "/5 locks=1 " +
                  c.line_end);
  }
}

// The count a customer's next attempt adds to, as record_attempt reads it.
TEST_F(Abuse, AttemptsWithoutCoinFollowTheCountItsResetsAndItsKey) {
  struct Case {
    const char* what;
    std::optional<ThrottleRow> row;
    std::int64_t attempts;
  } cases[] = {
      {"no row", std::nullopt, 0},
      {"two recent attempts", ThrottleRow{2, T0 - 60, 0, 0}, 2},
      {"at the decay window's end", ThrottleRow{2, T0 - 30 * 60, 0, 0}, 2},
      {"quiet past the decay window", ThrottleRow{2, T0 - 30 * 60 - 1, 0, 0}, 0},
      {"lock in force", ThrottleRow{3, T0 - 60, T0 + 1, 1}, 3},
      {"lock ended", ThrottleRow{3, T0 - 60, T0, 1}, 0},
  };
  // The case without a row has to stay first. It writes nothing, so a case run before it would
  // leave its own row in place and change the answer.
  for (const auto& c : cases) {
    if (c.row) put_row(KEY, *c.row);
    EXPECT_EQ(attempts_without_coin(KEY, 30), c.attempts) << c.what;
  }
  EXPECT_EQ(attempts_without_coin(std::nullopt, 30), 0);
  // The last case left a lock that ends exactly now, so this attempt does not build on the stored
  // 3 but starts again at 1.
  record_attempt(KEY, 10, 5);
  EXPECT_EQ(attempts_without_coin(KEY, 30), 1);
}

TEST_F(Abuse, LockEndingNowIsOverForCheckAndCount) {
  // A lock is in force only while its end lies after now: one second ahead still locks, an end
  // equal to now does not.
  put_row(KEY, {3, now - 300, now + 1, 1});
  EXPECT_EQ(check_locked(KEY), (LockCheck{true, 1}));
  put_row(KEY, {3, now - 300, now, 1});
  EXPECT_EQ(check_locked(KEY), LockCheck{});
  testkit::LogCapture logs;
  EXPECT_EQ(record_attempt(KEY, 3, 5), (AttemptResult{1, 1, false, 0, 0, 0}));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO abuse.record_attempt " + KEY +
                                                   ": fails=1/3 locks=1 locked=False (reset:lock_expired)"});
  // The decay rule does not apply to an expired lock, however old the attempt.
  put_row(KEY, {3, now - 86400, now - 3600, 1});
  // The attempt is a day old and would also count as decayed; the note in the log shows that the
  // ended lock is looked at first.
  EXPECT_EQ(record_attempt(KEY, 3, 5).fail_count, 1);
  EXPECT_TRUE(logs.lines().back().ends_with("(reset:lock_expired)"));
}

TEST_F(Abuse, CheckLockedWithoutALock) {
  EXPECT_EQ(check_locked(KEY), LockCheck{});  // no row
  // A row alone is no lock: with a lock end of 0 the key is merely being counted.
  put_row(KEY, {2, now, 0, 0});
  EXPECT_EQ(check_locked(KEY), LockCheck{});
}

TEST_F(Abuse, LockInForceBelowThresholdIsCarriedOver) {
  put_row(KEY, {0, now - 60, now + 600, 1});  // e.g. a manual lock
  testkit::LogCapture logs;
  // The lock in force is reported with its remaining 600 seconds, but one attempt of three sets no
  // new lock. Hence the applied minutes are 0, the streak stays at 1 and the log line reads "for
  // 0m".
  EXPECT_EQ(record_attempt(KEY, 3, 5), (AttemptResult{1, 1, true, now + 600, 600, 0}));
  EXPECT_EQ(get_row(KEY), (ThrottleRow{1, now, now + 600, 1}));
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"INFO abuse.record_attempt " + KEY + ": fails=1/3 locks=1 locked=True for 0m"});
  // No lock began with this attempt, so there is no event to record.
  EXPECT_EQ(count("abuse_log"), 0);
}

TEST_F(Abuse, ResetCounterForgetsEverything) {
  // The row carries a lock still in force, to show that a reset ends it as well as clearing the
  // count and the streak.
  put_row(KEY, {5, now, now + 600, 3});
  put_row("ip:10.0.10.2", {1, now, 0, 0});
  testkit::LogCapture logs;
  reset_counter(KEY);
  reset_counter("ip:10.0.10.99");  // no row: no error
  EXPECT_EQ(get_row(KEY), std::nullopt);
  EXPECT_EQ(count("abuse_throttle"), 1);
  EXPECT_EQ(check_locked(KEY), LockCheck{});
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
  EXPECT_EQ(count("abuse_log"), 0);
  // The next lock starts again from the base length.
  EXPECT_EQ(record_attempt(KEY, 1, 5).lock_minutes_applied, 5);
}

TEST_F(Abuse, StoredValueThatIsNoIntegerTakesTheFailurePath) {
  {
    auto conn = db::open_db(false);
    // SQLite keeps text that does not convert to a number as text, even in an integer column of an
    // ordinary table, so a bad value can really reach the reader.
    conn->execute("INSERT INTO abuse_throttle (key, fail_count, last_attempt_at) VALUES (?, 'lots', ?)", {KEY, now});
    conn->commit();
  }
  testkit::LogCapture logs;
  // The customer is treated as not locked when the row cannot be read, in keeping with the rule
  // that broken book-keeping does not block anyone.
  EXPECT_EQ(record_attempt(KEY, 3, 5), AttemptResult{});
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARNING abuse.record_attempt db write failed for " + KEY +
                                                   ": invalid integer in fail_count: 'lots'"});
}

TEST_F(Abuse, LockThatLeavesTheTimeRangeIsNotStored) {
  testkit::LogCapture logs;
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  // The ceiling must be huge as well, or it would cut the lock to 240 minutes. Turned into
  // seconds, this many minutes no longer fit in 64 bits.
  EXPECT_EQ(record_attempt(KEY, 1, huge, 30, huge), AttemptResult{});
  EXPECT_EQ(manual_lock(KEY, huge), 0);
  // Neither call leaves a row behind, so the attempt itself is not counted either.
  EXPECT_EQ(count("abuse_throttle"), 0);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARNING abuse.record_attempt db write failed for " + KEY + ": lock end out of range",
                              "WARNING abuse.manual_lock " + KEY + " failed: lock end out of range",
                          }));
}

TEST_F(Abuse, FailedEventWriteKeepsTheLock) {
  {
    auto conn = db::open_db(false);
    // Only the log table goes. Throttle writes still work, so a failing event write can be told
    // apart from a failing lock.
    conn->executescript("DROP TABLE abuse_log");
  }
  testkit::LogCapture logs;
  EXPECT_EQ(record_attempt(KEY, 1, 5), (AttemptResult{1, 1, true, now + 300, 300, 5}));
  EXPECT_EQ(check_locked(KEY), (LockCheck{true, 300}));
  EXPECT_EQ(manual_lock("ip:10.0.10.3", 7), now + 420);
  EXPECT_TRUE(admin_unlock("ip:10.0.10.3"));
  // The order of the lines is part of the check: record_attempt reports the attempt before it
  // writes its event, while manual_lock and admin_unlock write the event first and report
  // afterwards.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "INFO abuse.record_attempt " + KEY + ": fails=1/1 locks=1 locked=True for 5m",
                              "WARNING abuse._write_log " + KEY + "/locked failed: no such table: abuse_log",
                              "WARNING abuse._write_log ip:10.0.10.3/manual_lock failed: no such table: abuse_log",
                              "INFO abuse.manual_lock ip:10.0.10.3 for 7 min by owner",
                              "WARNING abuse._write_log ip:10.0.10.3/unlocked failed: no such table: abuse_log",
                              "INFO abuse.admin_unlock ip:10.0.10.3 by owner",
                          }));
}

// Warnings are compared by their beginning only, because the rest is the database's own error
// text.
TEST_F(AbuseNoDatabase, EveryOperationIsNeutralWithOneWarning) {
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string warning_start;
  } cases[] = {
      {"record_attempt", [] { EXPECT_EQ(record_attempt(KEY, 1, 5), AttemptResult{}); },
       "WARNING abuse.record_attempt db write failed for " + KEY + ": "},
      {"check_locked", [] { EXPECT_EQ(check_locked(KEY), LockCheck{}); },
       "WARNING abuse.check_locked db read failed for " + KEY + ": "},
      {"reset_counter", [] { reset_counter(KEY); }, "WARNING abuse.reset_counter db write failed for " + KEY + ": "},
      {"_write_log", [] { _write_log(KEY, "locked", 3, T0, "system"); },
       "WARNING abuse._write_log " + KEY + "/locked failed: "},
      {"manual_lock", [] { EXPECT_EQ(manual_lock(KEY, 5), 0); }, "WARNING abuse.manual_lock " + KEY + " failed: "},
      {"admin_unlock", [] { EXPECT_FALSE(admin_unlock(KEY)); }, "WARNING abuse.admin_unlock " + KEY + " failed: "},
      {"list_locked", [] { EXPECT_EQ(list_locked(), std::vector<LockedKey>{}); },
       "WARNING abuse.list_locked db read failed: "},
      {"list_active_counters", [] { EXPECT_EQ(list_active_counters(), std::vector<Counter>{}); },
       "WARNING abuse.list_active_counters db read failed: "},
      {"list_log",
       [] {
         // LogPage has no equality operator, unlike the other results, so its two fields are
         // compared one by one.
         const auto page = list_log();
         EXPECT_EQ(page.records, std::vector<LogRecord>{});
         EXPECT_EQ(page.total, 0);
       },
       "WARNING abuse.list_log db read failed: "},
      {"cleanup_stale", [] { EXPECT_EQ(cleanup_stale(), CleanupResult{}); }, "WARNING abuse.cleanup_stale failed: "},
  };
  for (const auto& c : cases) {
    testkit::LogCapture logs;
    c.call();
    const auto lines = logs.lines();
    // Asserts instead of expecting, since the next line reads the first element and must not run
    // on an empty list.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with(c.warning_start)) << lines[0];
  }
}

// ---------------------------------------------------------------- clock steps

// The wall clock and the span clock apart: the test steps the wall clock
// alone, as a board's clock steps when its time is corrected, and starts
// the span clock anew as a reboot does.
class AbuseSteppedClock : public Abuse {
 protected:
  void SetUp() override {
    // The base comes first: it creates the tables and installs the wall clock. TearDown undoes the
    // two in reverse order.
    Abuse::SetUp();
    // The fixture counts in seconds and the reading takes thousandths, hence the factor on both
    // values.
    clock::set_span_source([this] { return clock::SpanReading{span * 1000, boot * 1000}; });
  }
  void TearDown() override {
    clock::set_span_source({});
    Abuse::TearDown();
  }
  // Both clocks run on by seconds.
  void run(std::int64_t seconds) {
    now += seconds;
    span += seconds;
  }
  std::int64_t span = T0;
  // Changing this value together with span is how a test stands for a restart. An hour before T0,
  // it puts everything a test stores at first after the boot.
  std::int64_t boot = T0 - 3600;
};

// A five-minute lock, then the wall clock steps an hour either way: the
// lock still ends five minutes after it began, the admin's listing shows
// its end on the stepped clock, and a count's decay window is not moved.
TEST_F(AbuseSteppedClock, AWallClockStepNeitherLengthensNorEndsALock) {
  for (const std::int64_t step : {3600, -3600}) {
    SCOPED_TRACE(step);
    // Each pass starts from the same instant, and the unlocks below remove the rows of the
    // previous pass; otherwise the second lock would be the streak's next one and last 10 minutes.
    // On the first pass there is nothing to remove.
    now = span = T0;
    admin_unlock(KEY);
    admin_unlock("ip:10.0.10.9");
    ASSERT_TRUE(record_attempt(KEY, 1, 5).locked);
    EXPECT_EQ(record_attempt("ip:10.0.10.9", 3, 5).fail_count, 1);
    run(100);
    // Only the wall clock moves. Of the 300 seconds 100 have passed on the span clock, so 200 must
    // remain whichever way the step goes.
    now += step;
    EXPECT_EQ(check_locked(KEY), (LockCheck{true, 200}));
    // The dates are shown on the stepped clock. With a step of +3600 now is T0 + 3700, so the
    // attempt appears at T0 + 3600 and the end at T0 + 3900, although the lock was set at T0.
    EXPECT_EQ(list_locked(), (std::vector<LockedKey>{{KEY, 1, now - 100, now + 200, 200, 1}}));
    run(200);
    EXPECT_EQ(check_locked(KEY), LockCheck{});
    // Twenty-nine minutes after its attempt the count goes on; thirty-one
    // minutes after, it has decayed.
    run(29 * 60 - 300);
    // The runs add up to 100 + 200 + 1440 = 1740 seconds since the attempt; the next 120 bring it
    // to 1860, past the window of 1800.
    EXPECT_EQ(attempts_without_coin("ip:10.0.10.9", 30), 1);
    run(120);
    EXPECT_EQ(attempts_without_coin("ip:10.0.10.9", 30), 0);
  }
}

// A lock and a count stored before a power cut; the box comes back with its
// clock an hour behind and the span clock placed anew on it. The lock lasts
// no longer than its length, counted from the first look after the
// restart, and the count decays its window after that look.
TEST_F(AbuseSteppedClock, AStoredLockCountsFromTheFirstLookAfterARestart) {
  ASSERT_TRUE(record_attempt(KEY, 1, 5).locked);
  EXPECT_EQ(record_attempt("ip:10.0.10.9", 3, 5).fail_count, 1);
  run(60);
  // The restart: both clocks an hour behind where they were.
  now = span = T0 + 60 - 3600;
  // Marks the span clock as begun anew, which separates a restart from a clock that merely reads
  // an earlier time.
  boot = span;
  const std::int64_t first_look = now;
  // Measured against the stored end, T0 + 300, the wait would be 3840 seconds on the clock that
  // came back behind. The lock is held to its five minutes instead, and the checks below show it
  // running down from this look.
  EXPECT_EQ(check_locked(KEY), (LockCheck{true, 300}));
  EXPECT_EQ(list_locked(), (std::vector<LockedKey>{{KEY, 1, first_look, first_look + 300, 300, 1}}));
  run(200);
  EXPECT_EQ(check_locked(KEY), (LockCheck{true, 100}));
  run(100);
  EXPECT_EQ(check_locked(KEY), LockCheck{});
  run(30 * 60 - 300);
  // Exactly 1800 seconds after the first look, the last second of the window. This key is read by
  // itself only now, yet it decays one second later, so its window must have begun with the
  // earlier calls and not with this one.
  EXPECT_EQ(attempts_without_coin("ip:10.0.10.9", 30), 1);
  run(1);
  EXPECT_EQ(attempts_without_coin("ip:10.0.10.9", 30), 0);
}

// ---------------------------------------------------------------- manual

TEST_F(Abuse, ManualLockOfANewKey) {
  testkit::LogCapture logs;
  const auto end = manual_lock(KEY, 15, "tester");
  EXPECT_EQ(end, now + 900);
  // A manual lock counts no attempt but does open the streak, and it sets the last attempt to now.
  EXPECT_EQ(get_row(KEY), (ThrottleRow{0, now, now + 900, 1}));
  // The event carries no count, since no attempt led to the lock, and names the actor given by the
  // caller.
  EXPECT_EQ(log_rows(), (std::vector<LogRecord>{{1, now, KEY, "manual_lock", std::nullopt, now + 900, "tester"}}));
  EXPECT_EQ(check_locked(KEY), (LockCheck{true, 900}));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO abuse.manual_lock " + KEY + " for 15 min by tester"});
}

TEST_F(Abuse, ManualLockBelowOneMinuteLocksForOne) {
  // The second pass locks a key that is already locked. The end is the same because the clock
  // stands still and the new lock replaces the old one.
  for (std::int64_t minutes : {0, -20}) {
    testkit::LogCapture logs;
    EXPECT_EQ(manual_lock(KEY, minutes), now + 60);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO abuse.manual_lock " + KEY + " for 1 min by owner"});
  }
}

TEST_F(Abuse, ManualLockKeepsTheCountAndExtendsTheStreak) {
  struct Case {
    ThrottleRow before;
    ThrottleRow after;  // relative lock end filled below
  } cases[] = {
      {{7, now - 100, 0, 2}, {7, now, now + 300, 3}},
      {{2, now - 100, 0, 0}, {2, now, now + 300, 1}},
      {{4, now - 100, now + 200 * 60, 1}, {4, now, now + 300, 2}},  // a longer lock is shortened
      {{4, now - 9000, now - 100, 5}, {4, now, now + 300, 6}},      // an expired lock is renewed
  };
  for (const auto& c : cases) {
    put_row(KEY, c.before);
    EXPECT_EQ(manual_lock(KEY, 5), now + 300);
    // The last attempt moves to now in every case, while the count stays as it was, even where the
    // earlier lock had ended.
    EXPECT_EQ(get_row(KEY), c.after);
    EXPECT_EQ(check_locked(KEY), (LockCheck{true, 300}));
  }
  // The manual locks count in the streak of later automatic locks.
  now += 300;
  // The last case left a streak of 6 and its lock ends exactly now, so the length is 5 * 2^6 = 320
  // minutes. The ceiling is raised to 1000 because the default of 240 would hide the doubling.
  EXPECT_EQ(record_attempt(KEY, 1, 5, 30, 1000).lock_minutes_applied, 5 << 6);
}

TEST_F(Abuse, AdminUnlockDeletesAnyRow) {
  put_row(KEY, {2, now - 10, 0, 0});  // only a running counter
  put_row("ip:10.0.10.4", {3, now - 10, now + 600, 2});
  testkit::LogCapture logs;
  // A key without a row gives false and leaves no trace: neither an event nor a log line is
  // expected for it below.
  EXPECT_FALSE(admin_unlock("mac:00:00:00:00:00:01"));
  EXPECT_TRUE(admin_unlock(KEY));
  // Sets the two events apart in time, so each record can be seen to carry the moment of its own
  // unlock.
  now += 5;
  EXPECT_TRUE(admin_unlock("ip:10.0.10.4", "tester"));
  EXPECT_EQ(count("abuse_throttle"), 0);
  EXPECT_EQ(check_locked("ip:10.0.10.4"), LockCheck{});
  EXPECT_EQ(log_rows(), (std::vector<LogRecord>{
                            {1, T0, KEY, "unlocked", std::nullopt, std::nullopt, "owner"},
                            {2, T0 + 5, "ip:10.0.10.4", "unlocked", std::nullopt, std::nullopt, "tester"},
                        }));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "INFO abuse.admin_unlock " + KEY + " by owner",
                              "INFO abuse.admin_unlock ip:10.0.10.4 by tester",
                          }));
  // The streak went with the row.
  EXPECT_EQ(record_attempt("ip:10.0.10.4", 1, 5).consecutive_locks, 1);
}

// ---------------------------------------------------------------- listings

TEST_F(Abuse, EmptyTablesGiveEmptyListings) {
  EXPECT_EQ(list_locked(), std::vector<LockedKey>{});
  EXPECT_EQ(list_active_counters(), std::vector<Counter>{});
  const auto page = list_log();
  EXPECT_EQ(page.records, std::vector<LogRecord>{});
  EXPECT_EQ(page.total, 0);
}

TEST_F(Abuse, ThrottleListingsSplitAndOrderTheRows) {
  put_row("ip:a", {3, now - 50, now + 1, 1});      // locked, ends first
  put_row("ip:b", {5, now - 40, now + 900, 0});    // locked, ends last
  put_row("ip:c", {4, now - 30, now, 2});          // lock ends exactly now
  put_row("ip:d", {1, now - 10, 0, 0});            // counting, latest attempt
  put_row("ip:e", {2, now - 70, now - 500, 3});    // lock over, still counted
  put_row("ip:f", {0, now - 5, now - 1, 1});       // ended manual lock, no count
  EXPECT_EQ(list_locked(), (std::vector<LockedKey>{
                               {"ip:b", 5, now - 40, now + 900, 900, 0},
                               {"ip:a", 3, now - 50, now + 1, 1, 1},
                           }));
  // This listing shows stored counts: "ip:c" appears with 4 although its next attempt would start
  // again at 1. "ip:f" is in neither list, having no lock in force and a count of 0.
  EXPECT_EQ(list_active_counters(), (std::vector<Counter>{
                                        {"ip:d", 1, now - 10, 0},
                                        {"ip:c", 4, now - 30, 2},
                                        {"ip:e", 2, now - 70, 3},
                                    }));
}

TEST(SafeConsecutiveLocks, NullZeroMissingAndValue) {
  // Rows are built by hand around a shared list of column names, so no database is needed; the
  // second list leaves the column out altogether.
  auto cols = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"key", "consecutive_locks"});
  auto no_col = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"key"});
  EXPECT_EQ(_safe_consecutive_locks(db::Row(cols, {"k", db::Value()})), 0);
  EXPECT_EQ(_safe_consecutive_locks(db::Row(cols, {"k", 0})), 0);
  EXPECT_EQ(_safe_consecutive_locks(db::Row(cols, {"k", 4})), 4);
  EXPECT_EQ(_safe_consecutive_locks(db::Row(no_col, {"k"})), 0);
}

TEST_F(Abuse, LogPagesNewestFirst) {
  // Times rise with the ids, so row i has id i and time now - 1000 + i. Newest first therefore
  // means ids falling from 120.
  for (int i = 1; i <= 120; ++i) put_log(now - 1000 + i, "ip:" + std::to_string(i), i % 2 ? "unlocked" : "manual_lock");
  struct Case {
    std::int64_t limit, offset;
    std::int64_t first_id, rows;
  } cases[] = {
      {50, 0, 120, 50},
      {50, 100, 20, 20},
      {50, 120, 0, 0},
      {50, 500, 0, 0},
      {-1, 0, 0, 0},      // a negative limit is an empty page, not the whole log
      {10, -5, 120, 10},  // a negative offset starts at the newest row
      {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto page = list_log(c.limit, c.offset);
    EXPECT_EQ(page.total, 120);
    ASSERT_EQ(static_cast<std::int64_t>(page.records.size()), c.rows) << c.limit << "/" << c.offset;
    // first_id plays no part in cases that expect no rows, where it is just 0.
    for (std::int64_t i = 0; i < c.rows; ++i) EXPECT_EQ(page.records[i].id, c.first_id - i);
  }
  // Skipping 119 of 120 rows leaves the oldest, id 1, stored at now - 999.
  const auto page = list_log(1, 119);
  ASSERT_EQ(page.records.size(), 1u);
  EXPECT_EQ(page.records[0], (LogRecord{1, now - 999, "ip:1", "unlocked", std::nullopt, std::nullopt, "owner"}));
  EXPECT_EQ(list_log().records.size(), 50u);
}

TEST_F(Abuse, LogRecordsCarryWhatTheWritersStored) {
  record_attempt(KEY, 1, 5);
  manual_lock("ip:10.0.10.8", 3, "owner");
  admin_unlock("ip:10.0.10.8");
  const auto page = list_log();
  EXPECT_EQ(page.total, 3);
  // All three records share one second, so the time alone could not order them; the later id comes
  // first. Automatic locks are written under the actor "system" and with the count that caused
  // them.
  EXPECT_EQ(page.records, (std::vector<LogRecord>{
                              {3, now, "ip:10.0.10.8", "unlocked", std::nullopt, std::nullopt, "owner"},
                              {2, now, "ip:10.0.10.8", "manual_lock", std::nullopt, now + 180, "owner"},
                              {1, now, KEY, "locked", 1, now + 300, "system"},
                          }));
}

// ---------------------------------------------------------------- clean-up

TEST_F(Abuse, CleanupRetentionEdges) {
  const std::int64_t day = 86400;
  put_row("ip:old", {2, now - 31 * day, 0, 0});
  put_row("ip:recent", {2, now - 29 * day, 0, 0});
  put_row("ip:edge", {2, now - 30 * day, 0, 0});
  // Idle for far longer than the retention, but a lock in force keeps its row. "ip:expired" is
  // just as old and goes, because its lock ends now.
  put_row("ip:locked", {9, now - 100 * day, now + day, 4});
  put_row("ip:expired", {9, now - 100 * day, now, 4});  // lock ends now: no longer in force
  put_log(now - 91 * day, "ip:old", "locked");
  put_log(now - 90 * day, "ip:edge", "locked");
  put_log(now - 89 * day, "ip:recent", "locked");
  testkit::LogCapture logs;
  // Two throttle rows go, "ip:old" and "ip:expired", and the 91-day log row. Rows aged exactly 30
  // or 90 days stay, as only older ones are deleted.
  EXPECT_EQ(cleanup_stale(), (CleanupResult{2, 1}));
  EXPECT_EQ(get_row("ip:old"), std::nullopt);
  EXPECT_EQ(get_row("ip:expired"), std::nullopt);
  EXPECT_NE(get_row("ip:recent"), std::nullopt);
  EXPECT_NE(get_row("ip:edge"), std::nullopt);
  EXPECT_NE(get_row("ip:locked"), std::nullopt);
  EXPECT_EQ(list_log().total, 2);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "INFO abuse.cleanup_stale: 2 throttle rows (idle ≥30d), 1 log rows (older than 90d)"});

  // Nothing more to delete: 0 and 0, nothing logged.
  testkit::LogCapture quiet;
  EXPECT_EQ(cleanup_stale(), CleanupResult{});
  EXPECT_EQ(quiet.lines(), std::vector<std::string>{});
}

TEST_F(Abuse, CleanupWithOtherRetentions) {
  put_row("ip:a", {1, now - 1, 0, 0});
  put_row("ip:b", {1, now, 0, 0});
  put_log(now - 1, "ip:a", "locked");
  put_log(now, "ip:b", "locked");
  {
    testkit::LogCapture logs;
    // A retention of 0 puts the limit at now: rows one second old go, rows stamped now stay.
    EXPECT_EQ(cleanup_stale(0, 0), (CleanupResult{1, 1}));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                "INFO abuse.cleanup_stale: 1 throttle rows (idle ≥0d), 1 log rows (older than 0d)"});
  }
  // This many days cannot be turned into seconds within 64 bits. The call must then delete
  // nothing; a limit that wrapped around could fall after the remaining row and remove it.
  EXPECT_EQ(cleanup_stale(std::numeric_limits<std::int64_t>::max(), 1000000), CleanupResult{});
}

TEST_F(Abuse, CleanupRefusesNegativeRetention) {
  put_row("ip:a", {1, now - 100, 0, 0});
  put_log(now - 100, "ip:a", "locked");
  // One retention is negative at a time, and the other table must be left alone too. Taken
  // literally, -1 day would put the limit a day ahead of now and delete every unlocked throttle
  // row or every log row.
  for (auto [throttle_days, log_days] : {std::pair{-1, 90}, std::pair{30, -1}}) {
    testkit::LogCapture logs;
    EXPECT_EQ(cleanup_stale(throttle_days, log_days), CleanupResult{});
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARNING abuse.cleanup_stale refused negative retention: throttle " +
                                                     std::to_string(throttle_days) + "d, log " +
                                                     std::to_string(log_days) + "d"});
  }
  EXPECT_EQ(count("abuse_throttle"), 1);
  EXPECT_EQ(count("abuse_log"), 1);
}

}  // namespace
