/*
 * Checks client shaping by its effects: the rules listed in the nft chains, the classes in the tc
 * trees, or the tc commands recorded in place of them. Each case starts with emptied chains, and
 * those that look at real classes first build the trees with setup_root_qdiscs. Clients are told
 * apart by address while the MAC stays the same. Failures are provoked by deleting chains, hiding
 * the tools or breaking the database, and the log shows which of them were reported.
 */
#include "client_shaping/client_shaping.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fw_rules/fw_rules.h"
#include "box_fixture.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"
#include "shaper/recording_tc.h"
#include "shaper/shaper.h"

namespace quillet::client_shaping {
namespace {

using namespace box_fixture;
using shaper::testing::RecordingTc;
using shaper::testing::words;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string MAC = "02:00:00:00:00:19";

// The mark chain's client rules: the device's, put in for the address.
std::vector<std::string> marked(const std::string& iface, const std::string& ip, int mark) {
  return {fmt::format("iifname \"{}\" ether saddr {} counter packets 0 bytes 0 meta mark set 0x{:08x} "
                      "ct mark set meta mark comment \"mark:{}:{}\"",
                      iface, MAC, mark, ip, mark)};
}

// The first rule counts packets still carrying a usual starting TTL, sent by the device itself.
// The second counts the same values less one, as left by one more hop behind it. The order
// matters, since the lists are compared whole.
std::vector<std::string> tether_rules(const std::string& iface, const std::string& ip) {
  return {fmt::format("iifname \"{}\" ip saddr {} ip ttl {{ 64, 128, 255 }} counter packets 0 bytes 0 comment "
                      "\"tether-own:{}\"",
                      iface, ip, ip),
          fmt::format("iifname \"{}\" ip saddr {} ip ttl {{ 63, 127, 254 }} counter packets 0 bytes 0 comment "
                      "\"tether-hop:{}\"",
                      iface, ip, ip)};
}

// The rule file is loaded before the chains are reset, because the resets work on the table it
// brings in. Cases with a loop call reset_chains again, so that one round's rules do not count in
// the next.
class Shaping : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    box_ports();
    load_rule_file();
    reset_chains();
  }
  static void reset_chains() {
    fw_rules::reset_client_mark_chain();
    fw_rules::reset_tether_chain();
  }
};

