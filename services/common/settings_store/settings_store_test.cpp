/*
 * Pins the settings catalogue and checks how values are read, written and turned into text,
 * against a real database file. The catalogue tests compare each row with a second, handwritten
 * copy and push sample values through its validator. The fixture tests start from an initialised
 * database and plant or inspect rows with direct SQL, so that what was stored and what the store
 * reports can be compared. The tests without the fixture delete the database file first to reach
 * the failure paths. Captured log lines are compared in full or by prefix, so the wording of
 * warnings is part of what is checked.
 */
#include "settings_store/settings_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "state_db/state_db.h"
#include "hardware/hardware.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/db.h"

namespace quillet::settings_store {
namespace {

// Fixture for tests that need the config table. Teardown takes away a clock source a test may have
// fixed, but leaves the rows alone, so a test that depends on a stored value writes or clears it
// itself.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { state_db::init_db(); }
  void TearDown() override { clock::set_now_source({}); }

  // Writes past the validators, so a test can plant text that set_value would refuse, such as "5"
  // for a countdown that starts at 10. The time is a constant 1, which no test that checks
  // updated_at expects.
  static void store_raw(const std::string& key, const std::string& value) {
    auto conn = db::open_db(false);
    conn->execute("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES (?, ?, 1)", {key, value});
    conn->commit();
  }
  // Looks at the row itself rather than through get, which would hide a bad or missing row behind
  // the default. No row gives no value. The temporary connection lives until the whole expression
  // is done, so the fetch completes before it goes.
  static std::optional<db::Row> row_of(const std::string& key) {
    return db::open_db(true)->execute("SELECT value, updated_at FROM config WHERE key = ?", {key}).fetchone();
  }
};

// Adding or moving a setting means changing this list, the kind counts and the rows of
// EveryRowAsListed together with the catalogue.
TEST(Catalogue, FortyKeysInOrderWithTheirKinds) {
  const std::vector<std::string> keys = {
      "device_role", "lan_iface", "system_timezone", "wan_admin_enabled", "sub_vendo_admin_access",
      "vend_voucher_shelf_life_minutes", "portal_coin_countdown_secs", "portal_welcome_message",
      "portal_business_name", "portal_theme_color", "portal_bg_color", "portal_card_color", "portal_text_color",
      "portal_card_border_color", "portal_insert_coin_label", "portal_mac_auto_reconnect",
      "portal_bandwidth_per_client_down_kbps", "portal_bandwidth_per_client_up_kbps",
      "portal_bandwidth_total_wan_down_kbps", "portal_bandwidth_total_wan_up_kbps",
      "portal_abuse_max_no_coin_attempts", "portal_abuse_lock_duration_minutes",
      "portal_abuse_decay_window_minutes", "portal_abuse_lock_max_minutes", "pulse_line", "slot_power_line",
      "lan_subnet", "lan_dns_upstream", "lan_dhcp_pool_start", "lan_dhcp_pool_end", "lan_dhcp_lease_hours",
      "rosapi_user", "rosapi_pass", "walled_garden_enabled", "walled_garden_domains", "pppoe_enabled",
      "pppoe_vlan_id", "pppoe_subnet", "pppoe_max_sessions", "pppoe_dns"};
  // Fatal on purpose: the loop indexes SETTINGS() by position and would run past its end if the
  // catalogue were shorter.
  ASSERT_EQ(SETTINGS().size(), keys.size());
  std::map<std::string, int> kinds;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(SETTINGS()[i].key, keys[i]);
    // Compares addresses, not contents: the index has to point at the catalogue's own rows, not at
    // copies.
    EXPECT_EQ(SETTINGS_BY_KEY().at(keys[i]), &SETTINGS()[i]);
    ++kinds[SETTINGS()[i].kind];
  }
  // A repeated key would collapse into one map entry, so 40 here also shows that the keys are
  // distinct.
  EXPECT_EQ(SETTINGS_BY_KEY().size(), 40u);
  // The counts add up to the catalogue size: 15 + 5 + 14 + 5 + 1 = 40.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"text", 15}, {"bool", 5}, {"int", 14}, {"color", 5}, {"number", 1}}));
  EXPECT_EQ(SETTINGS_BY_KEY().at("device_role")->default_value, Value(hardware::default_role()));
  EXPECT_EQ(SETTINGS_BY_KEY().at("portal_business_name")->label,
            "Business name (portal title \u2014 replaces 'Quillet WiFi')");
  EXPECT_EQ(SETTINGS_BY_KEY().at("lan_subnet")->label,
            "LAN subnet (/24) \u2014 SBC takes the first host (e.g. 192.168.50.0/24 \u2192 SBC at .1)");
  // This default is text, and Value("12") does not equal Value(12), because the comparison covers
  // the held type as well. A stored "24" comes back as an integer, as a later test shows.
  EXPECT_EQ(SETTINGS_BY_KEY().at("lan_dhcp_lease_hours")->default_value, Value("12"));
  EXPECT_EQ(SETTINGS_BY_KEY().at("pppoe_dns")->default_value, Value("8.8.8.8, 1.1.1.1"));
  EXPECT_EQ(SETTINGS_BY_KEY().at("portal_mac_auto_reconnect")->default_value, Value(true));
}

