/*
 * Runs init_db against a real SQLite file under /var/lib/quillet and compares whole tables, turned
 * into lists of strings, with exact expected contents. The cases follow the life of a file:
 * created from nothing, upgraded from an older layout, opened again after edits, and a column
 * addition that fails. The fixture pins the clock, so a timestamp in a row tells which start wrote
 * it. Older content must be written before init_db is called, and log capture begins just before
 * the step under test so that earlier messages don't mix in.
 */
#include "coin/state_db.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "log_capture.h"
#include "platform/clock.h"

using namespace quillet;
using quillet_coin::init_db;

namespace {

namespace fs = std::filesystem;

// Holds the time that the code under test sees. A test moves it by changing now; there is no need
// to install the source again.
class StateDb : public ::testing::Test {
 protected:
  // The lambda reads now at each call instead of copying it, so a later now += 3600 takes effect
  // at once.
  void SetUp() override { clock::set_now_source([this] { return now; }); }
  // The source holds a pointer to this fixture, so it must be dropped before the fixture is
  // destroyed.
  void TearDown() override { clock::set_now_source({}); }
  std::int64_t now = 1700000000;
};

// Returns the first column of each row as text. Numbers arrive as decimal text too, which is why a
// COUNT(*) is compared with "3". The value is dereferenced unchecked, so the query must not yield
// NULL in that column.
std::vector<std::string> names(db::Connection& conn, const std::string& sql, const db::Params& params = {}) {
  std::vector<std::string> out;
  const auto result = conn.execute(sql, params);
  for (const auto& row : result.fetchall()) out.push_back(*row[0].as_text());
  return out;
}

std::vector<std::string> columns_of(db::Connection& conn, const std::string& table) {
  return names(conn, "SELECT name FROM pragma_table_info(?) ORDER BY cid", {table});
}

// config as "key=value@updated_at", rates as "id:coins/minutes/validity/name/active/locked@created,updated".
std::vector<std::string> config_rows(db::Connection& conn) {
  std::vector<std::string> out;
  const auto result = conn.execute("SELECT key, value, updated_at FROM config ORDER BY key");
  for (const auto& r : result.fetchall())
    out.push_back(*r["key"].as_text() + "=" + *r["value"].as_text() + "@" + *r["updated_at"].as_text());
  return out;
}

std::vector<std::string> rate_rows(db::Connection& conn) {
  std::vector<std::string> out;
  const auto result = conn.execute("SELECT * FROM rates ORDER BY id");
  for (const auto& r : result.fetchall())
    out.push_back(*r["id"].as_text() + ":" + *r["coins"].as_text() + "/" + *r["minutes"].as_text() + "/" +
                  *r["validity_minutes"].as_text() + "/" + *r["name"].as_text() + "/" + *r["active"].as_text() +
                  "/" + *r["locked"].as_text() + "@" + *r["created_at"].as_text() + "," +
                  *r["updated_at"].as_text());
  return out;
}

// A file as an earlier release left it: the older vouchers and
// abuse_throttle layouts, duplicate coin counts and schema version 1.
void write_older_file() {
  // The script uses plain CREATE TABLE, which fails on a table that exists, so this has to run
  // before init_db. Ids 4, 9 and 12 share the coin count 5, and the highest id, 13, sets where
  // AUTOINCREMENT continues.
  auto conn = db::open_db(false);
  conn->executescript(R"SQL(
CREATE TABLE schema_version (version INTEGER PRIMARY KEY);
INSERT INTO schema_version(version) VALUES (1);
CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);
INSERT INTO config(key, value, updated_at) VALUES ('pulse_line', '7', 1600000000);
CREATE TABLE rates (
    id INTEGER PRIMARY KEY AUTOINCREMENT, coins INTEGER NOT NULL, minutes INTEGER NOT NULL,
    validity_minutes INTEGER NOT NULL, name TEXT NOT NULL, active INTEGER NOT NULL DEFAULT 1,
    locked INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
INSERT INTO rates(id, coins, minutes, validity_minutes, name, active, locked, created_at, updated_at)
  VALUES (4, 5, 50, 100, 'five a', 0, 0, 10, 11), (9, 5, 55, 110, 'five b', 1, 0, 20, 21),
         (12, 5, 66, 130, 'five c', 1, 0, 30, 31), (13, 20, 300, 600, 'twenty', 1, 0, 40, 41);
CREATE TABLE vouchers (
    code TEXT PRIMARY KEY, mac TEXT NOT NULL, minutes_total INTEGER NOT NULL,
    minutes_used INTEGER NOT NULL DEFAULT 0, validity_minutes INTEGER NOT NULL, created_at INTEGER NOT NULL,
    first_used_at INTEGER, last_seen_at INTEGER, expires_at INTEGER NOT NULL, status TEXT NOT NULL,
    source TEXT NOT NULL, rate_combo_json TEXT, paid_pesos INTEGER NOT NULL, paid_coins INTEGER NOT NULL);
INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source,
                     paid_pesos, paid_coins)
  VALUES ('ABC123', '', 60, 120, 5, 6, 'pending', 'vend', 5, 5);
CREATE TABLE abuse_throttle (
    key TEXT PRIMARY KEY, fail_count INTEGER NOT NULL DEFAULT 0, last_attempt_at INTEGER NOT NULL,
    locked_until_unix INTEGER NOT NULL DEFAULT 0);
INSERT INTO abuse_throttle(key, fail_count, last_attempt_at) VALUES ('mac:aa:bb:cc:dd:ee:ff', 2, 7);
)SQL");
}

