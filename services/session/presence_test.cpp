/*
 * Tests the presence readings, the lookup of a client's address from its MAC, and the teardown of
 * a client's shaping and set entry. Neighbour entries are either planted directly or come from
 * devices joined to a bridge, and single tests cover nft with a script or record the tc calls
 * instead of running them. Log lines are compared as well as results, because whether a failure is
 * reported or passed over quietly is part of what is tested.
 */
#include "session/presence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_shaping/client_shaping.h"
#include "fw_rules/test_seams.h"
#include "running_program.h"
#include "session/client_lookup.h"
#include "session/teardown.h"
#include "session/test_fixture.h"
#include "shaper/recording_tc.h"

namespace quillet::quillet_session {
namespace presence_test {

using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testkit::LogCapture;
using Macs = std::set<std::string>;

// Within this namespace the fixture's name hides the struct that read_presence returns, which is
// why the tests hold that result with auto.
class Presence : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    bridged_box();
  }
};

TEST_F(Presence, AuthorizedSetReading) {
  fw_rules::add_authorized_mac("aa:bb:cc:00:00:01", 30);
  fw_rules::add_authorized_mac("aa:bb:cc:00:00:02", 30);
  EXPECT_EQ(fetch_authorized_macs(), (Macs{"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:02"}));
  fw_rules::remove_authorized_mac("aa:bb:cc:00:00:01");
  fw_rules::remove_authorized_mac("aa:bb:cc:00:00:02");
  EXPECT_EQ(read_authorized_macs(), Macs{});  // empty, and known to be
}

// The listing holds both shapes of an element, a bare string and an object with a val. An empty
// val and a missing one are both dropped, so four elements give two MACs.
TEST_F(Presence, AuthorizedSetAsNftPrintsIt) {
  // Upper case is lowered; an element without a MAC is left out.
  fw_test::fake_tool("/usr/sbin/nft", R"(echo '{"nftables": [{"set": {"name": "authorized_macs", "elem": [)"
                                      R"("AA:BB:CC:00:00:0A", {"elem": {"val": "", "timeout": 30}}, )"
                                      R"({"elem": {"timeout": 30}}, {"elem": {"val": "aa:bb:cc:00:00:0b"}}]}}]}')");
  EXPECT_EQ(fetch_authorized_macs(), (Macs{"aa:bb:cc:00:00:0a", "aa:bb:cc:00:00:0b"}));
}

TEST_F(Presence, FailedListingIsNoReading) {
  struct Case {
    const char* what;
    std::string script;
    mode_t mode;
    // Set only where the listing throws. A tool that ran but failed, or printed something
    // unreadable, comes back as no value without an exception, and read_authorized_macs logs only
    // in its catch.
    bool warned;
  };
  const Case cases[] = {
      {"nft refuses", "#!/bin/sh\necho 'Error: No such file or directory' >&2; exit 1\n", 0755, false},
      {"nft prints no JSON", "#!/bin/sh\necho garbage\n", 0755, false},
      {"nft cannot start", "not a program", 0644, true},
  };
  for (const auto& c : cases) {
    // The cover is a mount over the real tool, so each round ends with an umount; without it the
    // next case would be stacked on this one.
    fw_test::cover_tool("/usr/sbin/nft", c.script, c.mode);
    LogCapture log(logging::Level::Info);
    EXPECT_EQ(read_authorized_macs(), std::nullopt) << c.what;
    EXPECT_EQ(fetch_authorized_macs(), Macs{}) << c.what;
    if (c.warned) {
      // Two lines because both calls above list the set anew, and each warns once.
      ASSERT_EQ(log.lines().size(), 2u) << c.what;
      EXPECT_THAT(log.lines()[0], StartsWith("WARNING nft list failed: ")) << c.what;
    } else {
      EXPECT_THAT(log.lines(), IsEmpty()) << c.what;
    }
    ::umount("/usr/sbin/nft");
  }
}

