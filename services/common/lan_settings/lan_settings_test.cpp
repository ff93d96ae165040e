/*
 * Checks the LAN lookups and translate_host against a real settings database and real network
 * links. The fixture creates the database, and tests plant rows through set_value or, for values
 * it might refuse or alter, through raw SQL. Captured log lines show which fallbacks warn and
 * which stay silent. Links are veth pairs added and deleted along the way, so iface_exists sees
 * actual entries in /sys/class/net.
 */
#include "lan_settings/lan_settings.h"

#include <gtest/gtest.h>

#include "state_db/state_db.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"
#include "platform/db.h"
#include "settings_store/settings_store.h"

namespace quillet::lan_settings {
namespace {

class LanSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { state_db::init_db(); }
  // Writes the row directly, past the checks of set_value, so a test can store a subnet that would
  // otherwise be refused.
  static void store_raw(const std::string& key, const std::string& value) {
    auto conn = db::open_db(false);
    conn->execute("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES (?, ?, 1)", {key, value});
    conn->commit();
  }
};

TEST_F(LanSettingsTest, AddressingFollowsTheStoredSubnet) {
  testkit::LogCapture log;
  EXPECT_EQ(subnet_str(), "10.0.10.0/24");
  EXPECT_EQ(sbc_ip(), "10.0.10.1");
  EXPECT_TRUE(log.lines().empty()) << log.text();

  settings_store::set_value("lan_subnet", "192.168.50.0/24");
  EXPECT_EQ(network(), (Network{0xC0A83200u, 24}));
  EXPECT_EQ(subnet_str(), "192.168.50.0/24");
  EXPECT_EQ(sbc_ip(), "192.168.50.1");
}

TEST_F(LanSettingsTest, RefusedStoredSubnetFallsBackThroughGet) {
  store_raw("lan_subnet", "8.8.8.0/24");
  testkit::LogCapture log;
  EXPECT_EQ(subnet_str(), "10.0.10.0/24");
  // Exactly one line: the settings store has already warned, and _network_or_fallback must not add
  // a second warning for the same value.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("WARNING settings_store.get lan_subnet: stored value invalid", 0), 0u);
}

TEST_F(LanSettingsTest, NetworkOrFallback) {
  testkit::LogCapture log;
  EXPECT_EQ(_network_or_fallback("garbage").to_string(), "10.0.10.0/24");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARNING lan_settings: bad lan_subnet 'garbage', using fallback 10.0.10.0/24"}));
  EXPECT_EQ(_network_or_fallback("  ").to_string(), "10.0.10.0/24");
  EXPECT_EQ(_network_or_fallback(std::nullopt).to_string(), "10.0.10.0/24");
  EXPECT_EQ(_network_or_fallback(" 10.0.10.1/24 ").to_string(), "10.0.10.0/24");
  EXPECT_EQ(_network_or_fallback("172.16.5.5").to_string(), "172.16.5.5/32");
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(LanSettingsTest, IfaceExistsRefusesPathLikeNames) {
  testkit::add_veth("eth0", "peer0");
  EXPECT_TRUE(iface_exists("eth0"));
  EXPECT_TRUE(iface_exists(" eth0 "));
  EXPECT_TRUE(iface_exists("lo"));
  // "../net/eth0" and "eth0/" would lead to the existing eth0 if joined to the path, so they show
  // that the slash itself is refused; "eth9" is simply absent.
  for (const char* name : {"", "  ", ".", "..", "../net/eth0", "eth0/", "eth9"}) EXPECT_FALSE(iface_exists(name)) << name;
  EXPECT_EQ(fallback_lan_iface(), "eth0.10");
}

// Deleting one end of a veth pair removes its peer as well, so the table below can add eth1 with
// peer1 a second time.
void del_link(const std::string& dev) {
  const auto r = command::run({"/usr/sbin/ip", "link", "del", dev}, std::chrono::seconds(5));
  ASSERT_TRUE(r.ok()) << r.err << r.error;
}

struct StateCase {
  const char* setting;  // nullptr: no row
  bool eth1_present;
  bool vlan_present;
  LanState expected;
};

// Runs each mix of stored interface and present links through lan_state, its two single-value
// relatives and read_lan, which must all agree. The second and third rows expect the same result
// with and without eth0.10: the fallback's own presence does not change the answer while eth1 is
// the intent.
TEST_F(LanSettingsTest, LanStateTable) {
  const StateCase cases[] = {
      {nullptr, true, false, {"eth1", "eth1", false, ""}},
      {nullptr, false, false, {"eth1", "eth0.10", true, "iface_missing"}},
      {nullptr, false, true, {"eth1", "eth0.10", true, "iface_missing"}},
      {"eth0.10", false, false, {"eth0.10", "eth0.10", true, "configured_iface_missing"}},
      {"eth0.10", false, true, {"eth0.10", "eth0.10", false, ""}},
      {" eth1 ", true, true, {"eth1", "eth1", false, ""}},
  };
  // Track which links exist now, so that a link is added or deleted only when a row differs from
  // the one before; the order of rows is therefore free.
  bool eth1 = false, vlan = false;
  for (const auto& c : cases) {
    if (c.eth1_present != eth1) {
      if (c.eth1_present) testkit::add_veth("eth1", "peer1");
      else del_link("eth1");
      eth1 = c.eth1_present;
    }
    if (c.vlan_present != vlan) {
      if (c.vlan_present) testkit::add_veth("eth0.10", "peer10");
      else del_link("eth0.10");
      vlan = c.vlan_present;
    }
    auto conn = db::open_db(false);
    // Deleting first leaves the nullptr rows with no setting at all, and raw SQL stores " eth1 "
    // with its blanks, so the stripping is tested.
    conn->execute("DELETE FROM config WHERE key = 'lan_iface'");
    if (c.setting)
      conn->execute("INSERT INTO config(key, value, updated_at) VALUES ('lan_iface', ?, 1)", {c.setting});
    conn->commit();
    conn.reset();
    EXPECT_EQ(lan_state(), c.expected) << (c.setting ? c.setting : "(no row)") << eth1 << vlan;
    EXPECT_EQ(effective_lan_iface(), c.expected.effective);
    EXPECT_EQ(lan_iface(), c.expected.intent);
    EXPECT_EQ(read_lan().state, c.expected);
  }
}

// The renders' reading: the stored LAN, a refused or missing value falling
// back as ever, and settings that cannot be read no LAN at all, where the
// other functions take the fallbacks.
TEST_F(LanSettingsTest, ReadLanHasNoFallbackForAFailedRead) {
  settings_store::set_value("lan_subnet", "192.168.50.0/24");
  Lan lan = read_lan();
  EXPECT_EQ(lan.network, (Network{0xC0A83200u, 24}));
  EXPECT_EQ(lan.sbc_ip, "192.168.50.1");
  EXPECT_EQ(lan.state.intent, "eth1");
  store_raw("lan_subnet", "8.8.8.0/24");
  EXPECT_EQ(read_lan().sbc_ip, "10.0.10.1");

  settings_store::set_value("lan_subnet", "192.168.50.0/24");
  auto conn = db::open_db(false);
  // Renaming the table makes every read of a setting fail, which is different from a setting that
  // is merely missing.
  conn->execute("ALTER TABLE config RENAME TO config_away");
  conn->commit();
  conn.reset();
  EXPECT_THROW(read_lan(), settings_store::ReadError);
  EXPECT_EQ(sbc_ip(), "10.0.10.1");
  EXPECT_EQ(lan_iface(), "eth1");
}

TEST_F(LanSettingsTest, HostInSubnet) {
  for (const char* ip : {"10.0.10.0", "10.0.10.255", " 10.0.10.77 "}) EXPECT_TRUE(host_in_subnet(ip)) << ip;
  for (const char* ip : {"10.0.11.1", "garbage", "", "10.0.10.1/24"}) EXPECT_FALSE(host_in_subnet(ip)) << ip;
}

// Needs no fixture, since translate_host works on its arguments alone.
TEST(TranslateHost, Cases) {
  EXPECT_EQ(translate_host("10.0.10.137", "192.168.50.0/24"), "192.168.50.137");
  EXPECT_EQ(translate_host(" 10.0.10.137 ", " 192.168.50.9/24 "), "192.168.50.137");
  EXPECT_EQ(translate_host("192.168.50.137", "10.0.10.0/24"), "10.0.10.137");
  EXPECT_EQ(translate_host("10.0.10.7", "10.0.0.0/16"), "10.0.0.7");
  const std::pair<const char*, const char*> refused[] = {
      {"", "192.168.50.0/24"}, {"10.0.10", "192.168.50.0/24"}, {"10.0.10.1", ""},
      {"10.0.10.1", "nope"},   {"10.0.10.200", "255.255.255.128/32"},
  };
  for (const auto& [ip, target] : refused)
    EXPECT_THROW(translate_host(ip, target), settings_store::ValueError) << ip << " " << target;
}

}  // namespace
}  // namespace quillet::lan_settings