// Compared as a whole with a query sorted by name, so a new table must be entered here at its
// sorted place.
const std::vector<std::string> SCHEMA_TABLES = {
    "abuse_log", "abuse_throttle", "cash_pickups", "client_grants", "coin_events", "config",
    "pppoe_users", "rates", "remote_units", "rosapi_profiles", "schema_version", "vouchers"};

// Sorted like the table list. Both the fresh and the upgraded file are held to it, so an index
// made on one path alone fails a test.
const std::vector<std::string> SCHEMA_INDEXES = {
    "idx_abuse_log_key",           "idx_abuse_log_ts",           "idx_abuse_throttle_last_attempt",
    "idx_abuse_throttle_locked",   "idx_cash_pickups_device",    "idx_client_grants_vlan_rosid",
    "idx_coin_events_ts_unix",     "idx_pppoe_users_username",   "idx_rates_coins",
    "idx_rosapi_profiles_vlan_rosid", "idx_vouchers_mac",        "idx_vouchers_status"};

}  // namespace

TEST_F(StateDb, FreshStartCreatesDirectorySchemaSeedsAndVersion) {
  // The sandbox mounts a tmpfs there; take it away to start from nothing.
  ASSERT_EQ(umount2("/var/lib/quillet", MNT_DETACH), 0);
  // This has to follow the unmount, because a directory that is still a mount point can't be
  // removed.
  fs::remove_all("/var/lib/quillet");
  ASSERT_FALSE(fs::exists("/var/lib/quillet"));

  // A fresh file is created with its full layout, so no migration message is expected in this
  // capture.
  testkit::LogCapture logs;
  auto conn = init_db();
  EXPECT_TRUE(fs::exists("/var/lib/quillet/state.db"));
  EXPECT_TRUE(logs.lines().empty()) << logs.text();
  EXPECT_FALSE(conn->in_transaction());

  // The filter leaves out SQLite's own tables, such as sqlite_sequence, which exists because of
  // AUTOINCREMENT.
  EXPECT_EQ(names(*conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            SCHEMA_TABLES);
  EXPECT_EQ(names(*conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
            SCHEMA_INDEXES);
  // WAL mode lets readers go on while another connection writes.
  EXPECT_EQ(names(*conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(config_rows(*conn), (std::vector<std::string>{
                                    "coin_pulse_ms=80@1700000000", "gpiochip=/dev/gpiochip0@1700000000",
                                    "max_coins_per_minute=60@1700000000", "pulse_line=12@1700000000",
                                    "slot_power_active_high=1@1700000000", "slot_power_line=11@1700000000"}));
  EXPECT_EQ(rate_rows(*conn), (std::vector<std::string>{"1:1/12/24/P1 = 12 min/1/1@1700000000,1700000000",
                                                         "2:5/60/120/P5 = 60 min/1/0@1700000000,1700000000",
                                                         "3:10/120/240/P10 = 120 min/1/0@1700000000,1700000000"}));
  // A fresh file records version 2 alone, while an upgraded one keeps its row for version 1 beside
  // it.
  EXPECT_EQ(names(*conn, "SELECT version FROM schema_version"), std::vector<std::string>{"2"});
  // In a fresh file manual_pause is the last column, but in an upgraded one source_vlan follows
  // it. Code that reads vouchers must therefore go by column name and not by position.
  EXPECT_EQ(columns_of(*conn, "vouchers").back(), "manual_pause");

  // Visible to other connections at once: nothing is left uncommitted.
  auto other = db::open_db(true);
  EXPECT_EQ(names(*other, "SELECT COUNT(*) FROM rates"), std::vector<std::string>{"3"});
}

TEST_F(StateDb, OlderFileGetsColumnsAppendedDuplicatesCollapsedAndMissingSeeds) {
  write_older_file();
  // Debug lets finer messages through as well, so the exact list below also shows that nothing
  // besides the five ALTERs was logged.
  testkit::LogCapture logs(logging::Level::Debug);
  auto conn = init_db();

  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "INFO schema migration: ALTER TABLE abuse_throttle ADD COLUMN consecutive_locks",
                              "INFO schema migration: ALTER TABLE vouchers ADD COLUMN client_ip",
                              "INFO schema migration: ALTER TABLE vouchers ADD COLUMN shelf_life_minutes",
                              "INFO schema migration: ALTER TABLE vouchers ADD COLUMN manual_pause",
                              "INFO schema migration: ALTER TABLE vouchers ADD COLUMN source_vlan"}));
  EXPECT_EQ(columns_of(*conn, "vouchers"),
            (std::vector<std::string>{"code", "mac", "minutes_total", "minutes_used", "validity_minutes",
                                      "created_at", "first_used_at", "last_seen_at", "expires_at", "status",
                                      "source", "rate_combo_json", "paid_pesos", "paid_coins", "client_ip",
                                      "shelf_life_minutes", "manual_pause", "source_vlan"}));
  // The single voucher predates the new columns, so it shows what existing rows receive: 0 for
  // manual_pause and NULL for the other three.
  auto voucher = conn->execute("SELECT * FROM vouchers").fetchone();
  ASSERT_TRUE(voucher);
  EXPECT_TRUE((*voucher)["client_ip"].is_null());
  EXPECT_TRUE((*voucher)["shelf_life_minutes"].is_null());
  EXPECT_EQ((*voucher)["manual_pause"].as_int(), 0);
  EXPECT_TRUE((*voucher)["source_vlan"].is_null());
  EXPECT_EQ(names(*conn, "SELECT consecutive_locks FROM abuse_throttle"), std::vector<std::string>{"0"});

  // The oldest of the 5-coin rows stays as it was; the seeds fill the gaps
  // (the ignored 5-coin seed still uses up an AUTOINCREMENT number).
  EXPECT_EQ(rate_rows(*conn), (std::vector<std::string>{"4:5/50/100/five a/0/0@10,11",
                                                         "13:20/300/600/twenty/1/0@40,41",
                                                         "14:1/12/24/P1 = 12 min/1/1@1700000000,1700000000",
                                                         "16:10/120/240/P10 = 120 min/1/0@1700000000,1700000000"}));
  // Coin count 20 is already taken by row 13. The refusal shows that the unique index could be
  // built, which needs the duplicate 5-coin rows to be gone first.
  EXPECT_THROW(conn->execute("INSERT INTO rates(coins, minutes, validity_minutes, name, created_at, updated_at) "
                             "VALUES (20, 1, 1, 'dup', 0, 0)"),
               db::DbError);
  // Ends any transaction the refused insert left open before the connection is used again.
  conn->rollback();

  // The stored value 7 and its old stamp win over the seed 12@1700000000: seeding fills in missing
  // keys and leaves present ones alone.
  EXPECT_EQ(names(*conn, "SELECT value || '@' || updated_at FROM config WHERE key = 'pulse_line'"),
            std::vector<std::string>{"7@1600000000"});
  // One key was there before, and five seeds were added.
  EXPECT_EQ(names(*conn, "SELECT COUNT(*) FROM config"), std::vector<std::string>{"6"});
  EXPECT_EQ(names(*conn, "SELECT version FROM schema_version ORDER BY version"),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(names(*conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
            SCHEMA_INDEXES);
}

TEST_F(StateDb, RerunChangesNothingAndRestoresOnlyMissingSeedRates) {
  // Closed at once, so that the edits below come from a separate connection, as between two
  // starts.
  init_db()->close();
  {
    auto conn = db::open_db(false);
    conn->execute("DELETE FROM rates WHERE coins IN (1, 5)");
    // updated_at is left as it was on purpose: if the next start rewrote this row, a new stamp or
    // the old 120 minutes would give it away.
    conn->execute("UPDATE rates SET minutes = 99, active = 0 WHERE coins = 10");
    conn->commit();
  }
  // With the clock an hour on, a row written by the second start carries 1700003600 and can be
  // told from one kept from the first.
  now += 3600;
  testkit::LogCapture logs;
  auto conn = init_db();
  EXPECT_TRUE(logs.lines().empty()) << logs.text();

  // Every setting still has the stamp of the first start, so none was seeded again.
  for (const auto& row : config_rows(*conn)) EXPECT_TRUE(row.ends_with("@1700000000")) << row;
  // Row 3 keeps its edited 99 minutes and its inactive state. The deleted 1-coin and 5-coin rates
  // return under new ids 4 and 5, since AUTOINCREMENT doesn't reuse 1 and 2.
  EXPECT_EQ(rate_rows(*conn), (std::vector<std::string>{"3:10/99/240/P10 = 120 min/0/0@1700000000,1700000000",
                                                         "4:1/12/24/P1 = 12 min/1/1@1700003600,1700003600",
                                                         "5:5/60/120/P5 = 60 min/1/0@1700003600,1700003600"}));
  EXPECT_EQ(names(*conn, "SELECT version FROM schema_version"), std::vector<std::string>{"2"});

  // A third start on the now current file changes no row at all.
  const auto config_before = config_rows(*conn);
  const auto rates_before = rate_rows(*conn);
  conn->close();
  // Moved again, so that a row touched by the third start would differ from the saved lists at
  // least in its stamp.
  now += 3600;
  auto again = init_db();
  EXPECT_EQ(config_rows(*again), config_before);
  EXPECT_EQ(rate_rows(*again), rates_before);
}

TEST_F(StateDb, FailedColumnAdditionIsLoggedAndSwallowed) {
  auto conn = init_db();
  testkit::LogCapture logs;
  // Called directly with a table that doesn't exist, which makes the ALTER fail without damaging
  // the schema. The call must return normally, as an exception would end the test here.
  quillet_coin::_migrate_add_column(*conn, "no_such_table", "extra", "TEXT");
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"WARNING schema migration ALTER no_such_table ADD extra failed: no such table: no_such_table"});
  // The failed ALTER must not leave a transaction open, or later work would silently become part
  // of it.
  EXPECT_FALSE(conn->in_transaction());
  // The connection stays usable.
  EXPECT_EQ(names(*conn, "SELECT COUNT(*) FROM rates"), std::vector<std::string>{"3"});
}