TEST_F(Shaping, NoAddressReadsAndRunsNothing) {
  // With the database broken and the tools hidden, a setting read or a command run would not go
  // unnoticed. The calls must therefore return at the address check.
  break_database();
  fw_test::hide_sbin();
  testkit::LogCapture log;
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>("unknown")}) {
    _apply_shaping(MAC, none);
    _remove_shaping(none);
  }
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(Shaping, MarkCountersAndClassesFollowTheSegmentOfTheAddress) {
  struct Case {
    const char* what;
    std::string ip;
    bool segment_12;
    // Left empty when the segment has no caps of its own, in which case the global ones are
    // expected.
    db::Value seg_down, seg_up;
    std::int64_t global_down, global_up;
    std::string iface, class_id;
    int mark;
    std::string down_class, up_class;
  };
  const Case cases[] = {
      {"primary LAN, default caps", "10.0.10.25", false, {}, {}, 5000, 2000, "eth1", "1:19", 25, "1:1 5Mbit",
       "1:1 2Mbit"},
      {"primary LAN, caps read afresh", "10.0.10.25", false, {}, {}, 4000, 1500, "eth1", "1:19", 25, "1:1 4Mbit",
       "1:1 1500Kbit"},
      {"outside the LAN subnet", "192.168.1.5", false, {}, {}, 5000, 2000, "eth1", "1:5", 5, "1:1 5Mbit",
       "1:1 2Mbit"},
      {"segment with its own caps", "10.0.12.50", true, 3000, 1000, 5000, 2000, "eth0.12", "1:232", 562,
       "1:1 3Mbit", "1:200 1Mbit"},
      {"segment without caps", "10.0.12.50", true, {}, {}, 5000, 2000, "eth0.12", "1:232", 562, "1:1 5Mbit",
       "1:200 2Mbit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the segment a previous row registered, so each row starts from its own setup.
    sql("DELETE FROM remote_units");
    if (c.segment_12) {
      remote_units::_insert_row(12);
      remote_units::set_bandwidth(12, c.seg_down, c.seg_up, nullptr, nullptr);
    }
    settings_store::set_value("portal_bandwidth_per_client_down_kbps", c.global_down);
    settings_store::set_value("portal_bandwidth_per_client_up_kbps", c.global_up);
    // Built after the segment is registered and the caps are stored, and before the client's
    // classes, which need a tree to hang in.
    shaper::setup_root_qdiscs(50000, 20000);
    reset_chains();

    _apply_shaping(MAC, c.ip);

    EXPECT_EQ(chain_rules("client_mark"), marked(c.iface, c.ip, c.mark));
    EXPECT_THAT(nft({"list", "map", "inet", "quillet", "client_classes"}),
                HasSubstr(fmt::format("elements = {{ 0x{:08x} : {} }}", c.mark, c.class_id)));
    EXPECT_EQ(chain_rules("tether_watch"), tether_rules(c.iface, c.ip));
    // Download is shaped on the interface towards the client, upload on eth0 for every row. Both
    // classes carry the same number.
    EXPECT_EQ(tc_classes(c.iface)[c.class_id], c.down_class);
    EXPECT_EQ(tc_classes("eth0")[c.class_id], c.up_class);
  }
}

// An address of an unregistered segment still goes to that segment's
// interface, and its upload filter selects the mark.
TEST_F(Shaping, UnregisteredSegmentUsesItsInterfaceAndTheGlobalCaps) {
  // No trees are built here, so the tc commands themselves are checked. The mark is 20 * 256 + 7 =
  // 5127, hexadecimal 1407, under the segment's 1:1400. The cburst values equal 50 ms at the
  // ceiling: 5000 kbit/s is 625000 bytes a second, giving 31250.
  RecordingTc tc;
  _apply_shaping(MAC, "10.0.30.7");
  EXPECT_EQ(chain_rules("client_mark"), marked("eth0.30", "10.0.30.7", 5127));
  EXPECT_EQ(chain_rules("tether_watch"), tether_rules("eth0.30", "10.0.30.7"));
  EXPECT_THAT(tc.calls(), Contains(words("class replace dev eth0.30 parent 1:1 classid 1:1407 htb rate 8kbit ceil "
                                         "5000kbit cburst 31250b")));
  EXPECT_THAT(tc.calls(), Contains(words("class replace dev eth0 parent 1:1400 classid 1:1407 htb rate 8kbit ceil "
                                         "2000kbit cburst 12500b")));
  EXPECT_THAT(tc.calls(), Contains(words("filter add dev eth0 protocol ip parent 1: prio 1 handle 5127 fw flowid "
                                         "1:1407")));
}

TEST_F(Shaping, PrimaryLanOnItsFallbackInterface) {
  // With eth1 gone and eth0.10 present, the primary LAN moves to the latter. The mark stays 25,
  // since it depends on the address and not on the interface.
  ASSERT_TRUE(run("/usr/sbin/ip", {"link", "del", "eth1"}).ok());
  port("eth0.10");
  shaper::setup_root_qdiscs(50000, 20000);
  _apply_shaping(MAC, "10.0.10.25");
  EXPECT_EQ(chain_rules("client_mark"), marked("eth0.10", "10.0.10.25", 25));
  EXPECT_EQ(tc_classes("eth0.10")["1:19"], "1:1 5Mbit");
}

// A missing chain makes the combined transaction fail, so the pieces are tried one by one. What is
// left must be the two counter rules or the one mark rule, and the classes in both cases.
TEST_F(Shaping, AFailedFirewallPieceLeavesTheOthersInstalled) {
  const std::string refusal = "failed: nft failed: ";
  struct Case {
    std::string missing_chain, logged, kept_chain;
    std::size_t kept_rules;
  };
  const Case cases[] = {
      {"client_mark", "WARNING nft mark add for 10.0.10.25 " + refusal, "tether_watch", 2},
      {"tether_watch", "DEBUG tether counters for 10.0.10.25 " + refusal, "client_mark", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing_chain);
    // Also brings back the chain the previous round deleted; the second round needs client_mark
    // again.
    reset_chains();
    nft({"delete", "chain", "inet", "quillet", c.missing_chain});
    RecordingTc tc;
    testkit::LogCapture log;

    _apply_shaping(MAC, "10.0.10.25");

    EXPECT_THAT(log.lines(), Contains(::testing::StartsWith(c.logged)));
    // Counters fail quietly: only the mark's failure is a warning.
    EXPECT_EQ(at_level(log, "WARNING").size(), c.missing_chain == "client_mark" ? 1u : 0u);
    EXPECT_EQ(chain_rules(c.kept_chain).size(), c.kept_rules);
    EXPECT_THAT(tc.calls(), Contains(words("class replace dev eth1 parent 1:1 classid 1:19 htb rate 8kbit ceil "
                                           "5000kbit cburst 31250b")));
    EXPECT_THAT(tc.calls(), Contains(words("class replace dev eth0 parent 1:1 classid 1:19 htb rate 8kbit ceil "
                                           "2000kbit cburst 12500b")));
  }
}

TEST_F(Shaping, AddressThatIsNoIpv4InstallsNothing) {
  RecordingTc tc;
  for (const char* bad : {"10.0.10", "garbage"}) {
    // The error comes while the shaping is worked out, before the first rule or class, which the
    // empty chains and the empty call list confirm.
    EXPECT_THROW(_apply_shaping(MAC, std::string(bad)), shaper::ShaperError) << bad;
  }
  EXPECT_THAT(chain_rules("client_mark"), IsEmpty());
  EXPECT_THAT(chain_rules("tether_watch"), IsEmpty());
  EXPECT_THAT(tc.calls(), IsEmpty());
}

TEST_F(Shaping, RemovalTakesExactlyThatClientsPiecesAway) {
  remote_units::_insert_row(12);
  shaper::setup_root_qdiscs(50000, 20000);
  // Both clients have the same MAC, so a removal that went by MAC would take the first one's rules
  // as well.
  _apply_shaping(MAC, "10.0.10.25");
  _apply_shaping(MAC, "10.0.12.50");
  ASSERT_TRUE(tc_classes("eth0.12").count("1:232"));
  ASSERT_TRUE(tc_classes("eth0").count("1:232"));

  testkit::LogCapture log;
  _remove_shaping("10.0.12.50");

  EXPECT_THAT(at_level(log, "WARNING"), IsEmpty());
  EXPECT_EQ(chain_rules("client_mark"), marked("eth1", "10.0.10.25", 25));
  EXPECT_EQ(chain_rules("tether_watch"), tether_rules("eth1", "10.0.10.25"));
  EXPECT_FALSE(tc_classes("eth0.12").count("1:232"));
  EXPECT_FALSE(tc_classes("eth0").count("1:232"));
  EXPECT_EQ(tc_classes("eth1")["1:19"], "1:1 5Mbit");
  EXPECT_EQ(tc_classes("eth0")["1:19"], "1:1 2Mbit");
}

TEST_F(Shaping, RemovingAClientThatWasNeverShapedIsQuiet) {
  shaper::setup_root_qdiscs(50000, 20000);
  testkit::LogCapture log;
  _remove_shaping("10.0.10.77");
  // Segment 12 is not registered here, yet its number is taken from the address. The class in the
  // expected log line is 2 * 256 + 77 = 589, hexadecimal 24d.
  _remove_shaping("10.0.12.77");
  EXPECT_THAT(at_level(log, "WARNING"), IsEmpty());
  EXPECT_THAT(at_level(log, "ERROR"), IsEmpty());
  EXPECT_THAT(log.lines(), Contains("INFO unshaped 10.0.12.77 (class 1:24d, vlan=12)"));
}

// The kernel is asked without tc or nft: a client is shaped once it has its
// mark rule and each interface that carries a tree holds its class, and has
// a class while any does, on the LAN and on a segment alike.
TEST_F(Shaping, ClassesAreAskedOfTheKernelWithoutATool) {
  remote_units::_insert_row(12);
  // The first value of each pair is is_shaped, the second has_client_class.
  const auto reading = [](const std::string& ip) { return std::pair{is_shaped(ip), has_client_class(ip)}; };
  using Reading = std::pair<std::optional<bool>, std::optional<bool>>;
  const auto without_tc = [&](const std::string& ip) {
    testkit::LogCapture log;
    const Reading r = reading(ip);
    EXPECT_THAT(log.lines(), IsEmpty());
    return r;
  };
  // Without trees no class is due, but the mark rule is.
  EXPECT_EQ(reading("10.0.10.25"), Reading(false, false));
  _apply_shaping(MAC, "10.0.10.25");
  // Without trees the mark rule alone makes the client shaped, although it has no class.
  EXPECT_EQ(reading("10.0.10.25"), Reading(true, false));
  _remove_shaping("10.0.10.25");
  shaper::setup_root_qdiscs(50000, 20000);
  for (const std::string ip : {"10.0.10.25", "10.0.12.50"}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(reading(ip), Reading(false, false));
    _apply_shaping(MAC, ip);
    EXPECT_EQ(reading(ip), Reading(true, true));
    // Takes away only the mark rule: the classes remain, so the two answers part. The client is
    // then shaped again for the checks after the loop.
    fw_rules::remove_client_mark(ip);
    EXPECT_EQ(reading(ip), Reading(false, true));
    _apply_shaping(MAC, ip);
  }
  // The upload tree built again without its clients: their download
  // classes stay, the upload ones are missing.
  run("/usr/sbin/tc", {"qdisc", "del", "dev", "eth0", "root"});
  shaper::setup_root_qdiscs(50000, 20000);
  // From here on no tool can be started, so the answers have to come from the kernel directly, and
  // without_tc also requires that nothing was logged.
  fw_test::hide_sbin();
  EXPECT_EQ(without_tc("10.0.10.25"), Reading(false, true));
  EXPECT_EQ(without_tc("10.0.12.50"), Reading(false, true));
  EXPECT_EQ(without_tc("10.0.10.26"), Reading(false, false));
  // For no address nothing is due, so the client counts as shaped while having no class.
  EXPECT_EQ(without_tc(""), Reading(true, false));
}

}  // namespace
}  // namespace quillet::client_shaping
