/*
 * Checks the collection ledger from its writes to its reads: rows stored by record_collection are
 * read back through last_collection, through history, or straight from the table. The Ledger
 * fixture runs init() before a test, so the table is there when the first record is written. Tests
 * on the schema or on a broken database are plain tests, because they must decide for themselves
 * what stands at the database path. Times are mostly passed in by hand, which fixes the order of
 * rows, and row counts assume that a test starts with an empty ledger.
 */
#include "cash_pickups/cash_pickups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "state_db/state_db.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/db.h"

using namespace quillet;
using namespace quillet::cash_pickups;

namespace {

// The fields are coins, coin pesos, custom pesos and sales, in that order. Coin pesos 40 and
// custom pesos 20 make the 60 that the tests expect in expected_pesos.
const CoinBoxTotals EXPECTED{40, 40, 20, 7};
// The four readings all differ, so two odometer columns swapped on the way in or out would show
// up.
const CoinBoxTotals ODOMETER{100, 110, 70, 30};

class Ledger : public ::testing::Test {
 protected:
  void SetUp() override { init(); }
  // Drops a fixed clock that a test has set, so it doesn't carry over into the next test.
  void TearDown() override { clock::set_now_source(nullptr); }

  // Reads the raw columns, so a check doesn't lean on the ledger's own mapping to records. The id
  // must exist, since the fetched row is dereferenced at once.
  static db::Row stored_row(std::int64_t id) {
    return *db::open_db(true)->execute("SELECT * FROM cash_pickups WHERE id = ?", {id}).fetchone();
  }
};

// Flattens the table's columns and its index into lines of text, so two schemas can be compared
// with one equality. Column order, defaults and the key flag are part of the comparison, and a
// missing default shows as "-".
std::vector<std::string> table_layout() {
  auto conn = db::open_db(true);
  std::vector<std::string> out;
  const auto columns = conn->execute("PRAGMA table_info(cash_pickups)");
  for (const auto& r : columns.fetchall())
    out.push_back(fmt::format("{} {} {} {} {}", *r["name"].as_text(), *r["type"].as_text(), *r["notnull"].as_int(),
                              r["dflt_value"].as_text().value_or("-"), *r["pk"].as_int()));
  const auto index = conn->execute("PRAGMA index_xinfo(idx_cash_pickups_device)");
  // index_xinfo also lists the rowid that SQLite appends to an index, with a cid of -1. Only the
  // table's named columns are kept, with their sort direction.
  for (const auto& r : index.fetchall())
    if (r["cid"].as_int() >= 0)
      out.push_back(fmt::format("idx {} desc={}", *r["name"].as_text(), *r["desc"].as_int()));
  return out;
}

// In WAL mode SQLite keeps recent writes beside the main file, so the two side files must go with
// it. Removing a file that isn't there is no error.
void remove_database() {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(std::string(db::STATE_DB_PATH) + suffix);
}

// A directory where the database file should be: nothing can open it.
void make_database_unopenable() {
  // A directory can't be created under a name that a file still holds, so the file goes first.
  remove_database();
  std::filesystem::create_directory(db::STATE_DB_PATH);
}

}  // namespace

TEST(DeviceKey, ForTheOwnSlotAndForEachVlan) {
  EXPECT_EQ(device_key_for_vlan(std::nullopt), "opi");
  EXPECT_EQ(device_key_for_vlan(12), "vlan:12");
  EXPECT_EQ(device_key_for_vlan(0), "vlan:0");
  // The text is read as a number before the key is built, so spaces, a plus sign and leading zeros
  // vanish. "012" and 12 both give "vlan:12", which keeps one box's collections under one key. A
  // minus sign is kept.
  for (auto [text, key] : {std::pair{" 12 ", "vlan:12"}, {"+7", "vlan:7"}, {"012", "vlan:12"}, {"-3", "vlan:-3"}})
    EXPECT_EQ(device_key_for_vlan(std::string_view(text)), key) << text;
  // The whole text must be a number: "12.5" and "12 a" are refused although they start with
  // digits. A finished key such as "vlan:12" isn't taken as input either.
  for (const char* bad : {"abc", "", "12.5", "12 a", "vlan:12"}) {
    try {
      device_key_for_vlan(std::string_view(bad));
      // Reached only when the call above returned instead of throwing.
      ADD_FAILURE() << bad;
    } catch (const CashPickupsError& e) {
      EXPECT_EQ(e.reason(), "bad_vlan");
    }
  }
}