// What a row's validator does with a few raw values: "=" and the stored
// form of the accepted value, or "!" and the refusal text.
using Probes = std::vector<std::pair<RawValue, std::string>>;

// Probes both edges of a range from either side. For 10 to 300, "9" and "301" must be refused with
// the range text while "10" and "300" pass. With a lower limit of 0 the first probe is "-1", which
// must get the range refusal and not a complaint about its form.
Probes between(std::int64_t min_v, std::int64_t max_v) {
  const std::string refusal = "!must be between " + std::to_string(min_v) + " and " + std::to_string(max_v);
  return {{std::to_string(min_v - 1), refusal},
          {std::to_string(min_v), "=" + std::to_string(min_v)},
          {std::to_string(max_v), "=" + std::to_string(max_v)},
          {std::to_string(max_v + 1), refusal}};
}

// Tries the longest accepted text and one character more: for a limit of 40, 40 letters pass
// unchanged and 41 are refused. The probe is plain ASCII, so it says nothing about how longer
// encodings are counted.
Probes up_to(std::size_t max_len) {
  return {{std::string(max_len, 'x'), "=" + std::string(max_len, 'x')},
          {std::string(max_len + 1, 'x'), "!must be " + std::to_string(max_len) + " characters or fewer"}};
}

// Case and outer spaces are forgiven, and the stored form is the bare lower-case word that
// device_role compares with.
const Probes VALIDATE_ROLE = {{" Server ", "=server"}, {"x", "!must be 'vendo' or 'server'"}};
// Outer spaces are dropped; a name that starts with a digit is refused.
const Probes VALIDATE_IFACE = {{" eth0.10 ", "=eth0.10"}, {"0eth", "!invalid interface name"}};
// Empty text and a malformed name are refused with different messages, and both are pinned.
const Probes VALIDATE_TIMEZONE = {{"", "!must be an IANA timezone name like Asia/Manila"},
                                  {"../x", "!invalid timezone name"}};
// "enabled" is not refused but read as false, so a flag is switched on just by the words the
// validator knows.
const Probes VALIDATE_BOOL = {{" ON ", "=True"}, {"enabled", "=False"}};
// Letters are lowered, so a colour has one stored spelling. The three-digit short form is refused
// rather than expanded.
const Probes VALIDATE_HEX_COLOR = {{"#ABCDEF", "=#abcdef"}, {"#abc", "!must be a 6-digit hex color like #38bdf8"}};
const Probes VALIDATE_LAN_SUBNET = {{"192.168.50.7", "=192.168.50.0/24"},
                                    {"10.0.0.0/16", "!must be a /24 subnet (got /16); the LAN is fixed at /24"}};
