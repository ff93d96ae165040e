/*
 * Runs the upgrade on real SQLite files and compares the outcome with literal rows, column lists
 * and log lines. Tests start from a missing directory, an empty directory or a hand-built older
 * file, call init_db, migrate or migrate_at_start, then read the result back through the small
 * query helpers, which turn rows into strings. The files lie at the fixed production path, so a
 * test that needs a second fresh start deletes the database and its side files itself. The
 * fixture's fixed clock makes every seeded timestamp predictable. Later tests cover what happens
 * around the upgrade: a file locked by another connection, two upgrades racing, and an earlier
 * release reading the result.
 */
#include "state_db/state_db.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "log_capture.h"
#include "platform/clock.h"
#include "platform/read_file.h"
#include "remote_units/unit_logins.h"
#include "static_leases/static_leases.h"
#include "traffic_samples/traffic_samples.h"
#include "tree_paths.h"

using namespace quillet;
using state_db::init_db;

namespace {

namespace fs = std::filesystem;

// Time stands still unless a test moves it: the clock source reads the member at each call, so
// adding to now is enough to tell rows written by a later start from those of the first one.
class StateDb : public ::testing::Test {
 protected:
  void SetUp() override { clock::set_now_source([this] { return now; }); }
  // The installed source captures this, so it has to be taken out before the fixture object goes
  // away; otherwise the next clock read would go through a dangling pointer.
  void TearDown() override { clock::set_now_source({}); }
  std::int64_t now = 1700000000;
};

// Reduces a query to the first column of each row, as text, so that numbers compare as strings
// too: a count of three is "3". Callers choose queries whose first column has a value, because the
// result of as_text() is dereferenced at once.
std::vector<std::string> names(db::Connection& conn, const std::string& sql, const db::Params& params = {}) {
  std::vector<std::string> out;
  // The result has a name so that it outlives the loop; a temporary inside the range expression
  // could be destroyed before the first row is read.
  const auto result = conn.execute(sql, params);
  for (const auto& row : result.fetchall()) out.push_back(*row[0].as_text());
  return out;
}

// The cid order is the table's own column order, in which ALTER TABLE puts a new column last. That
// is why tests can look at back() to see whether the latest addition arrived. An unknown table
// gives an empty list, so back() is used only on tables known to exist.
std::vector<std::string> columns_of(db::Connection& conn, const std::string& table) {
  return names(conn, "SELECT name FROM pragma_table_info(?) ORDER BY cid", {table});
}

// config as "key=value@updated_at", rates as "id:coins/minutes/validity/name/active/locked@created,updated".
std::vector<std::string> config_rows(db::Connection& conn) {
  std::vector<std::string> out;
  // Ordering by key makes the expected lists alphabetical, whatever order the seeds were inserted
  // in.
  const auto result = conn.execute("SELECT key, value, updated_at FROM config ORDER BY key");
  for (const auto& r : result.fetchall())
    out.push_back(*r["key"].as_text() + "=" + *r["value"].as_text() + "@" + *r["updated_at"].as_text());
  return out;
}

// Ordering by id and printing the id shows which of several duplicates survived and which rows are
// new: in "14:1/12/24/..." the 1-coin rate was inserted after id 13.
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
  // Opened without a path, this is the same file init_db upgrades afterwards. The connection
  // closes when the function returns, so it holds no lock against the upgrade.
  auto conn = db::open_db(false);
  // The script leaves nothing to commit, unlike a write through execute. Its rates give 5 coins
  // three times, under ids 4, 9 and 12, so keeping MIN(id) leaves id 4. The highest id, 13, makes
  // 14 the next one AUTOINCREMENT hands out. Tables not listed here, such as coin_events, are
  // created whole by the upgrade and need no added column.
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

// Alphabetical, as the queries sort by name. SQLite's own tables, such as the sqlite_sequence that
// AUTOINCREMENT brings, are filtered out by those queries. A table added to the schema has to be
// added here too.
const std::vector<std::string> SCHEMA_TABLES = {
    "abuse_log",   "abuse_throttle", "cash_pickups", "client_grants",   "coin_events",    "coin_sessions", "config",
    "credited_extensions", "credited_purchases", "pppoe_users", "purchase_codes", "rates", "remote_units",
    "rosapi_profiles", "schema_version", "vouchers"};

// Only indexes named idx_ count here; the automatic ones behind UNIQUE and text primary keys are
// checked in the schema test. The list includes idx_rates_coins and idx_coin_events_journal_seq,
// which exist only after the full upgrade, not after SCHEMA_SQL alone.
const std::vector<std::string> SCHEMA_INDEXES = {
    "idx_abuse_log_key",           "idx_abuse_log_ts",           "idx_abuse_throttle_last_attempt",
    "idx_abuse_throttle_locked",   "idx_cash_pickups_device",    "idx_client_grants_vlan_rosid",
    "idx_coin_events_journal_seq", "idx_coin_events_ts_unix",    "idx_pppoe_users_username",
    "idx_purchase_codes_token",    "idx_rates_coins",            "idx_rosapi_profiles_vlan_rosid",
    "idx_vouchers_mac",            "idx_vouchers_status"};

}  // namespace