TEST(Schema, InitCreatesTheSameTableAsTheStateDatabaseAndChangesNothingLater) {
  init();
  const auto own = table_layout();
  // A missing table gives an empty layout, and two empty layouts would compare as equal.
  ASSERT_FALSE(own.empty());
  // The database has to go first. Otherwise the second layout could be that of the table init()
  // left behind, and the comparison would show nothing.
  remove_database();
  state_db::init_db();
  EXPECT_EQ(table_layout(), own);

  const auto id = record_collection("opi", EXPECTED, ODOMETER, 3, "kept", 500);
  ASSERT_TRUE(id);
  // Runs over a table that already holds a row. Layout and row must both survive, so init() can be
  // called at each start.
  init();
  init();
  EXPECT_EQ(table_layout(), own);
  EXPECT_EQ(history().size(), 1u);
}

// period_from is the latest collected_at among the same box's rows, or 0 when it has none. The opi
// row at 1500 lies between the two for vlan:12, yet the second of these starts at 1000.
TEST_F(Ledger, EachCollectionStartsWhereTheBoxsPreviousOneEnded) {
  const auto first = record_collection("vlan:12", EXPECTED, ODOMETER, std::nullopt, "", 1000);
  const auto other_box = record_collection("opi", EXPECTED, ODOMETER, std::nullopt, "", 1500);
  const auto second = record_collection("vlan:12", EXPECTED, ODOMETER, std::nullopt, "", 2000);
  ASSERT_TRUE(first && second && other_box);
  EXPECT_EQ(stored_row(*first)["period_from"].as_int(), 0);
  EXPECT_EQ(stored_row(*other_box)["period_from"].as_int(), 0);
  EXPECT_EQ(stored_row(*second)["period_from"].as_int(), 1000);
  EXPECT_EQ(last_collection("vlan:12")->id, *second);

  // An earlier time is stored as given; nothing checks the order.
  const auto back = record_collection("vlan:12", EXPECTED, ODOMETER, std::nullopt, "", 10);
  EXPECT_EQ(stored_row(*back)["collected_at"].as_int(), 10);
  // The newest row is the one with the highest collected_at, not the last written. So this row
  // starts at 2000, later than its own time of 10, and the row of 2000 stays the last collection.
  EXPECT_EQ(stored_row(*back)["period_from"].as_int(), 2000);
  EXPECT_EQ(last_collection("vlan:12")->id, *second);
}

// With equal collected_at the higher id wins, in last_collection as well as in history.
TEST_F(Ledger, TwoCollectionsInOneSecondTheLaterWrittenIsNewest) {
  const auto a = record_collection("opi", EXPECTED, ODOMETER, std::nullopt, "a", 3000);
  const auto b = record_collection("opi", EXPECTED, ODOMETER, std::nullopt, "b", 3000);
  ASSERT_TRUE(a && b);
  EXPECT_GT(*b, *a);
  EXPECT_EQ(last_collection("opi")->note, "b");
  const auto rows = history("opi");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, *b);
  // The second row starts where the first ended, in the same second, so its period has no length.
  EXPECT_EQ(rows[0].period_from, 3000);
  EXPECT_EQ(rows[1].id, *a);
}

