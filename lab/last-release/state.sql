PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE schema_version (
    version INTEGER PRIMARY KEY
);
INSERT INTO schema_version VALUES(2);
CREATE TABLE config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
INSERT INTO config VALUES('gpiochip','/dev/gpiochip0',1797548823);
INSERT INTO config VALUES('pulse_line','12',1797548823);
INSERT INTO config VALUES('slot_power_line','11',1797548823);
INSERT INTO config VALUES('slot_power_active_high','1',1797548823);
INSERT INTO config VALUES('coin_pulse_ms','80',1797548823);
INSERT INTO config VALUES('max_coins_per_minute','60',1797548823);
INSERT INTO config VALUES('lan_dns_upstream','192.0.2.1',1797548823);
INSERT INTO config VALUES('session_tick_interval_s','60',1797548828);
INSERT INTO config VALUES('pending_voucher_max_age_s','3600',1797548828);
INSERT INTO config VALUES('session_idle_timeout_s','30',1797548828);
INSERT INTO config VALUES('rosapi_pass','CW2NVJ8429JW3946',1797548828);
CREATE TABLE coin_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts_unix INTEGER NOT NULL,
    ts_monotonic_ns INTEGER NOT NULL,
    journal_seq INTEGER
);
INSERT INTO coin_events VALUES(1,1797548842,1357506486018,1);
CREATE TABLE rates (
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
INSERT INTO rates VALUES(1,1,12,24,'P1 = 12 min',1,1,1797548823,1797548823);
INSERT INTO rates VALUES(2,5,60,120,'P5 = 60 min',1,0,1797548823,1797548823);
INSERT INTO rates VALUES(3,10,120,240,'P10 = 120 min',1,0,1797548823,1797548823);
CREATE TABLE vouchers (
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
INSERT INTO vouchers VALUES('FWVYS2C6','02:00:00:00:00:25',12,0,24,60,1797548846,NULL,NULL,1797552446,'pending','vend',NULL,'[{"coins": 1, "minutes": 12, "validity_minutes": 24, "count": 1}]',1,1,NULL,0,NULL,0,NULL,NULL);
CREATE TABLE abuse_throttle (
    key TEXT PRIMARY KEY,
    fail_count INTEGER NOT NULL DEFAULT 0,
    last_attempt_at INTEGER NOT NULL,
    locked_until_unix INTEGER NOT NULL DEFAULT 0,
    consecutive_locks INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE abuse_log (
    id INTEGER PRIMARY KEY,
    ts_unix INTEGER NOT NULL,
    key TEXT NOT NULL,
    event TEXT NOT NULL,
    fail_count INTEGER,
    locked_until_unix INTEGER,
    actor TEXT NOT NULL
);
CREATE TABLE remote_units (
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
CREATE TABLE client_grants (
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
CREATE TABLE cash_pickups (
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
CREATE TABLE rosapi_profiles (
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
CREATE TABLE pppoe_users (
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
CREATE TABLE coin_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    client_ip TEXT NOT NULL,
    mac TEXT NOT NULL DEFAULT '',
    voucher_code TEXT,
    baseline_event_count INTEGER NOT NULL,
    started_at INTEGER NOT NULL,
    token_hash TEXT NOT NULL DEFAULT ''
);
CREATE TABLE credited_extensions (
    client_ip TEXT NOT NULL PRIMARY KEY,
    session_id INTEGER NOT NULL,
    token_hash TEXT NOT NULL,
    answer TEXT NOT NULL,
    credited_at INTEGER NOT NULL
);
CREATE TABLE credited_purchases (
    client_ip TEXT NOT NULL PRIMARY KEY,
    session_id INTEGER NOT NULL,
    mac TEXT NOT NULL DEFAULT '',
    token_hash TEXT NOT NULL,
    voucher_code TEXT NOT NULL,
    credited_at INTEGER NOT NULL
);
INSERT INTO credited_purchases VALUES('10.0.10.151',1,'02:00:00:00:00:25','ea61bc4d357ab32a4f782ccca532b9012d8ea5888f865c24515f5a1fea4d59d3','FWVYS2C6',1797548846);
CREATE TABLE audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts_unix INTEGER NOT NULL,
    actor TEXT NOT NULL,
    action TEXT NOT NULL,
    target_kind TEXT,
    target_id TEXT,
    details_json TEXT,
    ip TEXT
);
CREATE TABLE static_leases (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    mac TEXT NOT NULL,
    ip TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE unit_logins (
    ip TEXT PRIMARY KEY,
    mac TEXT NOT NULL DEFAULT '',
    vlan INTEGER NOT NULL,
    logged_in_at INTEGER NOT NULL,
    factory_password INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE owner_devices (token_sha256 TEXT PRIMARY KEY, last_login_at INTEGER NOT NULL);
CREATE TABLE traffic_samples (
    bucket      TEXT    NOT NULL,
    ts_unix     INTEGER NOT NULL,
    rx_bytes    INTEGER NOT NULL DEFAULT 0,
    tx_bytes    INTEGER NOT NULL DEFAULT 0,
    clients_max INTEGER NOT NULL DEFAULT 0,
    cpu_pct     INTEGER NOT NULL DEFAULT 0,
    temp_c      INTEGER NOT NULL DEFAULT 0,
    conntrack   INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (bucket, ts_unix)
);
DELETE FROM sqlite_sequence;
INSERT INTO sqlite_sequence VALUES('rates',9);
INSERT INTO sqlite_sequence VALUES('coin_sessions',1);
INSERT INTO sqlite_sequence VALUES('coin_events',1);
CREATE INDEX idx_coin_events_ts_unix ON coin_events(ts_unix);
CREATE INDEX idx_vouchers_status ON vouchers(status);
CREATE INDEX idx_vouchers_mac ON vouchers(mac);
CREATE INDEX idx_abuse_throttle_locked ON abuse_throttle(locked_until_unix);
CREATE INDEX idx_abuse_throttle_last_attempt ON abuse_throttle(last_attempt_at);
CREATE INDEX idx_abuse_log_ts ON abuse_log(ts_unix);
CREATE INDEX idx_abuse_log_key ON abuse_log(key);
CREATE INDEX idx_client_grants_vlan_rosid ON client_grants(vlan, ros_id);
CREATE INDEX idx_cash_pickups_device ON cash_pickups(device_key, collected_at DESC);
CREATE INDEX idx_rosapi_profiles_vlan_rosid ON rosapi_profiles(vlan, ros_id);
CREATE INDEX idx_pppoe_users_username ON pppoe_users(username);
CREATE UNIQUE INDEX idx_coin_events_journal_seq ON coin_events(journal_seq);
CREATE UNIQUE INDEX idx_rates_coins ON rates(coins);
CREATE INDEX idx_audit_log_ts ON audit_log(ts_unix);
CREATE INDEX idx_audit_log_action ON audit_log(action);
CREATE UNIQUE INDEX idx_dhcp_res_mac ON static_leases(mac);
CREATE UNIQUE INDEX idx_dhcp_res_ip ON static_leases(ip);
COMMIT;