// The limit counts entries, not distinct servers: the same address four times is still four.
const Probes VALIDATE_DNS_UPSTREAM = {{" 9.9.9.9 ", "=9.9.9.9"},
                                      {"1.1.1.1,1.1.1.1,1.1.1.1,1.1.1.1", "!at most 3 DNS servers supported, got 4"}};
const Probes VALIDATE_IPV4 = {{"10.0.10.7", "=10.0.10.7"}, {"", "!must be a valid IPv4 address, got empty"}};
// The leading "*." is dropped and letters are lowered, while a name without a dot is refused.
const Probes VALIDATE_WALLED_GARDEN_DOMAINS = {{"*.A.com", "=a.com"}, {"localhost", "!invalid domain 'localhost'"}};

// The "=" or "!" in front keeps an accepted text from being mistaken for a refusal with the same
// words. Just ValueError counts as a refusal; another exception type escapes and fails the test.
std::string outcome(const Validator& validator, const RawValue& raw) {
  try {
    return "=" + validator(raw).to_text();
  } catch (const ValueError& e) {
    return std::string("!") + e.what();
  }
}

// One catalogue row as the tests expect it, written out separately so that an unintended edit to a
// label, default or limit shows up as a mismatch.
struct CatalogueRow {
  const char* key;
  const char* label;  // nullptr: the wording is ours
  std::optional<Value> default_value;  // no value: chosen at build time
  Probes probes;
  const char* kind;
};

