/*
 * Checks how the list of LAN segments is built from settings and registry rows, and how an address
 * is matched against it. The fixture tests prepare a state database, write settings or rows
 * straight into it and then call the public functions, which read that state again on each call.
 * The plain tests hand literal values to the segment builder and to the lookup, so they need no
 * database. Expected addresses are parsed from literals with the same parser that the code under
 * test uses.
 */
#include <gtest/gtest.h>

#include "state_db/state_db.h"
#include "device_census/device_census.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/db.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"

namespace quillet::device_census {
namespace {

namespace ipv4 = settings_store::ipv4;

// Both helpers dereference the parse result unchecked, so pass only literals that parse.
std::uint32_t addr(const char* text) { return *ipv4::parse_address(text); }
Network net(const char* text) { return *ipv4::parse_network(text); }

class Segments : public ::testing::Test {
 protected:
  void SetUp() override { state_db::init_db(); }
  // Registry rows as the router API leaves them; a VLAN outside an octet
  // cannot come from the registry's own writers.
  static void add_unit(std::int64_t vlan, db::Value start_octet = nullptr, db::Value end_octet = nullptr) {
    auto conn = db::open_db(false);
    conn->execute(
        "INSERT INTO remote_units(vlan, subnet, created_at, pool_start_octet, pool_end_octet) VALUES (?, ?, 1, ?, ?)",
        {vlan, "10.0.0.0/24", start_octet, end_octet});
    conn->commit();
  }
};

TEST_F(Segments, PrimaryLanAloneFollowsTheEffectiveInterface) {
  // With nothing stored, the pool comes from the network address plus 100 and plus 250, and vlan
  // stays empty because this is not a remote unit.
  const LanSegment fallback{"eth0.10",           "Server vendo",      net("10.0.10.0/24"), "10.0.10.1",
                            addr("10.0.10.100"), addr("10.0.10.250"), std::nullopt};
  EXPECT_EQ(lan_segments(), std::vector<LanSegment>{fallback});

  // Once a link named eth1 exists the primary LAN moves to it. Only the interface name changes;
  // subnet, gateway and pool stay as they were.
  testkit::add_veth("eth1", "eth1-peer");
  LanSegment on_port = fallback;
  on_port.iface = "eth1";
  EXPECT_EQ(lan_segments(), std::vector<LanSegment>{on_port});
}

TEST_F(Segments, PrimaryLanTakesTheStoredSubnetAndPool) {
  settings_store::set_value("lan_subnet", "192.168.5.0/24");
  // The spaces around the start address must be trimmed before it is parsed, or the segment would
  // lose its whole pool.
  settings_store::set_value("lan_dhcp_pool_start", " 192.168.5.20 ");
  settings_store::set_value("lan_dhcp_pool_end", "192.168.5.40");
  const auto segments = lan_segments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].network, net("192.168.5.0/24"));
  // No gateway was stored: it follows the subnet.
  EXPECT_EQ(segments[0].gateway, "192.168.5.1");
  EXPECT_EQ(segments[0].pool_start, addr("192.168.5.20"));
  EXPECT_EQ(segments[0].pool_end, addr("192.168.5.40"));
}

TEST_F(Segments, OneSegmentPerRemoteUnitInVlanOrder) {
  // Inserted as 12, 11, 13 so that the expected order cannot come from insertion order.
  add_unit(12, 20, 60);
  add_unit(11);
  add_unit(13, 1, 300);  // octets out of range fall back to .100-.250
  const auto segments = lan_segments();
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(segments[0].label, "Server vendo");
  // VLAN 11 has null octets and gets the default .100 to .250, while VLAN 12 below uses its own 20
  // and 60.
  EXPECT_EQ(segments[1], (LanSegment{"eth0.11", "Vendo 11", net("10.0.11.0/24"), "10.0.11.1", addr("10.0.11.100"),
                                     addr("10.0.11.250"), 11}));
  EXPECT_EQ(segments[2], (LanSegment{"eth0.12", "Vendo 12", net("10.0.12.0/24"), "10.0.12.1", addr("10.0.12.20"),
                                     addr("10.0.12.60"), 12}));
  EXPECT_EQ(segments[3].pool_start, addr("10.0.13.100"));
  EXPECT_EQ(segments[3].pool_end, addr("10.0.13.250"));
}

TEST_F(Segments, AFailingUnitEndsTheEnumerationKeepingWhatCameBefore) {
  // 300 does not fit an address octet and makes the loop throw. 301 would fail as well, so a
  // single log line shows that the enumeration stopped at the first failure instead of skipping
  // the row.
  for (int vlan : {11, 12, 300, 301}) add_unit(vlan);
  testkit::LogCapture log;
  const auto segments = lan_segments();
  std::vector<std::string> labels;
  for (const auto& s : segments) labels.push_back(s.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Server vendo", "Vendo 11", "Vendo 12"}));
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  // rfind with position 0 is a prefix test; the exception's own text after it is left open.
  EXPECT_EQ(log.lines()[0].rfind("DEBUG sub-vendo segment enumeration failed: ", 0), 0u) << log.text();
}

TEST_F(Segments, UnreadableRegistryLeavesThePrimaryLan) {
  auto conn = db::open_db(false);
  // With the table gone, listing the units fails before the first row, and lan_segments catches
  // that too.
  conn->executescript("DROP TABLE remote_units");
  const auto segments = lan_segments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].label, "Server vendo");
}

