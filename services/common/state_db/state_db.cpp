#include "state_db/state_db.h"

#include <filesystem>

#include "platform/clock.h"
#include "platform/logging.h"

namespace quillet::state_db {

const char* const SCHEMA_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY
);

CREATE TABLE IF NOT EXISTS config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS coin_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts_unix INTEGER NOT NULL,
    ts_monotonic_ns INTEGER NOT NULL,
    journal_seq INTEGER
);
CREATE INDEX IF NOT EXISTS idx_coin_events_ts_unix ON coin_events(ts_unix);

CREATE TABLE IF NOT EXISTS rates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    coins INTEGER NOT NULL,
    minutes INTEGER NOT NULL,
    validity_minutes INTEGER NOT NULL,
    name TEXT NOT NULL,
    active INTEGER NOT NULL DEFAULT 1,
    locked INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS vouchers (
    code TEXT PRIMARY KEY,
    mac TEXT NOT NULL,
    minutes_total INTEGER NOT NULL,
    minutes_used INTEGER NOT NULL DEFAULT 0,
    validity_minutes INTEGER NOT NULL,
    shelf_life_minutes INTEGER,
    created_at INTEGER NOT NULL,
    first_used_at INTEGER,
    last_seen_at INTEGER,
    expires_at INTEGER NOT NULL,
    status TEXT NOT NULL,
    source TEXT NOT NULL,
    source_vlan INTEGER,
    rate_combo_json TEXT,
    paid_pesos INTEGER NOT NULL,
    paid_coins INTEGER NOT NULL,
    client_ip TEXT,
    manual_pause INTEGER NOT NULL DEFAULT 0,
    minute_began_ms INTEGER,
    minute_served_ms INTEGER NOT NULL DEFAULT 0,
    present_at_ms INTEGER,
    lease_ends_ms INTEGER
);
CREATE INDEX IF NOT EXISTS idx_vouchers_status ON vouchers(status);
CREATE INDEX IF NOT EXISTS idx_vouchers_mac ON vouchers(mac);

CREATE TABLE IF NOT EXISTS abuse_throttle (
    key TEXT PRIMARY KEY,
    fail_count INTEGER NOT NULL DEFAULT 0,
    last_attempt_at INTEGER NOT NULL,
    locked_until_unix INTEGER NOT NULL DEFAULT 0,
    consecutive_locks INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_abuse_throttle_locked ON abuse_throttle(locked_until_unix);
CREATE INDEX IF NOT EXISTS idx_abuse_throttle_last_attempt ON abuse_throttle(last_attempt_at);

CREATE TABLE IF NOT EXISTS abuse_log (
    id INTEGER PRIMARY KEY,
    ts_unix INTEGER NOT NULL,
    key TEXT NOT NULL,
    event TEXT NOT NULL,
    fail_count INTEGER,
    locked_until_unix INTEGER,
    actor TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_abuse_log_ts ON abuse_log(ts_unix);
CREATE INDEX IF NOT EXISTS idx_abuse_log_key ON abuse_log(key);

CREATE TABLE IF NOT EXISTS remote_units (
    vlan INTEGER PRIMARY KEY,
    subnet TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    pool_start_octet INTEGER,
    pool_end_octet INTEGER,
    bw_per_client_down_kbps INTEGER,
    bw_per_client_up_kbps INTEGER,
    bw_total_down_kbps INTEGER,
    bw_total_up_kbps INTEGER,
    esp_ip TEXT,
    esp_seen_at INTEGER,
    centralize_vouchers INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS client_grants (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    vlan INTEGER NOT NULL,
    ros_id TEXT NOT NULL,
    name TEXT NOT NULL,
    password TEXT NOT NULL DEFAULT '',
    profile TEXT NOT NULL DEFAULT '',
    server TEXT NOT NULL DEFAULT '',
    limit_uptime_s INTEGER NOT NULL DEFAULT 0,
    comment TEXT NOT NULL DEFAULT '',
    mac TEXT NOT NULL DEFAULT '',
    expires_at INTEGER,
    status TEXT NOT NULL DEFAULT 'idle',
    manual_pause INTEGER NOT NULL DEFAULT 0,
    used_s INTEGER NOT NULL DEFAULT 0,
    client_ip TEXT NOT NULL DEFAULT '',
    last_seen_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    present_at_ms INTEGER,
    lease_ends_ms INTEGER,
    UNIQUE (vlan, name)
);
CREATE INDEX IF NOT EXISTS idx_client_grants_vlan_rosid ON client_grants(vlan, ros_id);

CREATE TABLE IF NOT EXISTS cash_pickups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_key TEXT NOT NULL,
    collected_at INTEGER NOT NULL,
    period_from INTEGER NOT NULL,
    expected_coins INTEGER NOT NULL DEFAULT 0,
    expected_pesos INTEGER NOT NULL DEFAULT 0,
    odo_coins INTEGER NOT NULL DEFAULT 0,
    odo_pesos INTEGER NOT NULL DEFAULT 0,
    odo_custom INTEGER NOT NULL DEFAULT 0,
    odo_sales INTEGER NOT NULL DEFAULT 0,
    counted_coins INTEGER,
    note TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cash_pickups_device ON cash_pickups(device_key, collected_at DESC);

CREATE TABLE IF NOT EXISTS rosapi_profiles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    vlan INTEGER NOT NULL,
    ros_id TEXT NOT NULL,
    name TEXT NOT NULL,
    rate_limit TEXT NOT NULL DEFAULT '',
    keepalive_timeout TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (vlan, name)
);
CREATE INDEX IF NOT EXISTS idx_rosapi_profiles_vlan_rosid ON rosapi_profiles(vlan, ros_id);

CREATE TABLE IF NOT EXISTS pppoe_users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password TEXT NOT NULL DEFAULT '',
    down_kbps INTEGER NOT NULL DEFAULT 0,
    up_kbps INTEGER NOT NULL DEFAULT 0,
    expires_at INTEGER,
    status TEXT NOT NULL DEFAULT 'active',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pppoe_users_username ON pppoe_users(username);
)SQL";

const char* const COIN_SESSIONS_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS coin_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    client_ip TEXT NOT NULL,
    mac TEXT NOT NULL DEFAULT '',
    voucher_code TEXT,
    baseline_event_count INTEGER NOT NULL,
    started_at INTEGER NOT NULL,
    token_hash TEXT NOT NULL DEFAULT ''
)
)SQL";

