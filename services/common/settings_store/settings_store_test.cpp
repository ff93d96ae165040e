#include "settings_store/settings_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "coin/state_db.h"
#include "hardware/hardware.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/db.h"

namespace quillet::settings_store {
namespace {

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { quillet_coin::init_db(); }
  void TearDown() override { clock::set_now_source({}); }

  static void store_raw(const std::string& key, const std::string& value) {
    auto conn = db::open_db(false);
    conn->execute("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES (?, ?, 1)", {key, value});
    conn->commit();
  }
  static std::optional<db::Row> row_of(const std::string& key) {
    return db::open_db(true)->execute("SELECT value, updated_at FROM config WHERE key = ?", {key}).fetchone();
  }
};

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
  ASSERT_EQ(SETTINGS().size(), keys.size());
  std::map<std::string, int> kinds;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(SETTINGS()[i].key, keys[i]);
    EXPECT_EQ(SETTINGS_BY_KEY().at(keys[i]), &SETTINGS()[i]);
    ++kinds[SETTINGS()[i].kind];
  }
  EXPECT_EQ(SETTINGS_BY_KEY().size(), 40u);
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"text", 15}, {"bool", 5}, {"int", 14}, {"color", 5}, {"number", 1}}));
  EXPECT_EQ(SETTINGS_BY_KEY().at("device_role")->default_value, Value(hardware::default_role()));
  EXPECT_EQ(SETTINGS_BY_KEY().at("portal_business_name")->label,
            "Business name (portal title \u2014 replaces 'Quillet WiFi')");
  EXPECT_EQ(SETTINGS_BY_KEY().at("lan_subnet")->label,
            "LAN subnet (/24) \u2014 SBC takes the first host (e.g. 192.168.50.0/24 \u2192 SBC at .1)");
  EXPECT_EQ(SETTINGS_BY_KEY().at("lan_dhcp_lease_hours")->default_value, Value("12"));
  EXPECT_EQ(SETTINGS_BY_KEY().at("pppoe_dns")->default_value, Value("8.8.8.8, 1.1.1.1"));
  EXPECT_EQ(SETTINGS_BY_KEY().at("portal_mac_auto_reconnect")->default_value, Value(true));
}

TEST(Catalogue, WalledGardenDefaultPassesItsValidator) {
  const Setting& s = *SETTINGS_BY_KEY().at("walled_garden_domains");
  EXPECT_EQ(s.validator(RawValue(s.default_value)), s.default_value);
}

TEST_F(SettingsStoreTest, EmptyDatabaseGivesEveryDefault) {
  auto conn = db::open_db(false);
  conn->execute("DELETE FROM config");
  conn->commit();
  conn.reset();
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
  EXPECT_TRUE(log.lines().empty()) << log.text();
  EXPECT_EQ(device_role(), hardware::default_role());
}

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
  EXPECT_EQ(get("lan_dhcp_lease_hours")->integer(), 24);
  EXPECT_TRUE(is_server());
  EXPECT_FALSE(is_vendo());
}

TEST_F(SettingsStoreTest, InvalidStoredValueFallsBackWithAWarning) {
  store_raw("portal_coin_countdown_secs", "5");
  store_raw("device_role", "router");
  testkit::LogCapture log;
  EXPECT_EQ(get("portal_coin_countdown_secs"), Value(30));
  EXPECT_EQ(get("device_role"), Value(hardware::default_role()));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARNING settings_store.get portal_coin_countdown_secs: stored value invalid (must be "
                             "between 10 and 300); using default",
                             "WARNING settings_store.get device_role: stored value invalid (must be 'vendo' or "
                             "'server'); using default"}));
  EXPECT_EQ(row_of("portal_coin_countdown_secs")->get_text("value"), "5");
}

TEST_F(SettingsStoreTest, UnknownKeyIsAbsentAndWarned) {
  testkit::LogCapture log;
  EXPECT_EQ(get("gpiochip"), std::nullopt);
  EXPECT_EQ(get("it's"), std::nullopt);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING settings_store.get: unknown key 'gpiochip'",
                                                   "WARNING settings_store.get: unknown key \"it's\""}));
}

TEST(SettingsStoreNoDb, MissingDatabaseOrTableGivesDefaultsAndSetValueRaises) {
  std::filesystem::remove("/var/lib/quillet/state.db");
  {
    testkit::LogCapture log;
    EXPECT_EQ(get("pulse_line"), Value(12));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("WARNING settings_store.get pulse_line: db read failed: ", 0), 0u) << log.text();
  }
  db::open_db(false)->execute("CREATE TABLE other(x)");
  {
    testkit::LogCapture log;
    EXPECT_EQ(get("lan_iface"), Value("eth1"));
    EXPECT_TRUE(log.contains("settings_store.get lan_iface: db read failed: no such table: config")) << log.text();
  }
  EXPECT_THROW(set_value("lan_iface", "eth2"), db::DbError);
}

TEST_F(SettingsStoreTest, SetValueStoresTheTextFormAndTime) {
  clock::set_now_source([] { return std::int64_t{1700000000}; });
  EXPECT_EQ(set_value("wan_admin_enabled", "on"), Value(true));
  EXPECT_EQ(row_of("wan_admin_enabled")->get_text("value"), "True");
  EXPECT_EQ(row_of("wan_admin_enabled")->get_int("updated_at"), 1700000000);
  EXPECT_EQ(get("wan_admin_enabled"), Value(true));

  clock::set_now_source([] { return std::int64_t{1700000100}; });
  EXPECT_EQ(set_value("wan_admin_enabled", false), Value(false));
  EXPECT_EQ(row_of("wan_admin_enabled")->get_text("value"), "False");
  EXPECT_EQ(row_of("wan_admin_enabled")->get_int("updated_at"), 1700000100);
  EXPECT_EQ(db::open_db(true)->execute("SELECT COUNT(*) FROM config WHERE key = 'wan_admin_enabled'").fetchone()->operator[](0).as_int(), 1);

  EXPECT_EQ(set_value("lan_dhcp_lease_hours", " 48 "), Value(48));
  EXPECT_EQ(row_of("lan_dhcp_lease_hours")->get_text("value"), "48");
  EXPECT_EQ(set_value("lan_subnet", "192.168.50.7"), Value("192.168.50.0/24"));
  EXPECT_EQ(get("lan_subnet"), Value("192.168.50.0/24"));
}

TEST_F(SettingsStoreTest, SetValueRefusalsWriteNothing) {
  store_raw("portal_coin_countdown_secs", "45");
  try {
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
  EXPECT_FALSE(row_of("owner_password_hash"));
}

TEST(RawAndTypedValues, TextForms) {
  EXPECT_EQ(Value(true).to_text(), "True");
  EXPECT_EQ(Value(-12).to_text(), "-12");
  EXPECT_EQ(Value("x").to_text(), "x");
  EXPECT_EQ(RawValue(2.0).to_text(), "2.0");
  EXPECT_EQ(RawValue(0.1).to_text(), "0.1");
  EXPECT_EQ(RawValue(1e16).to_text(), "1e+16");
  EXPECT_EQ(RawValue(std::nullopt).quoted(), "None");
  EXPECT_EQ(RawValue("a\tb").quoted(), "'a\\tb'");
  EXPECT_TRUE(RawValue(0.0).is_empty());
  EXPECT_TRUE(RawValue(RawValue::composite("{}", true)).is_empty());
  EXPECT_FALSE(RawValue(" ").is_empty());
}

}  // namespace
}  // namespace quillet::settings_store