// Goes through both lists by position, so the order is checked along with the contents.
TEST(Catalogue, EveryRowAsListed) {
  const CatalogueRow rows[] = {
      {"device_role", "Device role (vendo = coin slot; server = router/API only)", Value(hardware::default_role()),
       VALIDATE_ROLE, "text"},
      {"lan_iface", "Primary LAN interface (eth1, or eth0.<vlan> for a single-NIC server)", Value("eth1"),
       VALIDATE_IFACE, "text"},
      {"system_timezone", "System timezone (IANA name, e.g. Asia/Manila)", Value("Asia/Manila"), VALIDATE_TIMEZONE,
       "text"},
      {"wan_admin_enabled", "Allow admin access from the WAN network (private WAN only)", Value(false), VALIDATE_BOOL,
       "bool"},
      {"sub_vendo_admin_access", "Allow sub-vendo / PPPoE customers to reach the admin (default off)", Value(false),
       VALIDATE_BOOL, "bool"},
      {"vend_voucher_shelf_life_minutes", "Vend voucher shelf life (minutes to first connect)", Value(60),
       between(1, 10080), "int"},
      {"portal_coin_countdown_secs", "Coin slot countdown (seconds)", Value(30), between(10, 300), "int"},
      {"portal_welcome_message", "Welcome message (above Insert Coin)", Value("Insert coin or enter voucher code"),
       up_to(120), "text"},
      {"portal_business_name", "Business name (portal title \u2014 replaces 'Quillet WiFi')", Value("Quillet WiFi"),
       up_to(40), "text"},
      {"portal_theme_color", "Theme accent color (h1, section heads, links)", Value("#38bdf8"), VALIDATE_HEX_COLOR,
       "color"},
      {"portal_bg_color", "Page background color", Value("#0a0f1c"), VALIDATE_HEX_COLOR, "color"},
      {"portal_card_color", "Card surface color", Value("#111827"), VALIDATE_HEX_COLOR, "color"},
      {"portal_text_color", "Main text color", Value("#e2e8f0"), VALIDATE_HEX_COLOR, "color"},
      {"portal_card_border_color", "Card border color", Value("#1e2d4a"), VALIDATE_HEX_COLOR, "color"},
      {"portal_insert_coin_label", "Insert-coin button label", Value("Insert Coin"), up_to(20), "text"},
      {"portal_mac_auto_reconnect", "Auto-reconnect returning customers (skip voucher re-entry on same device)",
       Value(true), VALIDATE_BOOL, "bool"},
      {"portal_bandwidth_per_client_down_kbps", "Per-client download cap", Value(5000), between(64, 10000000), "int"},
      {"portal_bandwidth_per_client_up_kbps", "Per-client upload cap", Value(2000), between(64, 10000000), "int"},
      {"portal_bandwidth_total_wan_down_kbps", "Total WAN download cap (shared by all customers)", Value(50000),
       between(64, 10000000), "int"},
      {"portal_bandwidth_total_wan_up_kbps", "Total WAN upload cap (shared by all customers)", Value(20000),
       between(64, 10000000), "int"},
      {"portal_abuse_max_no_coin_attempts", "Max no-coin attempts before lockout", Value(10), between(1, 100), "int"},
      {"portal_abuse_lock_duration_minutes", "Lock duration (minutes)", Value(5), between(1, 1440), "int"},
      {"portal_abuse_decay_window_minutes", "Counter decay window (minutes)", Value(30), between(1, 1440), "int"},
      {"portal_abuse_lock_max_minutes", "Max lock duration after repeated offenses (minutes)", Value(240),
       between(1, 1440), "int"},
      {"pulse_line", "GPIO line \u2014 coin pulse input", Value(12), between(0, 223), "int"},
      {"slot_power_line", "GPIO line \u2014 coin slot power output", Value(11), between(0, 223), "int"},
      {"lan_subnet", "LAN subnet (/24) \u2014 SBC takes the first host (e.g. 192.168.50.0/24 \u2192 SBC at .1)",
       Value("10.0.10.0/24"), VALIDATE_LAN_SUBNET, "text"},
      {"lan_dns_upstream", "Customer DNS upstream servers (comma-separated, max 3)", Value("8.8.8.8, 8.8.4.4"),
       VALIDATE_DNS_UPSTREAM, "text"},
      {"lan_dhcp_pool_start", "Customer DHCP pool \u2014 first usable IP", Value("10.0.10.100"), VALIDATE_IPV4, "text"},
      {"lan_dhcp_pool_end", "Customer DHCP pool \u2014 last usable IP", Value("10.0.10.250"), VALIDATE_IPV4, "text"},
      {"lan_dhcp_lease_hours", "DHCP lease time (hours)", Value("12"), between(1, 168), "number"},
      {"rosapi_user", "RouterOS-API emulator username (ESP firmware login)", Value("quillet"), up_to(64), "text"},
      {"rosapi_pass", "RouterOS-API emulator password (ESP firmware login)", Value("k7m9p2r5"), up_to(64), "text"},
      {"walled_garden_enabled", nullptr, Value(true), VALIDATE_BOOL, "bool"},
      {"walled_garden_domains", "Walled-garden domains (comma/space-separated; subdomains included)", std::nullopt,
       VALIDATE_WALLED_GARDEN_DOMAINS, "text"},
      {"pppoe_enabled", "Enable the PPPoE subscriber server (mini-ISP fixed-line accounts)", Value(false),
       VALIDATE_BOOL, "bool"},
      {"pppoe_vlan_id", "PPPoE VLAN id (tagged on the WAN trunk eth0, e.g. 100 \u2192 eth0.100)", Value(100),
       between(2, 4094), "int"},
      {"pppoe_subnet", "PPPoE segment subnet (/24) \u2014 server takes .1, client pool runs from .10",
       Value("10.0.100.0/24"), VALIDATE_LAN_SUBNET, "text"},
      {"pppoe_max_sessions", "Max concurrent PPPoE sessions (-N; hardware-scaled ceiling, ROV-0018 #5)", Value(30),
       between(1, 512), "int"},
      {"pppoe_dns", "DNS servers handed to PPPoE clients (comma-separated, max 3)", Value("8.8.8.8, 1.1.1.1"),
       VALIDATE_DNS_UPSTREAM, "text"},
  };
  // Stops before the loop when the counts differ, since rows and SETTINGS() are indexed by the
  // same number.
  ASSERT_EQ(SETTINGS().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Setting& s = SETTINGS()[i];
    const CatalogueRow& row = rows[i];
    // Also fatal: once the keys are out of step, the remaining checks would compare unrelated
    // rows.
    ASSERT_EQ(s.key, row.key) << i;
    if (row.label) {
      EXPECT_EQ(s.label, row.label) << s.key;
    }
    // A row without an expected default skips this check; WalledGardenDefaultPassesItsValidator
    // covers the default of that setting instead.
    if (row.default_value) {
      EXPECT_EQ(s.default_value, *row.default_value) << s.key;
    }
    EXPECT_EQ(s.kind, row.kind) << s.key;
    // Probes go through the validator attached to the row, not through the function by name, so a
    // row wired to the wrong validator or limits is caught.
    for (const auto& [raw, expected] : row.probes) EXPECT_EQ(outcome(s.validator, raw), expected) << s.key;
  }
}