TEST_F(StateDb, FreshStartCreatesDirectorySchemaSeedsAndVersion) {
  // The sandbox mounts a tmpfs there; take it away to start from nothing.
  ASSERT_EQ(umount2("/var/lib/quillet", MNT_DETACH), 0);
  // Detaching the mount uncovers the directory it was mounted on. That goes as well, so that
  // migrate has to create the path before SQLite can open a file in it.
  fs::remove_all("/var/lib/quillet");
  ASSERT_FALSE(fs::exists("/var/lib/quillet"));

  testkit::LogCapture logs;
  auto conn = init_db();
  EXPECT_TRUE(fs::exists("/var/lib/quillet/state.db"));
  // An empty log shows that no column was added: the CREATE TABLE statements already contain each
  // column of the upgrade list, so every probe finds its column and returns early.
  EXPECT_TRUE(logs.lines().empty()) << logs.text();
  EXPECT_FALSE(conn->in_transaction());

  EXPECT_EQ(names(*conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            SCHEMA_TABLES);
  EXPECT_EQ(names(*conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
            SCHEMA_INDEXES);
  // WAL mode is stored in the file. It was set on the connection migrate used and closed, and this
  // other connection still reports it.
  EXPECT_EQ(names(*conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(config_rows(*conn), (std::vector<std::string>{
                                    "coin_pulse_ms=80@1700000000", "gpiochip=/dev/gpiochip0@1700000000",
                                    "max_coins_per_minute=60@1700000000", "pulse_line=12@1700000000",
                                    "slot_power_active_high=1@1700000000", "slot_power_line=11@1700000000"}));
  EXPECT_EQ(rate_rows(*conn), (std::vector<std::string>{"1:1/12/24/P1 = 12 min/1/1@1700000000,1700000000",
                                                         "2:5/60/120/P5 = 60 min/1/0@1700000000,1700000000",
                                                         "3:10/120/240/P10 = 120 min/1/0@1700000000,1700000000"}));
  // A new file gets the current version only; version rows of earlier releases appear just on
  // files that passed through them.
  EXPECT_EQ(names(*conn, "SELECT version FROM schema_version"), std::vector<std::string>{"2"});
  EXPECT_EQ(columns_of(*conn, "vouchers").back(), "lease_ends_ms");

  // Visible to other connections at once: nothing is left uncommitted.
  auto other = db::open_db(true);
  // A second connection sees committed data only, so the three seeded rates prove that migrate
  // ended its transaction.
  EXPECT_EQ(names(*other, "SELECT COUNT(*) FROM rates"), std::vector<std::string>{"3"});
}

TEST_F(StateDb, OlderFileGetsColumnsAppendedDuplicatesCollapsedAndOnlyTheLockedSeed) {
  write_older_file();
  // Capturing from Debug upwards makes the comparison below cover the quieter levels as well.
  testkit::LogCapture logs(logging::Level::Debug);
  auto conn = init_db();

  // The lines follow the order of the upgrade list, nine of its twelve entries. The other three
  // concern coin_events and client_grants, which the older file lacks: SCHEMA_SQL creates them
  // complete before the list is walked.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "INFO schema migration: ALTER TABLE abuse_throttle ADD COLUMN consecutive_locks",
                              "INFO schema migration: ALTER TABLE vouchers ADD COLUMN client_ip",
                              "INFO schema migration: ALTER TABLE vouchers ADD COLUMN shelf_life_minutes",
                              "INFO schema migration: ALTER TABLE vouchers ADD COLUMN manual_pause",
                              "INFO schema migration: ALTER TABLE vouchers ADD COLUMN source_vlan",
                              "INFO schema migration: ALTER TABLE vouchers ADD COLUMN minute_began_ms",
                              "INFO schema migration: ALTER TABLE vouchers ADD COLUMN minute_served_ms",
                              "INFO schema migration: ALTER TABLE vouchers ADD COLUMN present_at_ms",
                              "INFO schema migration: ALTER TABLE vouchers ADD COLUMN lease_ends_ms"}));
  // The order differs from a new file's, where shelf_life_minutes follows validity_minutes; here
  // the added columns come after paid_coins in the order they were added. Code that reads vouchers
  // therefore has to go by column name, not by position.
  EXPECT_EQ(columns_of(*conn, "vouchers"),
            (std::vector<std::string>{"code", "mac", "minutes_total", "minutes_used", "validity_minutes",
                                      "created_at", "first_used_at", "last_seen_at", "expires_at", "status",
                                      "source", "rate_combo_json", "paid_pesos", "paid_coins", "client_ip",
                                      "shelf_life_minutes", "manual_pause", "source_vlan", "minute_began_ms",
                                      "minute_served_ms", "present_at_ms", "lease_ends_ms"}));
  auto voucher = conn->execute("SELECT * FROM vouchers").fetchone();
  // Stops the test here if the voucher was lost, since the checks below dereference the row.
  ASSERT_TRUE(voucher);
  EXPECT_TRUE((*voucher)["client_ip"].is_null());
  EXPECT_TRUE((*voucher)["shelf_life_minutes"].is_null());
  // SQLite accepts a new NOT NULL column only with a non-null default, and rows that existed
  // before read that default, 0 here. The added columns without a default read NULL.
  EXPECT_EQ((*voucher)["manual_pause"].as_int(), 0);
  EXPECT_TRUE((*voucher)["source_vlan"].is_null());
  // An older row's running minute begins at last_seen_at; nothing served is carried.
  EXPECT_TRUE((*voucher)["minute_began_ms"].is_null());
  EXPECT_EQ((*voucher)["minute_served_ms"].as_int(), 0);
  EXPECT_EQ(names(*conn, "SELECT consecutive_locks FROM abuse_throttle"), std::vector<std::string>{"0"});

  // The oldest of the 5-coin rows stays as it was. The box sold from its
  // rates before: a missing 10-coin rate is one its operator deleted, and
  // only the locked 1-coin rate, which no operator can delete, is added.
  EXPECT_EQ(rate_rows(*conn), (std::vector<std::string>{"4:5/50/100/five a/0/0@10,11",
                                                         "13:20/300/600/twenty/1/0@40,41",
                                                         "14:1/12/24/P1 = 12 min/1/1@1700000000,1700000000"}));
  // The 20-coin rate already exists as id 13, so the unique index created after the duplicates
  // were removed has to refuse a second one.
  EXPECT_THROW(conn->execute("INSERT INTO rates(coins, minutes, validity_minutes, name, created_at, updated_at) "
                             "VALUES (20, 1, 1, 'dup', 0, 0)"),
               db::DbError);
  // The connection opened a transaction before the refused insert, and the failed statement does
  // not end it.
  conn->rollback();

  // INSERT OR IGNORE leaves an existing key alone, both its value and its time: the operator's 7
  // is kept instead of the default 12. The other five defaults are added, which makes the six rows
  // counted next.
  EXPECT_EQ(names(*conn, "SELECT value || '@' || updated_at FROM config WHERE key = 'pulse_line'"),
            std::vector<std::string>{"7@1600000000"});
  EXPECT_EQ(names(*conn, "SELECT COUNT(*) FROM config"), std::vector<std::string>{"6"});
  // Versions accumulate, one row for each version the file has had: the upgrade inserts 2 beside
  // the old 1 and removes nothing.
  EXPECT_EQ(names(*conn, "SELECT version FROM schema_version ORDER BY version"),
            (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(names(*conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
            SCHEMA_INDEXES);
}

// Every service upgrades the file at its start. A rate the operator deleted
// or changed stays as the operator left it whichever service starts, and
// however often; only the locked 1-coin rate, which no operator can delete,
// comes back when it is missing.
TEST_F(StateDb, RerunChangesNothingAndBringsBackNoDeletedRate) {
  // Both entry points go through the same checks. They differ in how they treat a failure and in
  // whether a connection is returned, but must leave the same rows behind.
  const std::pair<const char*, std::function<void()>> starts[] = {
      {"the coin service's start", [] { init_db()->close(); }},
      {"another service's start", [] { state_db::migrate_at_start(); }},
  };
  for (const auto& [name, start] : starts) {
    SCOPED_TRACE(name);
    // The -wal and -shm files belong to the database beside them and have to go with it, so that
    // the next file does not start next to leftovers of the previous one. Removing a file that is
    // not there is no error.
    fs::remove(db::STATE_DB_PATH);
    fs::remove(std::string(db::STATE_DB_PATH) + "-wal");
    fs::remove(std::string(db::STATE_DB_PATH) + "-shm");
    now = 1700000000;
    start();
    {
      auto conn = db::open_db(false);
      // Plain SQL can delete the locked 1-coin rate too, which sets up both cases at once: a
      // locked rate that must return and an unlocked 5-coin rate that must not.
      conn->execute("DELETE FROM rates WHERE coins IN (1, 5)");
      conn->execute("UPDATE rates SET minutes = 99, active = 0 WHERE coins = 10");
      conn->commit();
    }
    // An hour on, a row written by the second start carries 1700003600, so a rewritten row cannot
    // pass for an untouched one.
    now += 3600;
    testkit::LogCapture logs;
    start();
    EXPECT_TRUE(logs.lines().empty()) << logs.text();
    auto conn = db::open_db(true);
    for (const auto& row : config_rows(*conn)) EXPECT_TRUE(row.ends_with("@1700000000")) << row;
    // The changed 10-coin rate keeps its edits and its id 3. The 1-coin rate returns as a new row
    // with id 4, because AUTOINCREMENT does not reuse the deleted id 1, and with the time of the
    // second start. The 5-coin rate stays away because the rates table was already there.
    EXPECT_EQ(rate_rows(*conn), (std::vector<std::string>{"3:10/99/240/P10 = 120 min/0/0@1700000000,1700000000",
                                                           "4:1/12/24/P1 = 12 min/1/1@1700003600,1700003600"}));
    EXPECT_EQ(names(*conn, "SELECT version FROM schema_version"), std::vector<std::string>{"2"});

    // Further starts on the now current file change no row at all.
    const auto config_before = config_rows(*conn);
    // Taken after the locked rate came back, so that from here on a start has nothing left to
    // restore.
    const auto rates_before = rate_rows(*conn);
    conn->close();
    for (int again = 0; again < 2; ++again) {
      now += 3600;
      start();
      auto reread = db::open_db(true);
      EXPECT_EQ(config_rows(*reread), config_before);
      EXPECT_EQ(rate_rows(*reread), rates_before);
    }
  }
}

TEST_F(StateDb, FailedColumnAdditionIsLoggedAndSwallowed) {
  auto conn = init_db();
  // Capturing begins after init_db, so only the failing call can add a line.
  testkit::LogCapture logs;
  // For an unknown table the probe finds no rows, just as for a missing column, so the code goes
  // on to the ALTER, and that is the statement that fails.
  state_db::_migrate_add_column(*conn, "no_such_table", "extra", "TEXT");
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"WARNING schema migration ALTER no_such_table ADD extra failed: no such table: no_such_table"});
  // Neither the probe nor the failed ALTER leaves a transaction open, so a caller that had none
  // has nothing to roll back.
  EXPECT_FALSE(conn->in_transaction());
  // The connection stays usable.
  EXPECT_EQ(names(*conn, "SELECT COUNT(*) FROM rates"), std::vector<std::string>{"3"});
}

// Pins the full shape of a new database, so any change to a type, default, key or index has to be
// repeated here. Constraints over several columns, such as UNIQUE (vlan, name), do not show in the
// column strings; they appear in the index list at the end as automatic indexes.
TEST_F(StateDb, EveryColumnAndIndexAsTheSchemaDefinesThem) {
  auto conn = init_db();
  // Per table: "name TYPE" plus " NOT NULL", " DEFAULT x" and " PK" where set.
  const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
      {"schema_version", {"version INTEGER PK"}},
      {"config", {"key TEXT PK", "value TEXT NOT NULL", "updated_at INTEGER NOT NULL"}},
      {"coin_events",
       {"id INTEGER PK", "ts_unix INTEGER NOT NULL", "ts_monotonic_ns INTEGER NOT NULL", "journal_seq INTEGER"}},
      {"rates",
       {"id INTEGER PK", "coins INTEGER NOT NULL", "minutes INTEGER NOT NULL", "validity_minutes INTEGER NOT NULL",
        "name TEXT NOT NULL", "active INTEGER NOT NULL DEFAULT 1", "locked INTEGER NOT NULL DEFAULT 0",
        "created_at INTEGER NOT NULL", "updated_at INTEGER NOT NULL"}},
      {"vouchers",
       {"code TEXT PK", "mac TEXT NOT NULL", "minutes_total INTEGER NOT NULL",
        "minutes_used INTEGER NOT NULL DEFAULT 0", "validity_minutes INTEGER NOT NULL", "shelf_life_minutes INTEGER",
        "created_at INTEGER NOT NULL", "first_used_at INTEGER", "last_seen_at INTEGER", "expires_at INTEGER NOT NULL",
        "status TEXT NOT NULL", "source TEXT NOT NULL", "source_vlan INTEGER", "rate_combo_json TEXT",
        "paid_pesos INTEGER NOT NULL", "paid_coins INTEGER NOT NULL", "client_ip TEXT",
        "manual_pause INTEGER NOT NULL DEFAULT 0", "minute_began_ms INTEGER",
        "minute_served_ms INTEGER NOT NULL DEFAULT 0", "present_at_ms INTEGER", "lease_ends_ms INTEGER"}},
      {"abuse_throttle",
       {"key TEXT PK", "fail_count INTEGER NOT NULL DEFAULT 0", "last_attempt_at INTEGER NOT NULL",
        "locked_until_unix INTEGER NOT NULL DEFAULT 0", "consecutive_locks INTEGER NOT NULL DEFAULT 0"}},
      {"abuse_log",
       {"id INTEGER PK", "ts_unix INTEGER NOT NULL", "key TEXT NOT NULL", "event TEXT NOT NULL", "fail_count INTEGER",
        "locked_until_unix INTEGER", "actor TEXT NOT NULL"}},
      {"remote_units",
       {"vlan INTEGER PK", "subnet TEXT NOT NULL", "created_at INTEGER NOT NULL", "pool_start_octet INTEGER",
        "pool_end_octet INTEGER", "bw_per_client_down_kbps INTEGER", "bw_per_client_up_kbps INTEGER",
        "bw_total_down_kbps INTEGER", "bw_total_up_kbps INTEGER", "esp_ip TEXT", "esp_seen_at INTEGER",
        "centralize_vouchers INTEGER NOT NULL DEFAULT 0"}},
      {"client_grants",
       {"id INTEGER PK", "vlan INTEGER NOT NULL", "ros_id TEXT NOT NULL", "name TEXT NOT NULL",
        "password TEXT NOT NULL DEFAULT ''", "profile TEXT NOT NULL DEFAULT ''", "server TEXT NOT NULL DEFAULT ''",
        "limit_uptime_s INTEGER NOT NULL DEFAULT 0", "comment TEXT NOT NULL DEFAULT ''",
        "mac TEXT NOT NULL DEFAULT ''", "expires_at INTEGER", "status TEXT NOT NULL DEFAULT 'idle'",
        "manual_pause INTEGER NOT NULL DEFAULT 0", "used_s INTEGER NOT NULL DEFAULT 0",
        "client_ip TEXT NOT NULL DEFAULT ''", "last_seen_at INTEGER", "created_at INTEGER NOT NULL",
        "updated_at INTEGER NOT NULL", "present_at_ms INTEGER", "lease_ends_ms INTEGER"}},
      {"cash_pickups",
       {"id INTEGER PK", "device_key TEXT NOT NULL", "collected_at INTEGER NOT NULL", "period_from INTEGER NOT NULL",
        "expected_coins INTEGER NOT NULL DEFAULT 0", "expected_pesos INTEGER NOT NULL DEFAULT 0",
        "odo_coins INTEGER NOT NULL DEFAULT 0", "odo_pesos INTEGER NOT NULL DEFAULT 0",
        "odo_custom INTEGER NOT NULL DEFAULT 0", "odo_sales INTEGER NOT NULL DEFAULT 0", "counted_coins INTEGER",
        "note TEXT NOT NULL DEFAULT ''", "created_at INTEGER NOT NULL"}},
      {"rosapi_profiles",
       {"id INTEGER PK", "vlan INTEGER NOT NULL", "ros_id TEXT NOT NULL", "name TEXT NOT NULL",
        "rate_limit TEXT NOT NULL DEFAULT ''", "keepalive_timeout TEXT NOT NULL DEFAULT ''",
        "created_at INTEGER NOT NULL", "updated_at INTEGER NOT NULL"}},
      {"pppoe_users",
       {"id INTEGER PK", "username TEXT NOT NULL", "password TEXT NOT NULL DEFAULT ''",
        "down_kbps INTEGER NOT NULL DEFAULT 0", "up_kbps INTEGER NOT NULL DEFAULT 0", "expires_at INTEGER",
        "status TEXT NOT NULL DEFAULT 'active'", "created_at INTEGER NOT NULL", "updated_at INTEGER NOT NULL"}},
      {"coin_sessions",
       {"id INTEGER PK", "kind TEXT NOT NULL", "client_ip TEXT NOT NULL", "mac TEXT NOT NULL DEFAULT ''",
        "voucher_code TEXT", "baseline_event_count INTEGER NOT NULL", "started_at INTEGER NOT NULL",
        "token_hash TEXT NOT NULL DEFAULT ''"}},
      {"credited_extensions",
       {"client_ip TEXT NOT NULL PK", "session_id INTEGER NOT NULL", "token_hash TEXT NOT NULL", "answer TEXT NOT NULL",
        "credited_at INTEGER NOT NULL"}},
      {"credited_purchases",
       {"client_ip TEXT NOT NULL PK", "session_id INTEGER NOT NULL", "mac TEXT NOT NULL DEFAULT ''",
        "token_hash TEXT NOT NULL", "voucher_code TEXT NOT NULL", "credited_at INTEGER NOT NULL"}},
      {"purchase_codes",
       {"session_id INTEGER NOT NULL PK", "mac TEXT NOT NULL DEFAULT ''", "token_hash TEXT NOT NULL",
        "voucher_code TEXT NOT NULL", "credited_at INTEGER NOT NULL"}},
  };
  for (const auto& [table, expected] : tables) {
    SCOPED_TRACE(table);
    // notnull is quoted because it is also an SQL keyword in SQLite. It is set only where the
    // table says so: config.key is "TEXT PK" while credited_extensions.client_ip is "TEXT NOT NULL
    // PK". The default comes back as its SQL text, so an empty string default prints as two
    // quotes.
    EXPECT_EQ(names(*conn,
                    "SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN ' NOT NULL' ELSE '' END"
                    " || CASE WHEN dflt_value IS NULL THEN '' ELSE ' DEFAULT ' || dflt_value END"
                    " || CASE WHEN pk THEN ' PK' ELSE '' END FROM pragma_table_info(?) ORDER BY cid",
                    {table}),
              expected);
  }

  // AUTOINCREMENT everywhere but abuse_log and the tables keyed by their own value.
  EXPECT_EQ(names(*conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%AUTOINCREMENT%' "
                         "ORDER BY name"),
            (std::vector<std::string>{"cash_pickups", "client_grants", "coin_events", "coin_sessions", "pppoe_users",
                                      "rates", "rosapi_profiles"}));

  // Every index of every table: "table: name unique origin (columns)"; origin c is
  // CREATE INDEX, u a UNIQUE constraint, pk the text primary key.
  EXPECT_EQ(names(*conn,
                  "SELECT m.name || ': ' || i.name || ' ' || i.\"unique\" || ' ' || i.origin || ' (' ||"
                  " (SELECT group_concat(x.name || CASE WHEN x.desc THEN ' DESC' ELSE '' END, ', ')"
                  "  FROM (SELECT * FROM pragma_index_xinfo(i.name) WHERE key ORDER BY seqno) x) || ')'"
                  " FROM sqlite_master m, pragma_index_list(m.name) i WHERE m.type = 'table' ORDER BY 1"),
            (std::vector<std::string>{
                "abuse_log: idx_abuse_log_key 0 c (key)",
                "abuse_log: idx_abuse_log_ts 0 c (ts_unix)",
                "abuse_throttle: idx_abuse_throttle_last_attempt 0 c (last_attempt_at)",
                "abuse_throttle: idx_abuse_throttle_locked 0 c (locked_until_unix)",
                "abuse_throttle: sqlite_autoindex_abuse_throttle_1 1 pk (key)",
                "cash_pickups: idx_cash_pickups_device 0 c (device_key, collected_at DESC)",
                "client_grants: idx_client_grants_vlan_rosid 0 c (vlan, ros_id)",
                "client_grants: sqlite_autoindex_client_grants_1 1 u (vlan, name)",
                "coin_events: idx_coin_events_journal_seq 1 c (journal_seq)",
                "coin_events: idx_coin_events_ts_unix 0 c (ts_unix)",
                "config: sqlite_autoindex_config_1 1 pk (key)",
                "credited_extensions: sqlite_autoindex_credited_extensions_1 1 pk (client_ip)",
                "credited_purchases: sqlite_autoindex_credited_purchases_1 1 pk (client_ip)",
                "pppoe_users: idx_pppoe_users_username 0 c (username)",
                "pppoe_users: sqlite_autoindex_pppoe_users_1 1 u (username)",
                "purchase_codes: idx_purchase_codes_token 0 c (token_hash)",
                "rates: idx_rates_coins 1 c (coins)",
                "rosapi_profiles: idx_rosapi_profiles_vlan_rosid 0 c (vlan, ros_id)",
                "rosapi_profiles: sqlite_autoindex_rosapi_profiles_1 1 u (vlan, name)",
                "vouchers: idx_vouchers_mac 0 c (mac)",
                "vouchers: idx_vouchers_status 0 c (status)",
                "vouchers: sqlite_autoindex_vouchers_1 1 pk (code)",
            }));

  // The script alone leaves idx_rates_coins to init_db.
  EXPECT_EQ(std::string_view(state_db::SCHEMA_SQL).find("idx_rates_coins"), std::string_view::npos);
}

TEST_F(StateDb, ReturnedConnectionWaitsFiveSecondsAndSyncsNormally) {
  auto conn = init_db();
  EXPECT_EQ(names(*conn, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
  // The synchronous setting belongs to a connection and is not stored in the file, so init_db has
  // to set it on the connection it returns; one set inside migrate would be gone with that
  // connection.
  EXPECT_EQ(names(*conn, "PRAGMA synchronous"), std::vector<std::string>{"1"});  // NORMAL
}

// Another process keeps the file locked for writing beyond the busy wait:
// the upgrade fails as a whole, keeping nothing and logging nothing, and
// the next start completes it.
TEST_F(StateDb, LockedFileFailsTheWholeUpgradeAndTheNextStartCompletesIt) {
  // Starts from a finished file, so that the two changes below are the only differences the
  // upgrade could act on or wrongly undo.
  init_db()->close();
  {
    auto conn = db::open_db(false);
    // Without this column the next upgrade has real work to do, which is what makes a half-done
    // upgrade visible.
    conn->executescript("ALTER TABLE abuse_throttle DROP COLUMN consecutive_locks");
    conn->executescript("DELETE FROM rates WHERE coins = 5");
  }
  auto blocker = db::open_db(false);
  // The insert opens a transaction and is not committed, so this connection holds the write lock
  // until the rollback further down.
  blocker->execute("INSERT INTO coin_events(ts_unix, ts_monotonic_ns) VALUES (1, 1)");
  testkit::LogCapture logs;
  try {
    // BEGIN IMMEDIATE asks for the write lock before any step of the upgrade and gives up after
    // the busy wait, so this call takes about five seconds.
    state_db::migrate();
    ADD_FAILURE() << "upgraded";
  } catch (const db::DbError& e) {
    EXPECT_EQ(std::string(e.what()), "database is locked");
  }
  // migrate reports by throwing; the warning is written by migrate_at_start. A column warning
  // would mean that the upgrade had gone on without the lock.
  EXPECT_TRUE(logs.lines().empty()) << logs.text();
  blocker->rollback();
  {
    auto conn = db::open_db(true);
    EXPECT_NE(columns_of(*conn, "abuse_throttle").back(), "consecutive_locks");
    // The 1-coin and 10-coin rates remain. The count is the same after the completed upgrade
    // below, since a deleted unlocked rate is not seeded again into an existing table.
    EXPECT_EQ(names(*conn, "SELECT COUNT(*) FROM rates"), std::vector<std::string>{"2"});
  }
  auto conn = init_db();
  // ALTER TABLE appends, so the restored column is the last one again.
  EXPECT_EQ(columns_of(*conn, "abuse_throttle").back(), "consecutive_locks");
  EXPECT_EQ(names(*conn, "SELECT COUNT(*) FROM rates"), std::vector<std::string>{"2"});
}

// Every service upgrades the file at its start, and the box starts them
// all at once: on a file of an earlier release, two upgrades that start
// together both succeed, and each column is added once.
TEST_F(StateDb, TwoServicesUpgradingAtOnceBothSucceed) {
  // How the two threads interleave is up to the scheduler, so the race is run ten times, each time
  // on a newly written older file.
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    fs::remove(db::STATE_DB_PATH);
    fs::remove(std::string(db::STATE_DB_PATH) + "-wal");
    fs::remove(std::string(db::STATE_DB_PATH) + "-shm");
    write_older_file();
    testkit::LogCapture logs;
    std::atomic<int> ready = 0;
    std::atomic<int> failed = 0;
    std::vector<std::thread> services;
    for (int i = 0; i < 2; ++i)
      services.emplace_back([&] {
        // Each thread announces itself and spins until both are there, so that neither finishes
        // its upgrade before the other has even started.
        ++ready;
        while (ready < 2) std::this_thread::yield();
        // An exception that leaves a thread's function ends the whole process, so it is counted
        // here and judged after the join.
        try {
          state_db::migrate();
        } catch (const std::exception&) {
          ++failed;
        }
      });
    // Both threads have to be finished before the counter, the log and the file are read.
    for (auto& service : services) service.join();
    EXPECT_EQ(failed, 0);
    const auto lines = logs.lines();
    // The second upgrade waits for the lock and probes only once it holds it, so it finds the
    // column there. Had both probed before locking, the slower ALTER would fail with a logged
    // warning and no exception, which the failure counter cannot show; hence the look at the log.
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "INFO schema migration: ALTER TABLE vouchers ADD COLUMN lease_ends_ms"),
        1)
        << logs.text();
    // rfind with position 0 matches only at the start of the line, so a warning from either
    // upgrade fails here.
    for (const auto& line : lines) EXPECT_EQ(line.rfind("INFO schema migration: ALTER TABLE ", 0), 0u) << line;
    auto conn = db::open_db(true);
    EXPECT_EQ(columns_of(*conn, "vouchers").back(), "lease_ends_ms");
    // The three are the surviving 5-coin rate, the 20-coin rate and the locked 1-coin rate, which
    // only one of the two upgrades inserted.
    EXPECT_EQ(names(*conn, "SELECT COUNT(*) FROM rates"), std::vector<std::string>{"3"});
  }
}

