/*
 * Checks the stored form of a pending LAN change as well as what the functions return. The fixture
 * prepares the database and replaces the clock with one the tests move by hand, so deadlines and
 * row stamps can be compared exactly. Helpers write rows directly to set up records that create
 * would not produce, and read the config table back to show what a call changed. SQL triggers and
 * an unopenable database file bring about the failures, and LogCapture shows which outcomes are
 * logged and which stay silent.
 */
#include "lan_staging/lan_staging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "state_db/state_db.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/db.h"

namespace quillet::lan_staging {
namespace {

using testkit::LogCapture;

// The fixed start of the test clock. T0 + 300 is 1779054549, the literal used as a stored deadline
// further down.
constexpr std::int64_t T0 = 1'779'054'249;

// The stamp is compared along with the value, so a row rewritten with the same value at another
// time still shows as a change.
struct StoredRow {
  std::string value;
  std::int64_t updated_at;
  bool operator==(const StoredRow&) const = default;
};
using Config = std::map<std::string, StoredRow>;

// Commits on a connection of its own, so the change is visible to the connection that the tested
// function opens.
void exec(const std::string& sql, const db::Params& params = {}) {
  auto conn = db::open_db(false);
  conn->execute(sql, params);
  conn->commit();
}

// Skips the checks in create, so a test can store empty or malformed values. The stamp is a fixed
// 1, not the test clock.
void put(const std::string& key, const std::string& value) {
  exec("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES (?, ?, 1)", {key, value});
}

// Takes in the whole table, so comparing two snapshots also catches a change to an unrelated
// setting.
Config config_table() {
  Config out;
  auto conn = db::open_db(true);
  for (const auto& row : conn->execute("SELECT key, value, updated_at FROM config").fetchall())
    out[*row.get_text("key")] = {*row.get_text("value"), *row.get_int("updated_at")};
  return out;
}

// Leaves out the other settings that the table holds after set-up.
Config pending_rows() {
  Config out;
  for (const auto& [key, row] : config_table())
    if (key.starts_with("pending_lan_")) out[key] = row;
  return out;
}

class LanStaging : public ::testing::Test {
 protected:
  void SetUp() override {
    state_db::init_db();
    // The lambda reads now_ at each call, so assigning to now_ moves the clock for the code under
    // test.
    clock::set_now_source([this] { return now_; });
  }
  // The source holds a pointer to the fixture and must be removed before the fixture is destroyed.
  void TearDown() override { clock::set_now_source({}); }