// Defaults are handed out without validation, so a default its own validator would refuse goes
// unnoticed at run time. Equality asks for more than acceptance: the default must already be in
// normal form.
TEST(Catalogue, WalledGardenDefaultPassesItsValidator) {
  const Setting& s = *SETTINGS_BY_KEY().at("walled_garden_domains");
  EXPECT_EQ(s.validator(RawValue(s.default_value)), s.default_value);
}

TEST_F(SettingsStoreTest, EmptyDatabaseGivesEveryDefault) {
  auto conn = db::open_db(false);
  // Clears the table, so the result does not depend on rows put there by the initialisation or by
  // an earlier test.
  conn->execute("DELETE FROM config");
  conn->commit();
  // Drops the writing connection before the reads open theirs.
  conn.reset();
  // Created after the preparation, so what it holds comes from the reads under test.
  testkit::LogCapture log;
  const auto all = load_all_settings();
  ASSERT_EQ(all.size(), 40u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].first, SETTINGS()[i].key);
    EXPECT_EQ(all[i].second.value, SETTINGS()[i].default_value) << all[i].first;
    EXPECT_EQ(all[i].second.default_value, SETTINGS()[i].default_value);
    EXPECT_EQ(all[i].second.label, SETTINGS()[i].label);
    EXPECT_EQ(all[i].second.kind, SETTINGS()[i].kind);
  }
  // A setting that was never stored is a normal state and must not warn; a warning is kept for
  // stored text that is invalid, a failed read or an unknown key.
  EXPECT_TRUE(log.lines().empty()) << log.text();
  EXPECT_EQ(device_role(), hardware::default_role());
}

// Reading normalises as well as checks: " Server " comes back as "server" although the row keeps
// its spaces and capital.
TEST_F(SettingsStoreTest, StoredValuesAreValidatedOnRead) {
  const std::tuple<const char*, const char*, Value> cases[] = {
      {"device_role", " Server ", Value("server")},
      {"lan_dhcp_lease_hours", "24", Value(24)},
      {"wan_admin_enabled", "True", Value(true)},
      {"portal_mac_auto_reconnect", "False", Value(false)},
      {"portal_theme_color", "#ABCDEF", Value("#abcdef")},
      {"lan_dns_upstream", "", Value("")},
  };
  for (const auto& [key, stored, expected] : cases) {
    store_raw(key, stored);
    EXPECT_EQ(get(key), expected) << key;
  }
  // integer() throws if the value is held as text, so this confirms the type and not just the
  // printed digits.
  EXPECT_EQ(get("lan_dhcp_lease_hours")->integer(), 24);
  // Relies on the " Server " row stored by the loop above.
  EXPECT_TRUE(is_server());
  EXPECT_FALSE(is_vendo());
}