namespace {

// Each column of table as "name TYPE[ NOT NULL][ DEFAULT x][ PK]".
std::vector<std::string> column_defs(db::Connection& conn, const std::string& table) {
  // The whole definition is one string, so two databases can be compared by equality: a column
  // with a changed type or default counts as missing under its old definition.
  return names(conn,
               "SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN ' NOT NULL' ELSE '' END"
               " || CASE WHEN dflt_value IS NULL THEN '' ELSE ' DEFAULT ' || dflt_value END"
               " || CASE WHEN pk THEN ' PK' ELSE '' END FROM pragma_table_info(?) ORDER BY cid",
               {table});
}

// What refuses a row of table: each unique index (its primary key among
// them) as "(columns)".
std::vector<std::string> unique_keys(db::Connection& conn, const std::string& table) {
  // Keys are told apart by their columns, not by index name, so the same rule matches whether it
  // came from a constraint or from CREATE UNIQUE INDEX. An INTEGER PRIMARY KEY is the row id
  // itself and has no index, so it is not listed.
  return names(conn,
               "SELECT '(' || (SELECT group_concat(x.name, ', ') FROM (SELECT * FROM pragma_index_info(i.name)"
               " ORDER BY seqno) x) || ')' FROM pragma_index_list(?) i WHERE i.\"unique\" ORDER BY 1",
               {table});
}

bool holds(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

}  // namespace

// A box taken back one release runs the release before on the database
// this release used, whether this release set the box up or updated it from
// that release (lab/last-release/state.sql, a database that release left
// after a sale): every table, column, index and key that release made is
// there as it made them, and nothing this release added refuses a row that
// release writes (an added column is nullable or has a default, an added
// unique key is on a table of this release's own). The admin's own tables
// are its tests' to check.
TEST_F(StateDb, TheReleaseBeforeFindsEachOfItsTablesAsItMadeIt) {
  const std::string older_path = "/var/lib/quillet/release-before.db";
  // This connection stays open for both boxes: it is the reference for every comparison and the
  // source of the copy in the second one.
  auto older = db::open_db(false, older_path);
  older->executescript(read_file(testkit::source_path("lab/last-release/state.sql")));
  const auto older_tables =
      names(*older, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  // Makes sure the script really produced that release's tables. With an empty list the loops
  // below would check nothing and pass.
  ASSERT_TRUE(holds(older_tables, "credited_purchases"));
  const auto older_indexes = names(*older, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");

  // Each box comes with the step that prepares the file before init_db: nothing for a new one, a
  // copy of the older database for an updated one.
  const std::pair<std::string, std::function<void()>> boxes[] = {
      {"set up by this release", [] {}},
      {"updated from the release before",
       [&] { older->executescript(std::string("VACUUM INTO '") + db::STATE_DB_PATH + "'"); }},
  };
  for (const auto& [box, before] : boxes) {
    SCOPED_TRACE(box);
    // This has to come before the preparing step, because VACUUM INTO refuses a target file that
    // already has content.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(std::string(db::STATE_DB_PATH) + suffix);
    before();
    auto conn = init_db();
    // The tables of the libraries that make their own; the admin's own two
    // (audit_log, owner_devices) are left to it.
    for (const char* script : {static_leases::SCHEMA_SQL, traffic_samples::SCHEMA_SQL, remote_units::UNIT_LOGINS_SQL})
      conn->executescript(script);
    const auto indexes = names(*conn, "SELECT name FROM sqlite_master WHERE type = 'index'");
    // Here only the names are compared; which columns make a row unique is checked per table
    // further down.
    for (const auto& index : older_indexes) {
      if (index.starts_with("idx_audit_log_")) continue;
      EXPECT_TRUE(holds(indexes, index)) << index;
    }
    const auto tables = names(*conn, "SELECT name FROM sqlite_master WHERE type = 'table'");
    // The loop walks the older tables, so a table only this release has is not looked at: the
    // older release does not write to it, and its keys can refuse nothing.
    for (const auto& table : older_tables) {
      SCOPED_TRACE(table);
      if (table == "audit_log" || table == "owner_devices") continue;
      // Without the table the column and key comparisons mean nothing, so the test ends here
      // instead of reporting each column as missing.
      ASSERT_TRUE(holds(tables, table));
      const auto was = column_defs(*older, table);
      const auto is = column_defs(*conn, table);
      // Only presence counts, not position, since an updated file has its added columns at the end
      // and a new one may have them in between.
      for (const auto& column : was) EXPECT_TRUE(holds(is, column)) << column;
      for (const auto& column : is) {
        if (holds(was, column)) continue;
        EXPECT_EQ(column.find(" PK"), std::string::npos) << column;
        // The older release's inserts do not name an added column, so SQLite fills in its default
        // or NULL. "INTEGER" and "INTEGER NOT NULL DEFAULT 0" both allow that; "INTEGER NOT NULL"
        // alone would make each such insert fail.
        EXPECT_TRUE(column.find(" NOT NULL") == std::string::npos || column.find(" DEFAULT ") != std::string::npos)
            << column;
      }
      const auto keys_were = unique_keys(*older, table);
      // The comparison runs from new to old, the reverse of the column check: a unique key the
      // older release did not have could refuse a row it considers valid.
      for (const auto& key : unique_keys(*conn, table)) EXPECT_TRUE(holds(keys_were, key)) << key;
    }
  }
}