// The answer of each client's last credited extension, kept across a restart.
const char* const CREDITED_EXTENSIONS_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS credited_extensions (
    client_ip TEXT NOT NULL PRIMARY KEY,
    session_id INTEGER NOT NULL,
    token_hash TEXT NOT NULL,
    answer TEXT NOT NULL,
    credited_at INTEGER NOT NULL
)
)SQL";

// Each client's last credited purchase and the code it bought: the record
// the release before reads and writes, kept and filled beside the one below.
const char* const CREDITED_PURCHASES_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS credited_purchases (
    client_ip TEXT NOT NULL PRIMARY KEY,
    session_id INTEGER NOT NULL,
    mac TEXT NOT NULL DEFAULT '',
    token_hash TEXT NOT NULL,
    voucher_code TEXT NOT NULL,
    credited_at INTEGER NOT NULL
)
)SQL";

// Each credited purchase and the code it bought, kept across a restart:
// its page, however late it asks and from whatever address, learns the
// code was saved, whatever else bought from that address since.
const char* const PURCHASE_CODES_SQL = R"SQL(
CREATE TABLE IF NOT EXISTS purchase_codes (
    session_id INTEGER NOT NULL PRIMARY KEY,
    mac TEXT NOT NULL DEFAULT '',
    token_hash TEXT NOT NULL,
    voucher_code TEXT NOT NULL,
    credited_at INTEGER NOT NULL
)
)SQL";
const char* const PURCHASE_CODES_INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS idx_purchase_codes_token ON purchase_codes(token_hash)";

const std::vector<ConfigSeed> DEFAULT_CONFIG = {
    {"gpiochip", "/dev/gpiochip0"},   {"pulse_line", "12"},   {"slot_power_line", "11"},
    {"slot_power_active_high", "1"}, {"coin_pulse_ms", "80"}, {"max_coins_per_minute", "60"},
};

const std::vector<RateSeed> DEFAULT_RATES = {
    {1, 12, 24, "P1 = 12 min", 1},
    {5, 60, 120, "P5 = 60 min", 0},
    {10, 120, 240, "P10 = 120 min", 0},
};

namespace {

struct ColumnUpgrade {
  const char* table;
  const char* column;
  const char* coldef;
};

const ColumnUpgrade COLUMN_UPGRADES[] = {
    {"abuse_throttle", "consecutive_locks", "INTEGER NOT NULL DEFAULT 0"},
    {"vouchers", "client_ip", "TEXT"},
    {"vouchers", "shelf_life_minutes", "INTEGER"},
    {"vouchers", "manual_pause", "INTEGER NOT NULL DEFAULT 0"},
    {"vouchers", "source_vlan", "INTEGER"},
    {"coin_events", "journal_seq", "INTEGER"},
    // Older rows have neither: their running minute begins at last_seen_at.
    {"vouchers", "minute_began_ms", "INTEGER"},
    {"vouchers", "minute_served_ms", "INTEGER NOT NULL DEFAULT 0"},
    // When a pass or a connect last saw the device there.
    {"vouchers", "present_at_ms", "INTEGER"},
    // When the set entry of that sighting runs out by itself; none on
    // older rows, whose losses then count from present_at_ms.
    {"vouchers", "lease_ends_ms", "INTEGER"},
    // The same record of a grant's device; older rows have none, and a
    // loss of theirs counts from their last billed second.
    {"client_grants", "present_at_ms", "INTEGER"},
    {"client_grants", "lease_ends_ms", "INTEGER"},
};

}  // namespace

