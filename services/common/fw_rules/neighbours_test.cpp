#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fw_rules/fw_rules.h"
#include "fw_rules/test_seams.h"
#include "log_capture.h"
#include "netns.h"

namespace quillet::fw_rules {
namespace {

using testkit::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

void lan_with_neighbours() {
  testkit::add_veth("eth1", "c0");
  testkit::set_address("eth1", "10.0.10.1/24");
  testkit::plant_neighbour("10.0.10.5", "AA:BB:CC:00:00:05", "eth1", "stale");
  testkit::plant_neighbour("10.0.10.6", "aa:bb:cc:00:00:06", "eth1", "reachable");
  testkit::plant_neighbour("10.0.10.7", "aa:bb:cc:00:00:07", "eth1", "failed");
  testkit::plant_neighbour("10.0.10.8", "aa:bb:cc:00:00:08", "eth1", "incomplete");
}

TEST(Neighbours, PlantedEntriesOnTheLan) {
  lan_with_neighbours();
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.5", "eth1"), "aa:bb:cc:00:00:05");
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.6"), "aa:bb:cc:00:00:06");
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.7"), std::nullopt);
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.8"), std::nullopt);
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.9"), std::nullopt);
  EXPECT_EQ(lookup_mac_for_ip("010.0.10.5"), std::nullopt);
  EXPECT_THAT(get_arp_macs("eth1"), ElementsAre("aa:bb:cc:00:00:05", "aa:bb:cc:00:00:06"));
}

TEST(Neighbours, EmptyTable) {
  testkit::add_veth("eth1", "c0");
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.5"), std::nullopt);
  EXPECT_THAT(get_arp_macs(), IsEmpty());
}

TEST(Neighbours, LookupLogsItsCommand) {
  lan_with_neighbours();
  LogCapture log;
  lookup_mac_for_ip("10.0.10.5", "eth1");
  EXPECT_THAT(log.lines(), ElementsAre("DEBUG ip: /usr/sbin/ip -j neigh show dev eth1 to 10.0.10.5"));
}

TEST(Neighbours, UnknownInterface) {
  LogCapture log;
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.5", "eth9"), std::nullopt);
  EXPECT_THAT(get_arp_macs("eth9"), IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAre("DEBUG ip: /usr/sbin/ip -j neigh show dev eth9 to 10.0.10.5",
                                       "DEBUG ip neigh returned 1: Cannot find device \"eth9\""));
}

// Shapes the kernel does not produce on demand: a FAILED entry that kept its
// address, upper-case addresses, a single state text, no state at all.
const char* ODD_LISTING = R"([
 {"dst":"10.0.10.5","state":["INCOMPLETE"]},
 {"dst":"10.0.10.5","lladdr":"02:00:00:00:00:01","state":["FAILED"]},
 {"dst":"10.0.10.5","lladdr":"","state":["STALE"]},
 {"dst":"10.0.10.5","lladdr":"AA:BB:CC:00:00:05","state":"STALE"},
 {"dst":"10.0.10.5","lladdr":"aa:bb:cc:00:00:55","state":["REACHABLE"]},
 {"dst":"10.0.10.6","lladdr":"AA:BB:CC:00:00:06"},
 {"dst":"10.0.10.7","lladdr":"aa:bb:cc:00:00:07","state":"FAILED"},
 {"dst":"10.0.10.8","lladdr":"aa:bb:cc:00:00:08","state":["DELAY","INCOMPLETE"]},
 {"dst":"10.0.10.9","lladdr":"aa:bb:cc:00:00:09","state":null},
 "not an entry"
])";

TEST(Neighbours, EntryShapes) {
  fw_test::fake_tool("/usr/sbin/ip", std::string("cat <<'EOF'\n") + ODD_LISTING + "\nEOF");
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.5"), "aa:bb:cc:00:00:05");
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.6"), "aa:bb:cc:00:00:06");
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.7"), std::nullopt);
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.8"), std::nullopt);
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.9"), "aa:bb:cc:00:00:09");
  EXPECT_THAT(get_arp_macs(), ElementsAre("aa:bb:cc:00:00:05", "aa:bb:cc:00:00:06", "aa:bb:cc:00:00:09",
                                          "aa:bb:cc:00:00:55"));
}

TEST(Neighbours, UnreadableAnswer) {
  const std::string junk = std::string(250, 'x');
  fw_test::fake_tool("/usr/sbin/ip", "echo " + junk);
  LogCapture log;
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.5"), std::nullopt);
  EXPECT_THAT(get_arp_macs("eth0.11"), IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAre("DEBUG ip: /usr/sbin/ip -j neigh show dev eth1 to 10.0.10.5",
                                       "WARNING could not parse ip neigh JSON: " + std::string(200, 'x'),
                                       "WARNING could not parse ip neigh JSON for eth0.11"));
}

TEST(Neighbours, BlankAnswerIsNothing) {
  fw_test::fake_tool("/usr/sbin/ip", "echo '  '");
  LogCapture log(logging::Level::Info);
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.5"), std::nullopt);
  EXPECT_THAT(get_arp_macs(), IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(Neighbours, ToolMissing) {
  fw_test::hide_sbin();
  LogCapture log;
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.5"), std::nullopt);
  EXPECT_THAT(get_arp_macs(), IsEmpty());
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_EQ(log.lines()[1], "ERROR /usr/sbin/ip not found");
  EXPECT_EQ(log.lines()[2].rfind("WARNING ip neigh failed for eth1: ", 0), 0u) << log.lines()[2];
}

TEST(Neighbours, ToolTimesOut) {
  fw_test::fake_tool("/usr/sbin/ip", "exec sleep 10");
  LogCapture log(logging::Level::Info);
  EXPECT_EQ(lookup_mac_for_ip("10.0.10.5"), std::nullopt);
  EXPECT_THAT(get_arp_macs(), IsEmpty());
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], "WARNING ip neigh timed out for 10.0.10.5");
  EXPECT_EQ(log.lines()[1].rfind("WARNING ip neigh failed for eth1: ", 0), 0u) << log.lines()[1];
}

}  // namespace
}  // namespace quillet::fw_rules