// Reachable, stale and delay count as present; failed and incomplete do not. Of the seven entries
// planted, two fall out by state and one repeats a MAC already seen on eth1, which leaves four.
TEST_F(Presence, NeighbourStatesAndInterfaces) {
  testkit::plant_neighbour("10.0.10.5", "AA:BB:CC:00:00:05", "eth1", "reachable");
  testkit::plant_neighbour("10.0.10.6", "aa:bb:cc:00:00:06", "eth1", "stale");
  testkit::plant_neighbour("10.0.10.7", "aa:bb:cc:00:00:07", "eth1", "failed");
  testkit::plant_neighbour("10.0.10.8", "aa:bb:cc:00:00:08", "eth1", "incomplete");
  testkit::plant_neighbour("10.0.12.5", "aa:bb:cc:00:12:05", "eth0.12", "stale");
  // The same device seen on two interfaces counts once.
  testkit::plant_neighbour("10.0.12.6", "aa:bb:cc:00:00:05", "eth0.12", "reachable");
  // A unit whose interface is missing adds nothing, and the next one is read.
  remote_units::_insert_row(11);
  port("eth0.13");
  remote_units::_insert_row(13);
  testkit::plant_neighbour("10.0.13.5", "aa:bb:cc:00:13:05", "eth0.13", "delay");
  LogCapture log(logging::Level::Info);
  EXPECT_EQ(_all_arp_macs(), (Macs{"aa:bb:cc:00:00:05", "aa:bb:cc:00:00:06", "aa:bb:cc:00:12:05",
                                   "aa:bb:cc:00:13:05"}));
  // VLAN 11 has a row but no interface, and even that leaves no log line.
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(Presence, PrimaryLanOnItsFallbackOrUnreadable) {
  sql("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES ('lan_iface', 'eth7', 0)");
  // The configured port is missing and so is eth0.10: no reading at all.
  EXPECT_EQ(_all_arp_macs(), std::nullopt);
  // eth7 is still missing, but the same config row now leads to eth0.10: the interface is worked
  // out at each call, so a port that appears later is picked up.
  port("eth0.10");
  testkit::plant_neighbour("10.0.10.9", "aa:bb:cc:00:00:09", "eth0.10", "reachable");
  EXPECT_EQ(_all_arp_macs(), Macs{"aa:bb:cc:00:00:09"});
}

TEST_F(Presence, ClientsThatComeAndGo) {
  join_bridge("phone1", "aa:bb:cc:00:00:21", "10.0.10.21/24");
  join_bridge("phone2", "aa:bb:cc:00:00:22", "10.0.10.22/24");
  // The last argument says whether the entry is expected to be there. These two are asserted
  // because a later disappearance would prove nothing about a phone that had never been seen.
  ASSERT_TRUE(neighbour_settles("10.0.10.21", "aa:bb:cc:00:00:21", "eth1", true));
  ASSERT_TRUE(neighbour_settles("10.0.10.22", "aa:bb:cc:00:00:22", "eth1", true));
  EXPECT_EQ(_all_arp_macs(), (Macs{"aa:bb:cc:00:00:21", "aa:bb:cc:00:00:22"}));

  // One walks away (its link goes down), the other is switched off for good.
  ip({"link", "set", "lp-phone1", "down"});
  leave("phone2");
  // Departure is awaited in the same way before the whole set is compared, since the kernel takes
  // time to give up on a neighbour that no longer answers.
  EXPECT_TRUE(neighbour_settles("10.0.10.21", "aa:bb:cc:00:00:21", "eth1", false));
  EXPECT_TRUE(neighbour_settles("10.0.10.22", "aa:bb:cc:00:00:22", "eth1", false));
  EXPECT_EQ(_all_arp_macs(), Macs{});

  // The first comes back.
  testkit::link_up("lp-phone1");
  EXPECT_TRUE(neighbour_settles("10.0.10.21", "aa:bb:cc:00:00:21", "eth1", true));
}

// The three blocks build on each other: the first has both readings, the second loses the
// neighbour table, and the third loses the authorized set as well.
TEST_F(Presence, ReadPresenceWarnsOnceWhenEitherReadingFails) {
  fw_rules::add_authorized_mac("aa:bb:cc:00:00:05", 30);
  testkit::plant_neighbour("10.0.10.5", "aa:bb:cc:00:00:05", "eth1", "reachable");
  {
    LogCapture log(logging::Level::Info);
    const auto presence = read_presence("tick");
    EXPECT_TRUE(presence.known);
    EXPECT_TRUE(presence.present("aa:bb:cc:00:00:05"));
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  {
    // With eth1 gone and no eth0.10 to fall back on, the primary LAN has no table to read. The
    // authorized set is still listed, so set_unreadable stays false.
    ASSERT_TRUE(run("/usr/sbin/ip", {"link", "del", "eth1"}).ok());
    LogCapture log(logging::Level::Info);
    const auto presence = read_presence("grant tick");
    EXPECT_FALSE(presence.known);
    EXPECT_FALSE(presence.set_unreadable);
    EXPECT_THAT(log.lines(), ElementsAre("WARNING grant tick: the LAN neighbour table could not be read; nobody is "
                                         "billed, paused or expired by presence this pass"));
  }
  {
    // eth1 is still deleted here, so both readings fail. The one warning names the authorized set,
    // which read_presence puts first.
    fw_test::fake_tool("/usr/sbin/nft", "exit 1");
    LogCapture log(logging::Level::Info);
    const auto presence = read_presence("tick");
    EXPECT_FALSE(presence.known);
    EXPECT_TRUE(presence.set_unreadable);
    EXPECT_THAT(log.lines(), ElementsAre("WARNING tick: the authorized set could not be read; nobody is billed, "
                                         "paused or expired by presence this pass"));
  }
}

// ---------------------------------------------------------------- address lookup

// The link-local address of the box's LAN once it may be used (its
// duplicate detection done); empty when it does not come within 30 s.
std::string box_link_local() {
  std::string address;
  // The outcome of the wait is not looked at: on a timeout address is still empty, and the caller
  // asserts on that.
  testkit::wait_until([&] {
    const auto listed = run("/usr/sbin/ip", {"-6", "-o", "addr", "show", "dev", "eth1", "scope", "link"}).out;
    const auto at = listed.find("inet6 ");
    if (at == std::string::npos || listed.find("tentative") != std::string::npos) return false;
    // Skips the six characters of "inet6 " and stops before the prefix length. In "inet6
    // fe80::1/64" the slash is at 13, so 13 - 0 - 6 gives the seven characters of fe80::1.
    address = listed.substr(at + 6, listed.find('/', at) - at - 6);
    return true;
  });
  return address;
}

// A device on the LAN sends, from its own MAC, a Router Advertisement
// (lifetime 0) or a Neighbour Solicitation whose link-layer option names a
// customer who has left: no neighbour table of the box takes that MAC, so
// presence does not count the absent customer.
TEST_F(Presence, AnIpv6OptionNamingAnotherMacCountsNobody) {
  const std::string ABSENT_MAC = "02:00:00:00:07:31", DEVICE_MAC = "02:00:00:00:07:32", DEVICE_IP = "10.0.10.32";
  join_bridge("device", DEVICE_MAC, DEVICE_IP + "/24");
  const std::string box = box_link_local();
  ASSERT_NE(box, "");
  for (const auto kind : {testkit::Discovery::RouterAdvertisement, testkit::Discovery::NeighbourSolicitation}) {
    SCOPED_TRACE(kind == testkit::Discovery::RouterAdvertisement ? "advertisement" : "solicitation");
    // Starts each round with no IPv6 entries on eth1, so nothing learnt from the advertisement can
    // be taken for an effect of the solicitation.
    run("/usr/sbin/ip", {"-6", "neigh", "flush", "dev", "eth1"});
    testkit::send_neighbour_discovery("device", "wlan0", DEVICE_MAC, kind, ABSENT_MAC, box);
    // An honest ARP request of the device's, sent behind it: once the box
    // has learnt from that, it has taken in the message before it too.
    run("/usr/sbin/ip", {"neigh", "del", DEVICE_IP, "dev", "eth1"});
    testkit::send_arp_request("device", "wlan0", DEVICE_MAC, DEVICE_MAC, DEVICE_IP, "10.0.10.1");
    // The device's own entry was deleted just before the request, so its return shows that this
    // round's request was handled and is no leftover of the previous round.
    ASSERT_TRUE(testkit::wait_until([&] { return fw_rules::lookup_mac_for_ip(DEVICE_IP, "eth1").has_value(); }));
    // The neighbour table is printed on failure, to show which entry brought the absent MAC in.
    EXPECT_THAT(_all_arp_macs().value_or(Macs{}), Not(Contains(ABSENT_MAC)))
        << run("/usr/sbin/ip", {"neigh", "show", "dev", "eth1"}).out;
  }
}

TEST_F(Presence, AddressOfAMac) {
  testkit::plant_neighbour("10.0.10.5", "aa:bb:cc:00:00:05", "eth1", "reachable");
  testkit::plant_neighbour("fe80::5", "aa:bb:cc:00:00:06", "eth1", "reachable");
  testkit::plant_neighbour("10.0.10.6", "aa:bb:cc:00:00:06", "eth1", "stale");
  testkit::plant_neighbour("fe80::a", "aa:bb:cc:00:00:0a", "eth1", "reachable");
  testkit::plant_neighbour("10.0.10.7", "aa:bb:cc:00:00:07", "eth1", "failed");
  // No link-layer address is given, so this entry has no MAC at all; the lookups below have to get
  // past it.
  ASSERT_TRUE(run("/usr/sbin/ip", {"neigh", "replace", "10.0.10.8", "dev", "eth1", "nud", "incomplete"}).ok());
  testkit::plant_neighbour("10.0.12.5", "aa:bb:cc:00:12:05", "eth0.12", "stale");
  port("eth0.11");
  remote_units::_insert_row(11);
  testkit::plant_neighbour("10.0.11.9", "aa:bb:cc:00:00:99", "eth0.11", "stale");
  testkit::plant_neighbour("10.0.12.9", "aa:bb:cc:00:00:99", "eth0.12", "stale");
  struct Case {
    std::optional<std::string> mac;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"AA:BB:CC:00:00:05", "10.0.10.5"},  // case ignored
      {"aa:bb:cc:00:12:05", "10.0.12.5"},  // only on a segment
      {"aa:bb:cc:00:00:99", "10.0.11.9"},  // lower VLAN wins
      {"aa:bb:cc:00:00:06", "10.0.10.6"},  // a stale entry counts, the IPv6 one never
      {"aa:bb:cc:00:00:0a", std::nullopt},  // known by IPv6 alone: no client address
      {"aa:bb:cc:00:00:07", std::nullopt},  // a failed one keeps no address
      {"aa:bb:cc:00:00:42", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_ip_for_mac_any(c.mac), c.expected) << c.mac.value_or("(none)");
  // The lookup on one given interface follows the same rule: a device known there by IPv6 alone
  // has no address. An interface this test never creates gives no value and does not throw.
  EXPECT_EQ(_ip_for_mac("aa:bb:cc:00:00:0a", "eth1"), std::nullopt);
  EXPECT_EQ(_ip_for_mac("aa:bb:cc:00:00:05", "eth9"), std::nullopt);
}

// ---------------------------------------------------------------- teardown

class Teardown : public Presence {
 protected:
  void SetUp() override {
    Presence::SetUp();
    shaper::setup_root_qdiscs(50000, 20000);
  }
};

TEST_F(Teardown, RemovesWhatThePortalBuiltOnTheClientsSegment) {
  struct Case {
    std::string ip;
    std::string dev;
    std::string vlan;
  };
  for (const auto& c : {Case{"10.0.10.57", "eth1", "None"}, Case{"10.0.12.57", "eth0.12", "12"}}) {
    client_shaping::_apply_shaping("02:00:00:00:00:57", c.ip);
    ASSERT_THAT(chain_rules("client_mark"), Not(IsEmpty()));
    ASSERT_EQ(tc_classes(c.dev).size(), 4u) << c.ip;  // total, default, the box's own and the client
    LogCapture log(logging::Level::Info, SESSION);
    // The MAC differs from the one the client was shaped with, and the rules and the class still
    // go: with a usable address given, the teardown works from that address.
    teardown_shaping(c.ip, "aa:bb:cc:00:00:57");
    EXPECT_THAT(chain_rules("client_mark"), IsEmpty()) << c.ip;
    EXPECT_THAT(chain_rules("tether_watch"), IsEmpty()) << c.ip;
    // Only the client's class is gone; the three shared ones stay for the other clients on the
    // device.
    EXPECT_EQ(tc_classes(c.dev).size(), 3u) << c.ip;
    EXPECT_THAT(own(log), ElementsAre("INFO shaping torn down for " + c.ip + " (vlan=" + c.vlan + ")")) << c.ip;
    // Again: already gone, still quiet.
    LogCapture again(logging::Level::Warning);
    teardown_shaping(c.ip, "");
    EXPECT_THAT(again.lines(), IsEmpty());
  }
}

// The third octet chooses the device: 23 gives eth0.23, although this test creates neither that
// port nor a unit for it. 10 is the primary LAN, and 255 or an address outside 10.0 falls back to
// eth1.
TEST_F(Teardown, SegmentComesFromTheAddressAlone) {
  shaper::testing::RecordingTc tc;
  struct Case {
    std::string ip;
    std::string class_dev;
  };
  for (const auto& c : {Case{"10.0.23.57", "eth0.23"}, Case{"10.0.10.57", "eth1"}, Case{"10.0.255.3", "eth1"},
                        Case{"192.168.1.5", "eth1"}}) {
    // Forgets the calls made for the previous address, which could otherwise satisfy the check for
    // this one.
    tc.clear();
    teardown_shaping(c.ip);
    bool class_removed_on_dev = false;
    // In a recorded call the device name is at index 3, after "class", "del" and the dev keyword.
    // The size is tested first so that a shorter call is not read past its end.
    for (const auto& call : tc.calls())
      if (call.size() > 3 && call[0] == "class" && call[1] == "del" && call[3] == c.class_dev)
        class_removed_on_dev = true;
    EXPECT_TRUE(class_removed_on_dev) << c.ip;
  }
}

// A missing address, an empty one and the word "unknown" all stand for no address. Only "unknown"
// together with a MAC is shown being looked up in the neighbour tables, and when that finds
// nothing no tc call is made.
TEST_F(Teardown, NoAddressMeansNothingAndUnknownIsLookedUp) {
  shaper::testing::RecordingTc tc;
  {
    LogCapture log;
    teardown_shaping(std::nullopt, "");
    teardown_shaping(std::string(""), "");
    teardown_shaping(std::string("unknown"), "");
    teardown_shaping(std::string("unknown"), "aa:bb:cc:00:00:77");  // not in any table
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_THAT(tc.calls(), IsEmpty());
  }
  testkit::plant_neighbour("10.0.10.77", "aa:bb:cc:00:00:77", "eth1", "stale");
  LogCapture log(logging::Level::Info, SESSION);
  teardown_shaping(std::string("unknown"), "aa:bb:cc:00:00:77");
  EXPECT_THAT(own(log, "INFO"), ElementsAre("INFO shaping torn down for 10.0.10.77 (vlan=None)"));
}

// Neither call lets an exception out when its tools cannot start, so a failed teardown of the
// shaping does not keep the MAC from being tried next. remove_from_nft reports its failure as a
// warning.
TEST_F(Teardown, FailuresAreLoggedAndTheRestStillRuns) {
  fw_test::hide_sbin();  // neither nft nor tc can run
  LogCapture log(logging::Level::Debug, SESSION);
  teardown_shaping(std::string("10.0.10.57"));
  remove_from_nft("aa:bb:cc:00:00:57");
  EXPECT_THAT(own(log), ElementsAre("INFO shaping torn down for 10.0.10.57 (vlan=None)",
                                    StartsWith("WARNING nft remove failed for aa:bb:cc:00:00:57: ")));
}

TEST_F(Teardown, RemoveFromSet) {
  fw_rules::add_authorized_mac("aa:bb:cc:00:00:57", 30);
  LogCapture log(logging::Level::Warning);
  remove_from_nft("aa:bb:cc:00:00:57");
  remove_from_nft("aa:bb:cc:00:00:57");  // not there any more: no warning
  // An empty MAC is passed over without a warning. An ending can carry one, as finish_pass allows
  // for when it collects the removed MACs.
  remove_from_nft("");
  EXPECT_EQ(fetch_authorized_macs(), Macs{});
  EXPECT_THAT(log.lines(), IsEmpty());
}

}  // namespace presence_test
}  // namespace quillet::quillet_session
