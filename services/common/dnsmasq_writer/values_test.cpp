/*
 * Checks what each dnsmasq value becomes for good, blank and malformed settings. Rows are stored
 * past the validators, so bad text reaches the parsers as well. The getters read the settings
 * again on each call, which lets one test store a row, check the result and store the next. The
 * host name cases need no database and run without the fixture.
 */
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "settings_store/settings_store.h"
#include "test_fixture.h"

namespace quillet::dnsmasq_writer {
namespace {

using Values = testing::WriterTest;
using Strings = std::vector<std::string>;

TEST_F(Values, PoolBoundsFallBackOnlyWhenBlank) {
  EXPECT_EQ(_pool_start(), "10.0.10.100");
  EXPECT_EQ(_pool_end(), "10.0.10.250");
  store_raw("lan_subnet", "192.168.50.0/24");
  store_raw("lan_dhcp_pool_start", "   ");
  store_raw("lan_dhcp_pool_end", "192.168.50.200");
  EXPECT_EQ(_pool_start(), "10.0.10.100");
  EXPECT_EQ(_pool_end(), "192.168.50.200");
}

TEST_F(Values, LeaseTime) {
  struct Case {
    const char* stored;
    const char* expected;
  };
  // 1 and 168 are the ends of the accepted range, 0 and 169 the first values outside it. " 024 "
  // is stripped and read as decimal 24.
  for (const Case& c : {Case{"1", "1h"}, Case{"168", "168h"}, Case{" 024 ", "24h"}, Case{"12", "12h"},
                        Case{"0", "12h"}, Case{"169", "12h"}, Case{"-5", "12h"}, Case{"12.5", "12h"},
                        Case{"twelve", "12h"}, Case{"", "12h"}}) {
    store_raw("lan_dhcp_lease_hours", c.stored);
    EXPECT_EQ(_lease_time(), c.expected) << "'" << c.stored << "'";
  }
}

TEST_F(Values, DnsUpstream) {
  struct Case {
    const char* stored;
    Strings expected;
  };
  // " , ," is not blank as a whole, but each of its pieces is, so the fallback comes from the
  // empty list. Order and repeats are kept.
  for (const Case& c : {Case{"", {"8.8.8.8", "8.8.4.4"}}, Case{" , ,", {"8.8.8.8", "8.8.4.4"}},
                        Case{"1.1.1.1,9.9.9.9", {"1.1.1.1", "9.9.9.9"}},
                        Case{" 9.9.9.9 , 1.1.1.1, 9.9.9.9", {"9.9.9.9", "1.1.1.1", "9.9.9.9"}}}) {
    store_raw("lan_dns_upstream", c.stored);
    EXPECT_EQ(_parse_dns_upstream(), c.expected) << "'" << c.stored << "'";
  }
  // Nothing is kept between calls: the caller's copy is its own.
  store_raw("lan_dns_upstream", "");
  auto list = _parse_dns_upstream();
  list.clear();
  EXPECT_EQ(_parse_dns_upstream(), (Strings{"8.8.8.8", "8.8.4.4"}));
}

TEST_F(Values, WalledGardenDomains) {
  struct Case {
    const char* enabled;
    const char* domains;
    Strings expected;
  };
  for (const Case& c : {
           // "*.Shop.EXAMPLE" loses its star, dot and capitals, "shop.example." its last dot; both
           // become shop.example, which is listed once.
           Case{"True", "*.Shop.EXAMPLE, shop.example. cdn.shop.example", {"shop.example", "cdn.shop.example"}},
           Case{"True", "", {"gcash.com", "paymaya.com", "maya.ph"}},
           Case{"True", "a.example,,b.example  a.example", {"a.example", "b.example"}},
           Case{"False", "shop.example", {}},
       }) {
    store_raw("walled_garden_enabled", c.enabled);
    store_raw("walled_garden_domains", c.domains);
    EXPECT_EQ(_walled_garden_domains(), c.expected) << c.enabled << " '" << c.domains << "'";
  }
}

TEST(SafeDhcpHostname, CleansLabels) {
  struct Case {
    std::string label;
    std::string expected;
  };
  const std::string seventy(70, 'a');
  const std::string dash_at_63 = std::string(62, 'b') + " tail";
  // Each byte outside letters, digits and '-' turns into '-', and a run keeps one: the two bytes
  // of the accented letter become a single dash, trimmed at the end.
  for (const Case& c : {Case{"ESP VENDO 1", "ESP-VENDO-1"}, Case{"Front desk's phone!!", "Front-desk-s-phone"},
                        Case{"a - b", "a-b"}, Case{"Caf\xC3\xA9", "Caf"}, Case{"!!!", ""}, Case{"", ""},
                        Case{"  --x--  ", "x"}, Case{"name\n#evil", "name-evil"}, Case{seventy, seventy.substr(0, 63)},
                        Case{dash_at_63, std::string(62, 'b') + "-"}}) {
    EXPECT_EQ(_safe_dhcp_hostname(c.label), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace quillet::dnsmasq_writer
