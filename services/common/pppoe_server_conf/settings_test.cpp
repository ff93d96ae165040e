/*
 * Checks how stored rows turn into the segment's addressing, limits and DNS list, and what takes
 * their place when they are missing or unusable. The tests write raw text with put_setting and
 * then call the getters, which read the store again, so a later row replaces an earlier one within
 * the same test. No test deletes its rows, so the one for the defaults needs to start with an
 * empty store.
 */
#include <gtest/gtest.h>

#include "pppoe_server_conf/pppoe_server_conf.h"
#include "pppoe_server_conf/test_settings.h"

namespace quillet::pppoe_server_conf {
namespace {

using Strings = std::vector<std::string>;

TEST(PppoeSettings, NothingStoredGivesTheDefaults) {
  EXPECT_FALSE(enabled());
  EXPECT_EQ(vlan_id(), 100);
  EXPECT_EQ(vlan_iface(), "eth0.100");
  EXPECT_EQ(subnet_str(), "10.0.100.0/24");
  EXPECT_EQ(server_ip(), "10.0.100.1");
  EXPECT_EQ(pool_start(), "10.0.100.10");
  EXPECT_EQ(max_sessions(), 30);
  EXPECT_EQ(dns_servers(), (Strings{"8.8.8.8", "1.1.1.1"}));
}

TEST(PppoeSettings, StoredValuesShapeTheSegment) {
  // enabled() accepts a boolean alone, so this passes because the store turns the text into one on
  // reading.
  put_setting("pppoe_enabled", " Yes ");
  put_setting("pppoe_vlan_id", "4000");
  put_setting("pppoe_subnet", "192.168.77.0/24");
  put_setting("pppoe_max_sessions", "512");
  put_setting("pppoe_dns", "1.1.1.1");
  EXPECT_TRUE(enabled());
  EXPECT_EQ(vlan_iface(), "eth0.4000");
  EXPECT_EQ(subnet_str(), "192.168.77.0/24");
  EXPECT_EQ(server_ip(), "192.168.77.1");
  EXPECT_EQ(pool_start(), "192.168.77.10");
  EXPECT_EQ(max_sessions(), 512);
  EXPECT_EQ(dns_servers(), Strings{"1.1.1.1"});
}

TEST(PppoeSettings, SubnetHostBitsAreClearedAndUnusableValuesFallBack) {
  struct Case {
    const char* subnet;
    const char* server;
  };
  for (const Case& c : {Case{"10.0.100.77/24", "10.0.100.1"}, Case{"172.16.5.0", "172.16.5.1"},
                        Case{"not a network", "10.0.100.1"}, Case{"8.8.8.0/24", "10.0.100.1"}}) {
    put_setting("pppoe_subnet", c.subnet);
    EXPECT_EQ(server_ip(), c.server) << c.subnet;
  }
  put_setting("pppoe_vlan_id", "seven");
  // Zero is a readable number, yet it has to count as unusable here.
  put_setting("pppoe_max_sessions", "0");
  put_setting("pppoe_dns", " , ,");
  EXPECT_EQ(vlan_id(), 100);
  EXPECT_EQ(max_sessions(), 30);
  EXPECT_EQ(dns_servers(), (Strings{"8.8.8.8", "1.1.1.1"}));
}

TEST(PppoeSettings, DnsListIsTrimmedAndFresh) {
  put_setting("pppoe_dns", " 9.9.9.9 ,149.112.112.112, 1.0.0.1 ");
  EXPECT_EQ(dns_servers(), (Strings{"9.9.9.9", "149.112.112.112", "1.0.0.1"}));
  put_setting("pppoe_dns", "");
  auto list = dns_servers();
  // Changes the returned copy; the shared fallback list must stay as it was.
  list.push_back("10.9.9.9");
  EXPECT_EQ(_FALLBACK_DNS, (Strings{"8.8.8.8", "1.1.1.1"}));
}

}  // namespace
}  // namespace quillet::pppoe_server_conf