TEST_F(SettingsStoreTest, InvalidStoredValueFallsBackWithAWarning) {
  // 5 lies below the lower limit of 10, so the value is a number but still refused.
  store_raw("portal_coin_countdown_secs", "5");
  store_raw("device_role", "router");
  testkit::LogCapture log;
  EXPECT_EQ(get("portal_coin_countdown_secs"), Value(30));
  EXPECT_EQ(get("device_role"), Value(hardware::default_role()));
  // One warning for each read, in the order of the reads, with the validator's refusal text inside
  // the brackets.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARNING settings_store.get portal_coin_countdown_secs: stored value invalid (must be "
                             "between 10 and 300); using default",
                             "WARNING settings_store.get device_role: stored value invalid (must be 'vendo' or "
                             "'server'); using default"}));
  // Falling back does not repair the row: the refused "5" stays in the table until something
  // writes the key again.
  EXPECT_EQ(row_of("portal_coin_countdown_secs")->get_text("value"), "5");
}

TEST_F(SettingsStoreTest, UnknownKeyIsAbsentAndWarned) {
  testkit::LogCapture log;
  EXPECT_EQ(get("gpiochip"), std::nullopt);
  // A key holding an apostrophe is shown in double quotes, which keeps the log line readable
  // without an escape.
  EXPECT_EQ(get("it's"), std::nullopt);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING settings_store.get: unknown key 'gpiochip'",
                                                   "WARNING settings_store.get: unknown key \"it's\""}));
}

// Uses no fixture, because the fixture's set-up would create the database this test needs to be
// absent. The steps build on one another: no file, then a file without the config table.
TEST(SettingsStoreNoDb, MissingDatabaseOrTableGivesDefaultsAndSetValueRaises) {
  std::filesystem::remove("/var/lib/quillet/state.db");
  {
    // Unknown keys and refused values stop before the database is opened.
    testkit::LogCapture log;
    EXPECT_EQ(get("gpiochip"), std::nullopt);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING settings_store.get: unknown key 'gpiochip'"}));
    EXPECT_THROW(set_value("gpiochip", "x"), KeyError);
    EXPECT_THROW(set_value("pulse_line", "abc"), ValueError);
    // Shows that the refusals above came from the key lookup and the validator, since opening the
    // database for writing would have created the file.
    EXPECT_FALSE(std::filesystem::exists("/var/lib/quillet/state.db"));
  }
  {
    testkit::LogCapture log;
    EXPECT_EQ(get("pulse_line"), Value(12));
    // Fatal, because the next check reads the first line by index.
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind from position 0 tests for a prefix. The rest of the line is the database's own reason
    // for not opening, which is not pinned.
    EXPECT_EQ(log.lines()[0].rfind("WARNING settings_store.get pulse_line: db read failed: ", 0), 0u) << log.text();
  }
  // Creates the file with an unrelated table, so opening now succeeds and the query is what fails.
  db::open_db(false)->execute("CREATE TABLE other(x)");
  {
    testkit::LogCapture log;
    EXPECT_EQ(get("lan_iface"), Value("eth1"));
    EXPECT_TRUE(log.contains("settings_store.get lan_iface: db read failed: no such table: config")) << log.text();
  }
  // A write has no default to fall back on, so the database error reaches the caller as it is.
  EXPECT_THROW(set_value("lan_iface", "eth2"), db::DbError);
}

