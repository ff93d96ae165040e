/*
 * Holds one SQL script as a string constant that a test can run on an empty SQLite database to get
 * the tables and indexes of an earlier schema. Nothing here opens a database or runs the script;
 * the including code does both. The script is many statements in one string, so it needs a call
 * that runs them all, such as sqlite3_exec, as sqlite3_prepare_v2 compiles just the first. It
 * creates structure and no rows, so schema_version is empty after it, and a test that needs a
 * version number or old data must insert them itself.
 */
#pragma once

// The state database as the release before the login records (commit
// 391d105) created it: its schema script, word for word, for tests of what an
// update finds on a box in use.

namespace quillet::testkit {

// Each CREATE has IF NOT EXISTS, so a second run changes nothing, but a table already there under
// the same name keeps its own columns. A test's inserts must fill the NOT NULL columns that have
// no DEFAULT: a coin_events row needs ts_unix and ts_monotonic_ns, while id is assigned and
// journal_seq may stay NULL. client_grants and rosapi_profiles refuse a second row with the same
// vlan and name, yet their ros_id indexes are not unique, so two rows may share a ros_id.
// AUTOINCREMENT ids are not used again after a delete; abuse_log's plain INTEGER PRIMARY KEY may
// reuse its highest.
inline constexpr const char* PREVIOUS_RELEASE_SCHEMA_SQL = R"SQL(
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
    manual_pause INTEGER NOT NULL DEFAULT 0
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

}  // namespace quillet::testkit