TEST_F(Ledger, StoresTheExpectedAmountAndOdometerAsTaken) {
  // With no time passed in, the row takes its time from the clock, so a fixed source makes both
  // timestamps exact.
  clock::set_now_source([] { return std::int64_t{1700000000}; });
  const auto id = record_collection("opi", EXPECTED, ODOMETER);
  ASSERT_TRUE(id);
  const auto row = stored_row(*id);
  EXPECT_EQ(row["device_key"].as_text(), "opi");
  EXPECT_EQ(row["collected_at"].as_int(), 1700000000);
  EXPECT_EQ(row["created_at"].as_int(), 1700000000);
  EXPECT_EQ(row["expected_coins"].as_int(), 40);
  EXPECT_EQ(row["expected_pesos"].as_int(), 60);  // coin pesos plus custom pesos; sales not stored
  EXPECT_EQ(row["odo_coins"].as_int(), 100);
  EXPECT_EQ(row["odo_pesos"].as_int(), 110);
  EXPECT_EQ(row["odo_custom"].as_int(), 70);
  EXPECT_EQ(row["odo_sales"].as_int(), 30);
  // A count that wasn't given is stored as NULL, which keeps it apart from a box counted as empty.
  EXPECT_TRUE(row["counted_coins"].is_null());
  EXPECT_EQ(row["note"].as_text(), "");

  EXPECT_EQ(last_collection("opi"), (CollectionRecord{.id = *id,
                                                      .collected_at = 1700000000,
                                                      .expected_coins = 40,
                                                      .counted_coins = std::nullopt,
                                                      .note = "",
                                                      .odometer = ODOMETER}));
}

// The variance is counted minus expected coins: 45 - 40 gives 5 and 0 - 40 gives -40. Without a
// count there is no variance, which differs from the 0 of an exact count.
TEST_F(Ledger, CountsGiveTheVariance) {
  struct Case {
    std::optional<std::int64_t> counted;
    std::optional<std::int64_t> variance;
  };
  // Each case gets a later time than the one before, so history with a limit of 1 returns the row
  // just written.
  std::int64_t t = 100;
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{0, -40}, Case{45, 5}, Case{40, 0}}) {
    const auto id = record_collection("opi", EXPECTED, ODOMETER, c.counted, "", ++t);
    ASSERT_TRUE(id);
    const auto row = history("opi", 1).at(0);
    EXPECT_EQ(row.id, *id);
    EXPECT_EQ(row.expected_coins, 40);
    EXPECT_EQ(row.expected_pesos, 60);
    EXPECT_EQ(row.counted_coins, c.counted);
    EXPECT_EQ(row.variance, c.variance);
    EXPECT_EQ(last_collection("opi")->counted_coins, c.counted);
  }
}

TEST_F(Ledger, NotesAreTrimmedAndCutToTwoHundredCharacters) {
  std::string accented;
  // 250 characters take 500 bytes. The cut keeps 200 characters, which are 400 bytes, so the limit
  // can't be a byte count.
  for (int i = 0; i < 250; ++i) accented += "\xC3\xA9";  // é, two bytes each
  // These are 201 characters. The cut drops the second emoji and leaves the first whole, with no
  // broken UTF-8 at the end.
  std::string emoji_tail = std::string(199, 'x') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80";  // 199 + two 4-byte chars
  struct Case {
    std::optional<std::string> note;
    std::string stored;
  };
  // Trimming comes before the cut, as the case with 200 k's shows: cut first, the two leading
  // spaces would use up places and only 198 would remain.
  for (const Case& c : {
           Case{std::nullopt, ""},
           Case{"", ""},
           Case{"   ", ""},
           Case{"  short note\t\n", "short note"},
           Case{std::string(250, 'n'), std::string(200, 'n')},
           Case{"  " + std::string(200, 'k') + "  ", std::string(200, 'k')},
           Case{accented, accented.substr(0, 400)},
           Case{emoji_tail, std::string(199, 'x') + "\xF0\x9F\x98\x80"},
       }) {
    // No time is given, so several rows can fall in one second. The read below then depends on the
    // higher id coming first.
    const auto id = record_collection("opi", EXPECTED, ODOMETER, std::nullopt, c.note);
    ASSERT_TRUE(id);
    EXPECT_EQ(stored_row(*id)["note"].as_text(), c.stored);
    EXPECT_EQ(history("opi", 1).at(0).note, c.stored);
  }
}