  std::int64_t now_ = T0;
};

TEST_F(LanStaging, CreateRecordsTheChangeAndReadsBack) {
  LogCapture log;
  EXPECT_EQ(create("10.0.10.0/24", "192.168.50.0/24"), T0 + 300);
  EXPECT_EQ(pending_rows(), (Config{{"pending_lan_old_subnet", {"10.0.10.0/24", T0}},
                                    {"pending_lan_new_subnet", {"192.168.50.0/24", T0}},
                                    {"pending_lan_deadline_unix", {std::to_string(T0 + 300), T0}},
                                    {"pending_lan_kind", {"subnet", T0}}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO lan_staging.create[subnet]: 10.0.10.0/24 -> "
                                                  "192.168.50.0/24, confirm by " +
                                                  std::to_string(T0 + 300)});
  EXPECT_EQ(get_active(), (PendingLanChange{"10.0.10.0/24", "192.168.50.0/24", T0 + 300, 300, false, "subnet"}));
}

TEST_F(LanStaging, SecondCreateReplacesTheWholeRecord) {
  create("10.0.10.0/24", "192.168.50.0/24");
  now_ += 100;
  // The clock stands at T0 + 100 and the window is 60, hence T0 + 160. All four rows must carry
  // the new stamp, so nothing of the first record remains.
  EXPECT_EQ(create("eth1", "eth0.10", 60, KIND_IFACE), T0 + 160);
  EXPECT_EQ(pending_rows(), (Config{{"pending_lan_old_subnet", {"eth1", T0 + 100}},
                                    {"pending_lan_new_subnet", {"eth0.10", T0 + 100}},
                                    {"pending_lan_deadline_unix", {std::to_string(T0 + 160), T0 + 100}},
                                    {"pending_lan_kind", {"iface", T0 + 100}}}));
  EXPECT_EQ(get_active(), (PendingLanChange{"eth1", "eth0.10", T0 + 160, 60, false, "iface"}));
}

TEST_F(LanStaging, CreateRefusesAChangeThatCouldNotBeReverted) {
  create("10.0.10.0/24", "192.168.50.0/24");
  // A valid record is already pending, so the final comparison proves that a refused change does
  // not disturb it.
  const Config before = config_table();
  struct Case {
    const char* old_value;
    const char* new_value;
    std::int64_t window_s;
    const char* reason;
  };
  // Whitespace counts as blank. The largest 64-bit window is refused because adding it to the
  // current time would overflow.
  for (const Case& c : {Case{"", "192.168.60.0/24", 300, "empty_old"}, Case{" \t", "192.168.60.0/24", 300, "empty_old"},
                        Case{"10.0.10.0/24", "", 300, "empty_new"}, Case{"eth1", "  ", 300, "empty_new"},
                        Case{"10.0.10.0/24", "192.168.60.0/24", 0, "bad_window"},
                        Case{"10.0.10.0/24", "192.168.60.0/24", -60, "bad_window"},
                        Case{"10.0.10.0/24", "192.168.60.0/24", std::numeric_limits<std::int64_t>::max(), "bad_window"}}) {
    // A fresh capture for each case, as a refusal must leave logging to the caller.
    LogCapture log;
    try {
      create(c.old_value, c.new_value, c.window_s);
      ADD_FAILURE() << "accepted " << c.old_value << " -> " << c.new_value << " in " << c.window_s;
    } catch (const StagingError& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.old_value << " -> " << c.new_value << " in " << c.window_s;
    }
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(config_table(), before);
}

TEST_F(LanStaging, FailedWriteCommitsNothing) {
  create("10.0.10.0/24", "192.168.50.0/24");
  const Config before = config_table();
  // The last of the four upserts fails: the three before it must not stay.
  exec("CREATE TRIGGER refuse_kind BEFORE INSERT ON config WHEN NEW.key = 'pending_lan_kind' "
       "BEGIN SELECT RAISE(ABORT, 'kind refused'); END");
  // With the clock moved, an upsert that stayed behind would differ in its stamp as well as its
  // value.
  now_ += 50;
  LogCapture log;
  // Caught by hand because the message matters too: the trigger's text must arrive unchanged.
  try {
    create("eth1", "eth0.10", 60, KIND_IFACE);
    ADD_FAILURE() << "create went through";
  } catch (const db::DbError& e) {
    EXPECT_EQ(std::string(e.what()), "kind refused");
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(config_table(), before);
}

TEST_F(LanStaging, UnavailableDatabase) {
  std::filesystem::remove("/var/lib/quillet/state.db");
  // A directory in place of the file cannot be opened as a database, even by root, whom file
  // permissions would not stop.
  std::filesystem::create_directory("/var/lib/quillet/state.db");
  std::string open_error;
  // Takes the error text from a real failed open, so the expected log lines below need not spell
  // it out.
  try {
    db::open_db(false);
  } catch (const db::DbError& e) {
    open_error = e.what();
  }
  ASSERT_FALSE(open_error.empty());

  LogCapture log;
  EXPECT_THROW(create("10.0.10.0/24", "192.168.50.0/24"), db::DbError);
  EXPECT_EQ(get_active(), std::nullopt);
  clear();
  // Two lines for three calls: create throws without logging, while get_active and clear log and
  // return.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING lan_staging.get_active: db read failed: " + open_error,
                                                   "WARNING lan_staging.clear: db delete failed: " + open_error}));
}

TEST_F(LanStaging, WindowBoundaries) {
  const std::int64_t deadline = create("10.0.10.0/24", "192.168.50.0/24", 10);
  struct Case {
    std::int64_t now;
    std::int64_t remaining;
    bool expired;
  };
  // At the deadline nothing remains, yet the change is not expired; one second later it is. A day
  // later the remainder is still 0, not negative.
  for (const Case& c : {Case{deadline - 10, 10, false}, Case{deadline - 1, 1, false}, Case{deadline, 0, false},
                        Case{deadline + 1, 0, true}, Case{deadline + 86400, 0, true}}) {
    now_ = c.now;
    const auto change = get_active();
    ASSERT_TRUE(change) << c.now;
    EXPECT_EQ(change->seconds_remaining, c.remaining) << c.now - deadline;
    EXPECT_EQ(change->expired, c.expired) << c.now - deadline;
    EXPECT_EQ(change->deadline, deadline);
  }
}

TEST_F(LanStaging, IncompleteRecordsReadAsNothingPendingWithoutALogLine) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  const std::string deadline = std::to_string(T0 + 300);
  // First no rows, then records lacking a needed row, then records in which the old value, the new
  // value or the deadline is empty. A missing kind alone does not make a record incomplete, so it
  // is tested separately below.
  for (const Rows& rows : {Rows{},
                           Rows{{KEY_KIND, "subnet"}},
                           Rows{{KEY_OLD, "10.0.10.0/24"}, {KEY_NEW, "192.168.50.0/24"}},
                           Rows{{KEY_OLD, "10.0.10.0/24"}, {KEY_DEADLINE, deadline}, {KEY_KIND, "subnet"}},
                           Rows{{KEY_OLD, ""}, {KEY_NEW, "192.168.50.0/24"}, {KEY_DEADLINE, deadline}},
                           Rows{{KEY_OLD, "10.0.10.0/24"}, {KEY_NEW, ""}, {KEY_DEADLINE, deadline}},
                           Rows{{KEY_OLD, "10.0.10.0/24"}, {KEY_NEW, "192.168.50.0/24"}, {KEY_DEADLINE, ""}}}) {
    // put replaces single keys, so rows from the previous case would otherwise complete this one.
    exec("DELETE FROM config WHERE key LIKE 'pending_lan_%'");
    for (const auto& [key, value] : rows) put(key, value);
    LogCapture log;
    EXPECT_EQ(get_active(), std::nullopt) << rows.size() << " rows";
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(LanStaging, StoredValuesAreReadAsTheyStand) {
  struct Case {
    // No value means no kind row at all, unlike a row holding an empty string; both read as
    // "subnet".
    std::optional<std::string> kind_row;
    std::string deadline_row;
    std::string kind;
    std::int64_t deadline;
  };
  // An unknown kind such as "bridge" is passed through. The deadline may have surrounding
  // whitespace and a plus sign, and -5 is a valid number that is long past.
  for (const Case& c : {Case{std::nullopt, "1779054549", "subnet", 1779054549}, Case{"", "1779054549", "subnet", 1779054549},
                        Case{"bridge", "1779054549", "bridge", 1779054549},
                        Case{"iface", " +1779054549\n", "iface", 1779054549}, Case{"iface", "-5", "iface", -5}}) {
    exec("DELETE FROM config WHERE key LIKE 'pending_lan_%'");
    put(KEY_OLD, " 10.0.10.0/24");
    put(KEY_NEW, "eth0.10 ");
    put(KEY_DEADLINE, c.deadline_row);
    if (c.kind_row) put(KEY_KIND, *c.kind_row);
    const auto change = get_active();
    ASSERT_TRUE(change) << c.deadline_row;
    // The stored spaces come back too: values are not trimmed on reading.
    EXPECT_EQ(change->old, " 10.0.10.0/24");
    EXPECT_EQ(change->new_, "eth0.10 ");
    EXPECT_EQ(change->kind, c.kind);
    EXPECT_EQ(change->deadline, c.deadline);
    EXPECT_EQ(change->expired, T0 > c.deadline);
  }
}

TEST_F(LanStaging, UnreadableDeadlineIsLoggedAndReadsAsNothingPending) {
  put(KEY_OLD, "10.0.10.0/24");
  put(KEY_NEW, "192.168.50.0/24");
  struct Case {
    const char* stored;
    const char* shown;
  };
  // A word, a fraction, a hex form and a number beyond 64 bits are all refused. The last case
  // shows the quoting: text that contains a single quote is logged in double quotes.
  for (const Case& c : {Case{"soon", "'soon'"}, Case{"1779054549.0", "'1779054549.0'"}, Case{"0x10", "'0x10'"},
                        Case{"99999999999999999999", "'99999999999999999999'"}, Case{"it's", "\"it's\""}}) {
    put(KEY_DEADLINE, c.stored);
    LogCapture log;
    EXPECT_EQ(get_active(), std::nullopt) << c.stored;
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("WARNING lan_staging.get_active: bad deadline ") +
                                                    c.shown + "; treating as none"});
  }
}

TEST_F(LanStaging, ClearRemovesOnlyTheRecord) {
  const Config untouched = config_table();
  // On an empty table the comparison at the end could not show that other settings survive.
  ASSERT_FALSE(untouched.empty());
  {
    LogCapture log;
    EXPECT_TRUE(clear());  // nothing pending
    EXPECT_TRUE(log.lines().empty());
  }
  create("eth1", "eth0.10", 300, KIND_IFACE);
  LogCapture log;
  EXPECT_TRUE(clear());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(config_table(), untouched);
  EXPECT_EQ(get_active(), std::nullopt);
}

TEST_F(LanStaging, FailedClearKeepsTheRecordPending) {
  create("10.0.10.0/24", "192.168.50.0/24");
  // The trigger aborts the DELETE, so clear must return false and the whole record must still read
  // as pending.
  exec("CREATE TRIGGER keep_pending BEFORE DELETE ON config BEGIN SELECT RAISE(ABORT, 'delete refused'); END");
  LogCapture log;
  EXPECT_FALSE(clear());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING lan_staging.clear: db delete failed: delete refused"});
  EXPECT_EQ(get_active(), (PendingLanChange{"10.0.10.0/24", "192.168.50.0/24", T0 + 300, 300, false, "subnet"}));
}

}  // namespace
}  // namespace quillet::lan_staging