// read tells a setting never stored (or stored invalid: its default) from
// one that cannot be read (ReadError naming the key and the reason), where
// get gives the default for both.
TEST(SettingsStoreRead, AbsentIsTheDefaultAFailedReadIsNoValue) {
  // Removes the file an earlier test may have left, so the first reads meet a missing database.
  std::filesystem::remove("/var/lib/quillet/state.db");
  // The key is checked before the database is opened, so an unknown key gives KeyError even with
  // no file present.
  EXPECT_THROW(read("gpiochip"), KeyError);
  // Returns the message of the expected error, or a fixed text when nothing was thrown, so a
  // missing exception shows up as a readable mismatch.
  const auto failure = [](const char* key) {
    try {
      read(key);
    } catch (const ReadError& e) {
      return std::string(e.what());
    }
    return std::string("no ReadError");
  };
  EXPECT_EQ(failure("lan_subnet").rfind("the setting lan_subnet could not be read: ", 0), 0u) << failure("lan_subnet");
  db::open_db(false)->execute("CREATE TABLE other(x)");
  EXPECT_EQ(failure("lan_subnet"), "the setting lan_subnet could not be read: no such table: config");
  // The same failure seen through get: the missing table gives the default instead of an
  // exception.
  EXPECT_EQ(get("lan_subnet"), Value("10.0.10.0/24"));

  auto conn = db::open_db(false);
  // Sets up three cases at once: lan_dhcp_lease_hours holds text that is no number, lan_iface
  // holds a valid name, and lan_subnet has no row.
  conn->executescript(
      "CREATE TABLE config(key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);"
      "INSERT INTO config VALUES ('lan_dhcp_lease_hours', 'many', 0), ('lan_iface', 'eth2', 0);");
  conn->commit();
  conn.reset();
  EXPECT_EQ(read("lan_subnet"), Value("10.0.10.0/24"));
  // "many" is refused by the validator, which for read counts as nothing valid stored, so the
  // default comes back and no ReadError is thrown.
  EXPECT_EQ(read("lan_dhcp_lease_hours"), Value("12"));
  EXPECT_EQ(read("lan_iface"), Value("eth2"));
}

TEST_F(SettingsStoreTest, SetValueStoresTheTextFormAndTime) {
  // Fixes the time so that updated_at can be compared exactly.
  clock::set_now_source([] { return std::int64_t{1700000000}; });
  // The caller's "on" is not what gets stored: the row holds "True", the text form of the
  // validated value.
  EXPECT_EQ(set_value("wan_admin_enabled", "on"), Value(true));
  EXPECT_EQ(row_of("wan_admin_enabled")->get_text("value"), "True");
  EXPECT_EQ(row_of("wan_admin_enabled")->get_int("updated_at"), 1700000000);
  EXPECT_EQ(get("wan_admin_enabled"), Value(true));

  // A later time for the second write, so an updated_at left over from the first would be noticed.
  clock::set_now_source([] { return std::int64_t{1700000100}; });
  EXPECT_EQ(set_value("wan_admin_enabled", false), Value(false));
  EXPECT_EQ(row_of("wan_admin_enabled")->get_text("value"), "False");
  EXPECT_EQ(row_of("wan_admin_enabled")->get_int("updated_at"), 1700000100);
  // The second write has to change the existing row, not add another.
  EXPECT_EQ(db::open_db(true)->execute("SELECT COUNT(*) FROM config WHERE key = 'wan_admin_enabled'").fetchone()->operator[](0).as_int(), 1);

  EXPECT_EQ(set_value("lan_dhcp_lease_hours", " 48 "), Value(48));
  EXPECT_EQ(row_of("lan_dhcp_lease_hours")->get_text("value"), "48");
  EXPECT_EQ(set_value("lan_subnet", "192.168.50.7"), Value("192.168.50.0/24"));
  EXPECT_EQ(get("lan_subnet"), Value("192.168.50.0/24"));
}