void _migrate_add_column(db::Connection& conn, std::string_view table, std::string_view column,
                         std::string_view coldef) {
  try {
    if (conn.execute("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", {table, column}).fetchone()) return;
    // A statement that fails changes nothing: the caller's transaction
    // keeps the steps before it.
    conn.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, coldef));
    logging::info("schema migration: ALTER TABLE {} ADD COLUMN {}", table, column);
  } catch (const std::exception& e) {
    logging::warning("schema migration ALTER {} ADD {} failed: {}", table, column, e.what());
  }
}

namespace {

// The address records hold purchases an earlier release credited (before
// this start, or after the box went back to it and forward again): each
// goes over as it is, still naming its purchase's token and device.
void purchase_codes_from_address_records(db::Connection& conn) {
  conn.execute(PURCHASE_CODES_SQL);
  conn.execute(PURCHASE_CODES_INDEX_SQL);
  conn.execute(
      "INSERT OR IGNORE INTO purchase_codes (session_id, mac, token_hash, voucher_code, credited_at) "
      "SELECT session_id, mac, token_hash, voucher_code, credited_at FROM credited_purchases");
}

}  // namespace

void ensure_coin_sessions(db::Connection& conn) {
  conn.execute(COIN_SESSIONS_SQL);
  conn.execute(CREDITED_EXTENSIONS_SQL);
  conn.execute(CREDITED_PURCHASES_SQL);
  purchase_codes_from_address_records(conn);
  // Rows of an earlier release have no token: no page owns them, the portal
  // finishes them for their device.
  _migrate_add_column(conn, "coin_sessions", "token_hash", "TEXT NOT NULL DEFAULT ''");
}

void migrate() {
  std::filesystem::create_directories(std::filesystem::path(DB_PATH).parent_path());
  auto conn = db::open_db(false, DB_PATH);
  // Outside any transaction: journal_mode cannot change inside one.
  conn->executescript("PRAGMA journal_mode=WAL");
  // Every step runs under the write lock, judging the file as it is once
  // the lock is held: a service that starts meanwhile waits and then finds
  // the work done, and a failure keeps none of it.
  conn->executescript("BEGIN IMMEDIATE");
  // The rates come with their table, on a box that never sold: afterwards
  // they are the operator's, and a rate the operator deleted stays deleted
  // whichever service starts.
  const bool new_rates_table =
      !conn->execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'rates'").fetchone();
  conn->executescript(SCHEMA_SQL);
  ensure_coin_sessions(*conn);

  for (const auto& u : COLUMN_UPGRADES) _migrate_add_column(*conn, u.table, u.column, u.coldef);
  // One row per journaled pulse at most; older rows have no seq.
  conn->execute("CREATE UNIQUE INDEX IF NOT EXISTS idx_coin_events_journal_seq ON coin_events(journal_seq)");

  const std::int64_t now = clock::now();
  for (const auto& seed : DEFAULT_CONFIG)
    conn->execute("INSERT OR IGNORE INTO config(key, value, updated_at) VALUES (?, ?, ?)", {seed.key, seed.value, now});

  conn->execute("DELETE FROM rates WHERE id NOT IN (  SELECT MIN(id) FROM rates GROUP BY coins)");
  conn->execute("CREATE UNIQUE INDEX IF NOT EXISTS idx_rates_coins ON rates(coins)");
  for (const auto& r : DEFAULT_RATES) {
    // A locked rate cannot be deleted: a missing one comes back.
    if (!new_rates_table && !r.locked) continue;
    conn->execute(
        "INSERT OR IGNORE INTO rates(coins, minutes, validity_minutes, name, active, locked, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, 1, ?, ?, ?)",
        {r.coins, r.minutes, r.validity_minutes, r.name, r.locked, now, now});
  }
  conn->execute("INSERT OR IGNORE INTO schema_version(version) VALUES (?)", {SCHEMA_VERSION});
  conn->commit();
}

void migrate_at_start() {
  try {
    migrate();
  } catch (const std::exception& e) {
    logging::warning("state database upgrade failed (continuing): {}", e.what());
  }
}

std::unique_ptr<db::Connection> init_db() {
  migrate();
  auto conn = db::open_db(false, DB_PATH);
  conn->executescript("PRAGMA synchronous=NORMAL");
  return conn;
}

}  // namespace quillet::state_db