TEST_F(Ledger, HistoryFiltersByBoxAndLimit) {
  // The opi rows run from 1000 to 1103 and the vlan:20 rows from 500 to 505, so the two boxes
  // never share a time.
  for (int i = 0; i < 104; ++i) ASSERT_TRUE(record_collection("opi", EXPECTED, ODOMETER, std::nullopt, "", 1000 + i));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(record_collection("vlan:20", EXPECTED, ODOMETER, std::nullopt, "", 500 + i));

  const auto all = history();
  // Without a limit argument history stops at 100 rows, here 1103 down to 1004, although 110 are
  // stored.
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().collected_at, 1103);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GT(all[i - 1].collected_at, all[i].collected_at);
  EXPECT_EQ(history(std::string()).size(), 100u);

  const auto five = history("vlan:20", 5);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five.front().collected_at, 505);
  // Of the six rows from 505 down to 500, the limit drops the oldest.
  EXPECT_EQ(five.back().collected_at, 501);
  for (const auto& row : five) EXPECT_EQ(row.device_key, "vlan:20");

  // Zero is a real limit and gives no rows. A negative one means no limit, as in SQLite's LIMIT,
  // and returns all 104 + 6 rows.
  EXPECT_TRUE(history(std::nullopt, 0).empty());
  EXPECT_EQ(history(std::nullopt, -1).size(), 110u);
  EXPECT_EQ(history(std::nullopt, 60).size(), 60u);
}

TEST_F(Ledger, ABoxNeverCollected) {
  // The row for another box would be found if a lookup ignored the key.
  ASSERT_TRUE(record_collection("opi", EXPECTED, ODOMETER));
  EXPECT_EQ(last_collection("vlan:33"), std::nullopt);
  EXPECT_TRUE(history("vlan:33").empty());
}

// None of the calls may throw when the database won't open. Failed writes are logged as warnings,
// while failed reads answer as if empty and log at debug level.
TEST(LedgerFailures, DatabaseCannotBeOpened) {
  make_database_unopenable();
  testkit::LogCapture log;
  init();
  EXPECT_EQ(record_collection("vlan:12", EXPECTED, ODOMETER, 5, "n"), std::nullopt);
  EXPECT_EQ(last_collection("vlan:12"), std::nullopt);
  EXPECT_TRUE(history().empty());

  const auto lines = log.lines();
  auto has = [&](const std::string& prefix) {
    // rfind with position 0 tests only the start of the line. The rest is the database's own error
    // text, which isn't pinned here.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("WARNING collections init failed: ")) << log.text();
  EXPECT_TRUE(has("WARNING record_collection(vlan:12) failed: ")) << log.text();
  EXPECT_TRUE(has("DEBUG last_collection(vlan:12) failed: ")) << log.text();
  EXPECT_TRUE(has("DEBUG collection history failed: ")) << log.text();
}

TEST(LedgerFailures, MissingTableStoresNothingAndReportsFailure) {
  // The database exists and opens, but has no ledger table. This separates a failing statement
  // from a failing open.
  db::open_db(false)->executescript("CREATE TABLE unrelated (x INTEGER)");
  testkit::LogCapture log;
  EXPECT_EQ(record_collection("opi", EXPECTED, ODOMETER), std::nullopt);
  EXPECT_TRUE(log.contains("WARNING record_collection(opi) failed: no such table: cash_pickups")) << log.text();
  // record_collection doesn't create the table itself. After init() the same call succeeds, and
  // the empty history shows that the failed attempt left no row.
  init();
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(record_collection("opi", EXPECTED, ODOMETER).has_value());
}