TEST_F(SettingsStoreTest, SetValueRefusalsWriteNothing) {
  // Stores a valid value first, so that an unchanged row can be told from one that never existed.
  store_raw("portal_coin_countdown_secs", "45");
  try {
    // Written as try and catch because the message matters too. FAIL() ends the test if nothing is
    // thrown.
    set_value("portal_coin_countdown_secs", "abc");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "must be an integer, got 'abc'");
  }
  EXPECT_EQ(row_of("portal_coin_countdown_secs")->get_text("value"), "45");

  try {
    set_value("owner_password_hash", "x");
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "unknown settings store key: owner_password_hash");
  }
  // A key outside the catalogue must not create a row in the config table.
  EXPECT_FALSE(row_of("owner_password_hash"));
}

TEST_F(SettingsStoreTest, SetValuesWritesAllOrNothing) {
  // Both keys need a row beforehand. The refusal trigger below fires on updates, and without
  // existing rows the upsert would insert instead and pass it by.
  store_raw("portal_business_name", "Old");
  store_raw("portal_coin_countdown_secs", "45");
  // A refusal anywhere stops the batch before the database is touched.
  EXPECT_THROW(set_values({{"portal_business_name", "New"}, {"portal_coin_countdown_secs", 5}}), ValueError);
  // The bad key comes second, after a valid item, so this shows that the first item is not written
  // ahead of the check.
  EXPECT_THROW(set_values({{"portal_business_name", "New"}, {"owner_password_hash", "x"}}), KeyError);
  EXPECT_EQ(row_of("portal_business_name")->get_text("value"), "Old");

  // A write that fails half-way leaves the keys written before it unwritten.
  db::open_db(false)->executescript(
      "CREATE TRIGGER refuse_countdown BEFORE UPDATE ON config WHEN NEW.key = 'portal_coin_countdown_secs' "
      "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  // The name is updated first and the countdown then aborts, so the batch fails with one write
  // already made. That write must be gone afterwards, which the next line checks.
  EXPECT_THROW(set_values({{"portal_business_name", " New "}, {"portal_coin_countdown_secs", 60.9}}), db::DbError);
  EXPECT_EQ(row_of("portal_business_name")->get_text("value"), "Old");
  // The trigger belongs to the database, not to a connection, so it would go on refusing the
  // countdown in the next step and in later tests.
  db::open_db(false)->executescript("DROP TRIGGER refuse_countdown;");

  // The same batch now succeeds. 60.9 becomes 60, which shows that the fraction is cut off, as
  // rounding would give 61; the name loses its outer spaces.
  EXPECT_EQ(set_values({{"portal_business_name", " New "}, {"portal_coin_countdown_secs", 60.9}}),
            (std::vector<Value>{Value("New"), Value(60)}));
  EXPECT_EQ(row_of("portal_business_name")->get_text("value"), "New");
  EXPECT_EQ(row_of("portal_coin_countdown_secs")->get_text("value"), "60");
}

TEST(RawAndTypedValues, TextForms) {
  EXPECT_EQ(Value(true).to_text(), "True");
  EXPECT_EQ(Value(-12).to_text(), "-12");
  EXPECT_EQ(Value("x").to_text(), "x");
  // The added ".0" keeps a real apart from the integer 2 in messages.
  EXPECT_EQ(RawValue(2.0).to_text(), "2.0");
  EXPECT_EQ(RawValue(0.1).to_text(), "0.1");
  // A form with an exponent already reads as a real, so it gets no ".0".
  EXPECT_EQ(RawValue(1e16).to_text(), "1e+16");
  EXPECT_EQ(RawValue(std::nullopt).quoted(), "None");
  // The tab is shown as a backslash and a letter, so a refusal stays on one line and the character
  // is visible.
  EXPECT_EQ(RawValue("a\tb").quoted(), "'a\\tb'");
  EXPECT_TRUE(RawValue(0.0).is_empty());
  // Emptiness comes from the flag passed in, not from looking at the brackets in the text.
  EXPECT_TRUE(RawValue(RawValue::composite("{}", true)).is_empty());
  // is_empty does not trim, so a single space counts as content.
  EXPECT_FALSE(RawValue(" ").is_empty());
}

}  // namespace
}  // namespace quillet::settings_store
