/*
 * Runs the neighbour reader and the voucher map against real kernel neighbour tables and a state
 * database. Most tests plant neighbour entries with a chosen MAC and state; one lets the kernel
 * resolve two phones in their own namespaces. The fixtures build on each other: Neighbours brings
 * up the LAN port, and VoucherMapTest adds a segment interface and the unit row that makes the map
 * read it. The last tests take away the voucher table and then the whole database, to show what is
 * still listed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/test_support.h"
#include "netns.h"
#include "box_fixture.h"

namespace quillet::quillet_admin {
namespace {

using namespace testing;
using namespace box_fixture;

std::vector<std::pair<std::string, VoucherEntry>> items(const VoucherMap& map) { return {map.begin(), map.end()}; }

// Setting "b" again replaces its value but does not move it behind "a"; the voucher map relies on
// this when a segment overrides a LAN address.
TEST(OrderedMapTest, KeepsFirstInsertionOrder) {
  OrderedMap<int> map;
  map.set("b", 1);
  map.set("a", 2);
  map.set("b", 3);
  EXPECT_EQ((std::vector<std::pair<std::string, int>>{map.begin(), map.end()}),
            (std::vector<std::pair<std::string, int>>{{"b", 3}, {"a", 2}}));
  ASSERT_NE(map.find("a"), nullptr);
  EXPECT_EQ(*map.find("a"), 2);
  EXPECT_EQ(map.find("c"), nullptr);
}

class Neighbours : public StateDbTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, and the port must be up before a test plants entries on
    // it.
    StateDbTest::SetUp();
    port("eth1", "10.0.10.1/24");
    testkit::link_up("eth1");
  }
};

TEST_F(Neighbours, PresentEntriesByAddress) {
  // Planted in upper case and expected in lower case, the form in which holders are looked up.
  testkit::plant_neighbour("10.0.10.20", "AA:BB:CC:00:00:20", "eth1", "reachable");
  testkit::plant_neighbour("10.0.10.21", "aa:bb:cc:00:00:21", "eth1", "stale");
  testkit::plant_neighbour("10.0.10.22", "aa:bb:cc:00:00:22", "eth1", "permanent");
  testkit::plant_neighbour("10.0.10.24", "aa:bb:cc:00:00:24", "eth1", "failed");
  // The reader does not filter by address family, so an IPv6 neighbour is listed beside the IPv4
  // ones.
  testkit::plant_neighbour("fe80::1", "aa:bb:cc:00:00:25", "eth1", "permanent");
  // An incomplete entry has no MAC yet. Like the failed one above, it must be missing from the
  // result.
  run("/usr/sbin/ip", {"neigh", "replace", "10.0.10.26", "dev", "eth1", "nud", "incomplete"});
  const auto got = _neigh_ip_to_mac("eth1");
  std::map<std::string, std::string> by_ip(got.begin(), got.end());
  EXPECT_EQ(by_ip, (std::map<std::string, std::string>{{"10.0.10.20", "aa:bb:cc:00:00:20"},
                                                        {"10.0.10.21", "aa:bb:cc:00:00:21"},
                                                        {"10.0.10.22", "aa:bb:cc:00:00:22"},
                                                        {"fe80::1", "aa:bb:cc:00:00:25"}}));
  // An interface that does not exist gives an empty map instead of an exception.
  EXPECT_EQ(_neigh_ip_to_mac("eth7").size(), 0u);
}

// The box sends one datagram to ip, so the kernel resolves its neighbour.
void poke(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Nothing has to listen on the port: the kernel must resolve the MAC before it can send the
  // datagram, and that fills the neighbour table.
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// Here eth1 is a bridge, so that the phones' links can be joined to it, while the other fixtures
// use a plain port of that name.
void bridged_lan() {
  run("/usr/sbin/ip", {"link", "add", "eth1", "type", "bridge"});
  testkit::set_address("eth1", "10.0.10.1/24");
  testkit::link_up("eth1");
}

TEST_F(StateDbTest, NeighboursOfPhonesInTheirOwnNamespaces) {
  bridged_lan();
  testkit::join_bridge("phone1", "02:00:00:00:00:31", "10.0.10.31/24");
  testkit::join_bridge("phone2", "02:00:00:00:00:32", "10.0.10.32/24");
  std::map<std::string, std::string> by_ip;
  // Resolution takes a moment, so the test polls up to 50 times with 100 ms between, about 5 s,
  // and stops once both addresses show. Poking in every round repeats a datagram that was lost
  // early on.
  for (int i = 0; i < 50 && by_ip.size() < 2; ++i) {
    poke("10.0.10.31");
    poke("10.0.10.32");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto got = _neigh_ip_to_mac("eth1");
    by_ip = {got.begin(), got.end()};
  }
  EXPECT_EQ(by_ip, (std::map<std::string, std::string>{{"10.0.10.31", "02:00:00:00:00:31"},
                                                        {"10.0.10.32", "02:00:00:00:00:32"}}));
}

class VoucherMapTest : public Neighbours {
 protected:
  void SetUp() override {
    Neighbours::SetUp();
    port("eth0.12", "10.0.12.1/24");
    testkit::link_up("eth0.12");
    // Segment interfaces are found through the unit rows, so without this row the neighbours on
    // eth0.12 would never be read.
    remote_units::_insert_row(12);
  }
};

// The defaults describe a neighbour that nobody holds: empty code and status, and no vlan.
VoucherEntry entry(const std::string& ip, const std::string& mac, const std::string& code = "",
                   const std::string& status = "", std::optional<std::int64_t> vlan = std::nullopt) {
  return {ip, mac, code, status, vlan};
}

TEST_F(VoucherMapTest, NeighboursLabelledByTheirHolders) {
  testkit::plant_neighbour("10.0.10.20", "aa:bb:cc:00:00:20", "eth1");  // nothing holds it
  testkit::plant_neighbour("10.0.10.21", "aa:bb:cc:00:00:21", "eth1");  // voucher and grant
  testkit::plant_neighbour("10.0.10.22", "aa:bb:cc:00:00:22", "eth1");  // same holder at two addresses
  testkit::plant_neighbour("10.0.10.23", "aa:bb:cc:00:00:22", "eth1");
  testkit::plant_neighbour("10.0.10.24", "aa:bb:cc:00:00:24", "eth1");  // moved to the segment
  testkit::plant_neighbour("10.0.12.24", "aa:bb:cc:00:00:25", "eth0.12");
  testkit::plant_neighbour("10.0.10.24", "aa:bb:cc:00:00:26", "eth0.12");
  testkit::plant_neighbour("10.0.12.30", "aa:bb:cc:00:00:30", "eth0.12");  // two grants

  // Stored in upper case, yet it must label the neighbour whose MAC is in lower case.
  add_voucher({.code = "V21", .mac = "AA:BB:CC:00:00:21"});
  add_voucher({.code = "V22", .mac = "aa:bb:cc:00:00:22", .status = "paused"});
  // No neighbour has this MAC, so the voucher appears under a "mac:" key with an empty ip.
  add_voucher({.code = "VAWAY", .mac = "aa:bb:cc:00:00:99"});
  add_voucher({.code = "VDASH", .mac = "AA-BB-CC-00-00-20"});
  for (const char* status : {"pending", "expired", "revoked"})
    add_voucher({.code = std::string("X") + status, .mac = "aa:bb:cc:00:00:26", .status = status});
  // The same MAC is held by voucher V21, which takes precedence, so this name must not appear.
  add_grant({.name = "g21", .mac = "aa:bb:cc:00:00:21"});
  add_grant({.name = "g30-old", .mac = "aa:bb:cc:00:00:30", .created_at = NOW - 900});
  // The newer of the two grants labels the address, and its status "Paused" comes out in lower
  // case.
  add_grant({.name = "g30-new", .mac = "AA:BB:CC:00:00:30", .status = "Paused", .created_at = NOW - 100});
  add_grant({.name = "g25-idle", .mac = "aa:bb:cc:00:00:25", .status = "idle"});
  add_grant({.name = "g25-expired", .mac = "aa:bb:cc:00:00:25", .status = "expired"});
  add_grant({.name = "g-nomac", .mac = "", .status = "active"});
  add_grant({.vlan = 13, .name = "g-away", .mac = "aa:bb:cc:00:00:98", .created_at = NOW - 50});

  const auto got = items(_ip_to_voucher_map());
  // The sorted map checks content regardless of order; the order itself is checked on got further
  // down.
  std::map<std::string, VoucherEntry> by_key(got.begin(), got.end());
  EXPECT_EQ(by_key, (std::map<std::string, VoucherEntry>{
                        {"10.0.10.20", entry("10.0.10.20", "aa:bb:cc:00:00:20")},
                        {"10.0.10.21", entry("10.0.10.21", "aa:bb:cc:00:00:21", "V21", "active")},
                        {"10.0.10.22", entry("10.0.10.22", "aa:bb:cc:00:00:22", "V22", "paused")},
                        {"10.0.10.23", entry("10.0.10.23", "aa:bb:cc:00:00:22", "V22", "paused")},
                        {"10.0.10.24", entry("10.0.10.24", "aa:bb:cc:00:00:26")},
                        {"10.0.12.24", entry("10.0.12.24", "aa:bb:cc:00:00:25")},
                        {"10.0.12.30", entry("10.0.12.30", "aa:bb:cc:00:00:30", "g30-new", "paused", 12)},
                        {"mac:aa:bb:cc:00:00:99", entry("", "aa:bb:cc:00:00:99", "VAWAY", "active")},
                        {"mac:aa-bb-cc-00-00-20", entry("", "aa-bb-cc-00-00-20", "VDASH", "active")},
                        {"mac:aa:bb:cc:00:00:98", entry("", "aa:bb:cc:00:00:98", "g-away", "active", 13)},
                    }));
  // Address entries first, then the holders seen nowhere: vouchers, then grants newest first.
  std::vector<std::string> tail;
  // Ten entries are expected, seven addresses and three holders without one, so the last three
  // positions are the "mac:" keys.
  for (std::size_t i = got.size() - 3; i < got.size(); ++i) tail.push_back(got[i].first);
  EXPECT_EQ(tail, (std::vector<std::string>{"mac:aa:bb:cc:00:00:99", "mac:aa-bb-cc-00-00-20", "mac:aa:bb:cc:00:00:98"}));
  EXPECT_EQ(json(by_key["10.0.12.30"]).dump(),
            R"({"ip":"10.0.12.30","mac":"aa:bb:cc:00:00:30","code":"g30-new","status":"paused","vlan":12})");
}

TEST_F(VoucherMapTest, GrantsOfTheSameSecondByRowId) {
  testkit::plant_neighbour("10.0.12.30", "aa:bb:cc:00:00:30", "eth0.12");
  add_grant({.name = "first", .mac = "aa:bb:cc:00:00:30"});
  add_grant({.name = "second", .mac = "aa:bb:cc:00:00:30"});
  // With equal creation times, the grant added later is listed first and therefore gives the
  // label.
  EXPECT_EQ(_ip_to_voucher_map().find("10.0.12.30")->code, "second");
}

TEST_F(VoucherMapTest, WithoutTheVoucherTableGrantsStillLabel) {
  testkit::plant_neighbour("10.0.12.30", "aa:bb:cc:00:00:30", "eth0.12");
  add_grant({.name = "g30", .mac = "aa:bb:cc:00:00:30"});
  // Only the vouchers table goes, so the unit list and the grants can still be read from the same
  // database.
  sql("DROP TABLE vouchers");
  testkit::LogCapture log;
  const VoucherMap map = _ip_to_voucher_map();
  EXPECT_EQ(*map.find("10.0.12.30"), entry("10.0.12.30", "aa:bb:cc:00:00:30", "g30", "active", 12));
  const auto debug = at_level(log, "DEBUG");
  // A single message shows that neither the segment lookup nor the grant lookup failed along with
  // the vouchers.
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].starts_with("DEBUG voucher lookup for /traffic failed: no such table: vouchers")) << debug[0];
}

TEST_F(VoucherMapTest, UnreadableDatabaseStillListsNeighbours) {
  testkit::plant_neighbour("10.0.10.20", "aa:bb:cc:00:00:20", "eth1");
  // This entry is in the kernel's table as well, so its absence from the result comes from the
  // lost unit list.
  testkit::plant_neighbour("10.0.12.20", "aa:bb:cc:00:00:21", "eth0.12");
  break_database();
  // The segment list is gone with the database: only the LAN is read.
  EXPECT_EQ(items(_ip_to_voucher_map()),
            (std::vector<std::pair<std::string, VoucherEntry>>{{"10.0.10.20", entry("10.0.10.20", "aa:bb:cc:00:00:20")}}));
}

}  // namespace
}  // namespace quillet::quillet_admin
