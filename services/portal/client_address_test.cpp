/*
 * Plants entries in the kernel's neighbour tables on test interfaces and checks both directions of
 * the lookup against them, together with the test for a sub-vendo segment. The same address or MAC
 * is often planted on two interfaces, so an answer also shows which table was asked. Whether a
 * segment is registered is varied apart from whether its interface exists, because the lookups
 * depend on the two in different ways.
 */
#include "portal/client_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "box_fixture.h"
#include "remote_units/remote_units.h"

namespace quillet::quillet_portal {
namespace {

using namespace box_fixture;
using ::testing::IsEmpty;

// Permanent entries do not age, so a test that leaves the state out cannot lose its entry while it
// runs.
struct Neighbour {
  std::string ip, mac, dev, state = "permanent";
};

// In this order: a later entry for the same address replaces the earlier one.
void plant(const std::vector<Neighbour>& entries) {
  for (const auto& n : entries) testkit::plant_neighbour(n.ip, n.mac, n.dev, n.state);
}

// The address of the first IPv4 entry with mac that `ip -j neigh show dev`
// lists.
std::optional<std::string> first_listed_ipv4(const std::string& mac, const std::string& dev) {
  // An entry without lladdr reads as an empty MAC and is passed over; a colon in dst marks an IPv6
  // address.
  for (const auto& entry : nlohmann::json::parse(run("/usr/sbin/ip", {"-j", "neigh", "show", "dev", dev}).out))
    if (entry.value("lladdr", "") == mac && entry["dst"].get<std::string>().find(':') == std::string::npos)
      return entry["dst"].get<std::string>();
  return std::nullopt;
}

class ClientAddress : public StateDbTest {};

TEST_F(ClientAddress, NoAddressReadsNothing) {
  // With the database broken and the log empty at the end, the answers must come from the address
  // check alone.
  break_database();
  testkit::LogCapture log;
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>("unknown")}) {
    EXPECT_EQ(_mac_for_ip(none), std::nullopt);
    EXPECT_FALSE(_client_on_sub_vendo(none));
  }
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(ClientAddress, MacForIpAsksOnTheInterfaceOfTheAddress) {
  port("eth1", "10.0.10.1/24");
  port("eth0.12");
  // Each address is planted on both interfaces with different MACs.
  for (const char* ip : {"10.0.10.25", "192.168.1.5", "10.0.12.50"}) {
    testkit::plant_neighbour(ip, "02:00:00:00:01:01", "eth1");
    testkit::plant_neighbour(ip, "02:00:00:00:12:12", "eth0.12");
  }
  struct Case {
    std::string ip, mac;
  };
  const Case cases[] = {
      {"10.0.10.25", "02:00:00:00:01:01"},
      {"192.168.1.5", "02:00:00:00:01:01"},
      {"10.0.12.50", "02:00:00:00:12:12"},
      {"10.0.10.26", ""},
  };
  // The answers must be the same in both rounds: the interface follows from the address, whether
  // or not segment 12 is registered.
  for (bool registered : {false, true}) {
    if (registered) remote_units::_insert_row(12);
    for (const auto& c : cases)
      EXPECT_EQ(_mac_for_ip(c.ip).value_or(""), c.mac) << c.ip << (registered ? " segment 12 registered" : "");
  }
}

// No eth1 is made here, so eth0.10 has to serve as the primary LAN in both directions of the
// lookup.
TEST_F(ClientAddress, PrimaryLanFallsBackToTheManagementVlan) {
  port("eth0.10");
  testkit::plant_neighbour("10.0.10.25", "02:00:00:00:00:25", "eth0.10");
  EXPECT_EQ(_mac_for_ip("10.0.10.25"), "02:00:00:00:00:25");
  EXPECT_EQ(_ip_for_mac_any("02:00:00:00:00:25"), "10.0.10.25");
}

// Clients are admitted and shaped by IPv4 address: an IPv6 entry is no
// client address.
TEST_F(ClientAddress, IpForMacFindsTheMacInAnyCaseAndStateOverIpv4) {
  port("eth1", "10.0.10.1/24");
  port("eth0.12");
  port("eth0.13");  // nothing learned there
  plant({
      {"10.0.10.5", "aa:bb:cc:dd:ee:05", "eth1", "stale"},
      {"10.0.10.6", "AA:BB:CC:DD:EE:06", "eth1", "reachable"},
      {"fe80::7", "aa:bb:cc:dd:ee:07", "eth1", "reachable"},
      {"2001:db8::8", "aa:bb:cc:dd:ee:08", "eth1", "stale"},
      // Failed entries are listed without lladdr: one never resolved, one whose device left.
      {"10.0.10.9", "aa:bb:cc:dd:ee:09", "eth1", "failed"},
      {"10.0.10.10", "aa:bb:cc:dd:ee:10", "eth1", "reachable"},
      {"10.0.10.10", "aa:bb:cc:dd:ee:10", "eth1", "failed"},
      {"10.0.12.5", "aa:bb:cc:dd:ee:12", "eth0.12"},
  });
  struct Case {
    std::string mac, iface;
    std::optional<std::string> ip;
  };
  // The case of the letters is varied both in the planted entries and in the questions. The MAC on
  // eth0.12 is asked on eth1 too, to show that a search stays on the interface it was given.
  const Case cases[] = {
      {"AA:BB:CC:DD:EE:05", "eth1", "10.0.10.5"},
      {"aa:bb:cc:dd:ee:06", "eth1", "10.0.10.6"},
      {"aa:bb:cc:dd:ee:07", "eth1", std::nullopt},
      {"AA:BB:CC:DD:EE:08", "eth1", std::nullopt},
      {"aa:bb:cc:dd:ee:09", "eth1", std::nullopt},
      {"aa:bb:cc:dd:ee:10", "eth1", std::nullopt},
      {"", "eth1", std::nullopt},  // entries without lladdr never match
      {"aa:bb:cc:dd:ee:99", "eth1", std::nullopt},
      {"aa:bb:cc:dd:ee:12", "eth1", std::nullopt},
      {"aa:bb:cc:dd:ee:12", "eth0.12", "10.0.12.5"},
      {"aa:bb:cc:dd:ee:05", "eth0.13", std::nullopt},
      {"aa:bb:cc:dd:ee:05", "eth9", std::nullopt},  // no such interface
  };
  for (const auto& c : cases) EXPECT_EQ(_ip_for_mac(c.mac, c.iface), c.ip) << c.mac << " on " << c.iface;
  EXPECT_EQ(_ip_for_mac("aa:bb:cc:dd:ee:06"), "10.0.10.6");  // eth1 unless told
}

TEST_F(ClientAddress, IpForMacTakesTheFirstListedIpv4EntryWithTheMac) {
  port("eth1", "10.0.10.1/24");
  // The kernel lists IPv4 before IPv6, each in its own hash order.
  plant({
      {"fe80::21", "02:00:00:00:00:21", "eth1", "reachable"},
      {"10.0.10.21", "02:00:00:00:00:21", "eth1", "stale"},
      {"10.0.10.22", "02:00:00:00:00:21", "eth1", "reachable"},
      {"10.0.10.23", "02:00:00:00:00:21", "eth1"},
      {"10.0.10.24", "02:00:00:00:00:21", "eth1", "stale"},
      {"10.0.10.31", "02:00:00:00:00:31", "eth1", "stale"},
      {"2001:db8::41", "02:00:00:00:00:41", "eth1", "reachable"},
      {"fe80::41", "02:00:00:00:00:41", "eth1", "stale"},
      {"fe80::42", "02:00:00:00:00:41", "eth1"},
      {"fe80::43", "02:00:00:00:00:41", "eth1", "stale"},
  });
  // The order of the list is the kernel's and cannot be written down here, so the expected address
  // is read from ip's own output. Four IPv4 addresses share the MAC, which makes a wrong pick
  // possible.
  const auto first = first_listed_ipv4("02:00:00:00:00:21", "eth1");
  ASSERT_TRUE(first);
  EXPECT_EQ(_ip_for_mac("02:00:00:00:00:21", "eth1"), first);
  EXPECT_EQ(_ip_for_mac("02:00:00:00:00:41", "eth1"), std::nullopt);  // known by IPv6 alone
}

// Three segment interfaces, two of them registered, with some MACs known in more than one place,
// so that the order of the search decides the answer.
class AnySegment : public ClientAddress {
 protected:
  void SetUp() override {
    ClientAddress::SetUp();
    port("eth1", "10.0.10.1/24");
    for (const char* segment : {"eth0.11", "eth0.13", "eth0.14"}) port(segment);
    // Registered out of VLAN order; 13 not at all.
    remote_units::_insert_row(14);
    remote_units::_insert_row(11);
    plant({
        {"10.0.10.30", "02:00:00:00:00:30", "eth1"},
        {"10.0.14.30", "02:00:00:00:00:30", "eth0.14"},
        {"10.0.14.40", "02:00:00:00:00:40", "eth0.14"},
        {"10.0.11.40", "02:00:00:00:00:40", "eth0.11"},
        {"10.0.14.50", "02:00:00:00:00:50", "eth0.14"},
        {"10.0.13.60", "02:00:00:00:00:60", "eth0.13"},
    });
  }
};

TEST_F(AnySegment, PrimaryLanFirstThenEachRegisteredSegmentInVlanOrder) {
  struct Case {
    std::string mac;
    std::optional<std::string> ip;
  };
  // The MAC ending in 60 is in the table of eth0.13, but that segment is not registered, so it is
  // not searched.
  const Case cases[] = {
      {"02:00:00:00:00:30", "10.0.10.30"},  // also on eth0.14
      {"02:00:00:00:00:40", "10.0.11.40"},  // also on eth0.14
      {"02:00:00:00:00:50", "10.0.14.50"},
      {"02:00:00:00:00:60", std::nullopt},
      {"02:00:00:00:00:99", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_ip_for_mac_any(c.mac), c.ip) << c.mac;
}

// A lost registry must not cost the LAN's clients their answer: the MAC known only on eth0.14 is
// no longer found, yet the one on eth1 still is, and nothing is thrown.
TEST_F(AnySegment, UnreadableRegistrySearchesThePrimaryLanOnly) {
  sql("DROP TABLE remote_units");
  EXPECT_EQ(_ip_for_mac_any("02:00:00:00:00:50"), std::nullopt);
  EXPECT_EQ(_ip_for_mac_any("02:00:00:00:00:30"), "10.0.10.30");
}

TEST_F(ClientAddress, OnSubVendoOnlyForARegisteredSegment) {
  struct Case {
    std::string ip;
    bool registered, on_sub_vendo;
  };
  // The same address gives false before segment 12 is registered and true after it. Addresses
  // outside the segment stay false with it registered, and spaces around an address do not matter.
  const Case cases[] = {
      {"10.0.12.50", false, false}, {"10.0.12.50", true, true},  {"10.0.10.5", true, false},
      {"10.0.255.1", true, false},  {"172.16.0.9", true, false}, {" 10.0.12.50 ", true, true},
  };
  for (const auto& c : cases) {
    // Registration outlives a case, so the table is emptied before each one.
    sql("DELETE FROM remote_units");
    if (c.registered) remote_units::_insert_row(12);
    EXPECT_EQ(_client_on_sub_vendo(c.ip), c.on_sub_vendo) << c.ip << " registered=" << c.registered;
  }
}

}  // namespace
}  // namespace quillet::quillet_portal