TEST(Segment, BuildsOrRefuses) {
  const auto seg = _segment("eth1", "LAN", "10.0.10.1/24", "  10.0.10.1 ", std::pair{"10.0.10.5", "10.0.10.9"});
  ASSERT_TRUE(seg);
  EXPECT_EQ(*seg, (LanSegment{"eth1", "LAN", net("10.0.10.0/24"), "10.0.10.1", addr("10.0.10.5"), addr("10.0.10.9"),
                              std::nullopt}));

  // One bad end is enough to drop both, and the segment itself is still built.
  for (const auto& pool : {std::pair<std::string, std::string>{"10.0.10.5", "junk"}, {"", "10.0.10.9"}, {"  ", "  "}}) {
    const auto no_pool = _segment("eth1", "LAN", "10.0.10.0/24", "", pool);
    ASSERT_TRUE(no_pool) << pool.first;
    EXPECT_FALSE(no_pool->pool_start) << pool.first;
    EXPECT_FALSE(no_pool->pool_end) << pool.first;
  }
  EXPECT_FALSE(_segment("eth1", "LAN", "10.0.10.0/24", "", std::nullopt)->pool_start);
  for (const char* bad : {"", "10.0.10", "10.0.10.0/33", "fe80::/64", "lan"})
    EXPECT_FALSE(_segment("eth1", "LAN", bad, "", std::nullopt)) << bad;
}

TEST(SegmentForIp, FirstContainingSegment) {
  const std::vector<LanSegment> segments = {
      *_segment("eth1", "Server vendo", "10.0.0.0/16", "10.0.0.1", std::nullopt),
      *_segment("eth0.11", "Vendo 11", "10.0.11.0/24", "10.0.11.1", std::nullopt),
      *_segment("eth0.20", "Vendo 20", "172.20.0.0/24", "172.20.0.1", std::nullopt),
  };
  struct Case {
    const char* ip;
    const char* label;  // nullptr: no segment
  };
  for (const Case& c :
       {Case{" 10.0.11.7 ", "Server vendo"}, Case{"172.20.0.0", "Vendo 20"}, Case{"172.20.0.255", "Vendo 20"},
        Case{"172.20.1.0", nullptr}, Case{"", nullptr}, Case{"10.0.11", nullptr}, Case{"010.0.11.7", nullptr},
        Case{"10.0.11.256", nullptr}, Case{"fe80::1", nullptr}}) {
    const auto found = _segment_for_ip(c.ip, segments);
    if (c.label)
      EXPECT_EQ(found ? found->label : "(none)", c.label) << c.ip;
    else
      EXPECT_FALSE(found) << c.ip;
  }
  // Without the wider network in front, the same address falls to the unit's own segment.
  EXPECT_EQ(_segment_for_ip("10.0.11.7", {segments[1], segments[2]})->label, "Vendo 11");
}

TEST_F(Segments, ReservationAddressCheck) {
  add_unit(11, 20, 30);
  struct Case {
    const char* ip;
    bool allow_in_pool;
    std::pair<bool, std::string> expected;
  };
  const std::pair<bool, std::string> ok{true, ""};
  // The gateway is refused with either value of allow_in_pool, the flag lifts only the pool
  // refusal, and an address outside every segment gets the same code as unparsable text.
  for (const Case& c : {
           Case{"10.0.10.1", false, {false, "res_ip_is_sbc"}},
           Case{" 10.0.10.1 ", true, {false, "res_ip_is_sbc"}},
           Case{"10.0.10.100", false, {false, "res_ip_in_pool"}},
           Case{"10.0.10.250", false, {false, "res_ip_in_pool"}},
           Case{"10.0.10.99", false, ok},
           Case{"10.0.10.251", false, ok},
           Case{"10.0.10.150", true, ok},
           Case{"10.0.10.0", false, ok},
           Case{"10.0.10.255", false, ok},
           Case{"10.0.11.1", true, {false, "res_ip_is_sbc"}},
           Case{"10.0.11.25", false, {false, "res_ip_in_pool"}},
           Case{"10.0.11.100", false, ok},
           Case{"172.16.0.5", false, {false, "res_invalid_ip"}},
           Case{"abc", false, {false, "res_invalid_ip"}},
           Case{"", false, {false, "res_invalid_ip"}},
           Case{"10.0.10.010", false, {false, "res_invalid_ip"}},
       })
    EXPECT_EQ(validate_reservation_ip(c.ip, c.allow_in_pool), c.expected) << c.ip << " " << c.allow_in_pool;
}

TEST_F(Segments, InvertedPoolHoldsNoAddress) {
  // With start 200 and end 100, no address is both at or above the start and at or below the end,
  // so even the two end addresses pass.
  add_unit(11, 200, 100);
  for (const char* ip : {"10.0.11.100", "10.0.11.150", "10.0.11.200"})
    EXPECT_EQ(validate_reservation_ip(ip), (std::pair<bool, std::string>{true, ""})) << ip;
}

}  // namespace
}  // namespace quillet::device_census
