/*
 * Checks the traffic rows at two depths. Some tests hand made-up counters, times and metadata to
 * _client_rows, which makes rates and order exact; others build real interfaces and shaper
 * classes, send traffic through them and read the result through get_client_throughput. The last
 * samples stay in the process between calls, so within a test the order of calls matters: the
 * first call sets the baseline and a later one shows the rate. Elapsed time comes from a passed
 * value or a manual clock, not from how long the traffic took.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/test_support.h"
#include "netns.h"
#include "box_fixture.h"
#include "fw_rules/fw_rules.h"
#include "shaper/shaper.h"

namespace quillet::quillet_admin {
namespace {

using namespace testing;
using namespace box_fixture;

class ClientTraffic : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    port("eth1", "10.0.10.1/24");
    testkit::link_up("eth1");
  }
  ManualMonotonic mono;
};

// The reference points into the caller's vector, so that vector must outlive it. A missing address
// throws, which fails the test with the address named.
const ClientTrafficRow& row_of(const std::vector<ClientTrafficRow>& rows, const std::string& ip) {
  for (const auto& row : rows)
    if (row.ip == ip) return row;
  throw std::runtime_error("no row for " + ip);
}

TEST_F(ClientTraffic, RatesFromCounterGrowthBetweenCalls) {
  struct Step {
    const char* what;
    double after_s;
    std::int64_t down;
    std::optional<std::int64_t> up;  // no value: that interface's read failed
    std::int64_t down_kbps, up_kbps;
  };
  // Each step is measured from the one before, so their order matters. 1000 bytes in 3 s is 2.67
  // kbps and comes out as 2; 6500 bytes in 61 s is 0.85 and comes out as 0. After the failed
  // upload read the stored total is 0, so 20500 bytes in 2 s give 82.
  const Step steps[] = {
      {"first call", 0, 1000, 2000, 0, 0},
      {"500 bytes in 4 s, 1000 bytes in 4 s", 4, 1500, 3000, 1, 2},
      {"1000 bytes in 3 s", 3, 2500, 4000, 2, 2},
      {"61 s later", 61, 9000, 9000, 0, 0},
      {"5 s later", 5, 9625, 9000, 1, 0},
      {"same instant", 0, 20000, 20000, 0, 0},
      {"class made again", 2, 250, 20250, 0, 1},
      {"measured from the new counter", 2, 500, 20250, 1, 0},
      {"upload unreadable", 2, 750, std::nullopt, 1, 0},
      {"whole counter counts", 2, 750, 20500, 0, 82},
  };
  double now = 1000;
  for (const Step& s : steps) {
    now += s.after_s;
    // An empty map stands for the failed read: the minor is then absent from the WAN side.
    const ClassStats up = s.up ? ClassStats{{0x17, *s.up}} : ClassStats{};
    const auto rows = _client_rows({{0x17, s.down}}, up, now, TrafficMeta{});
    ASSERT_EQ(rows.size(), 1u) << s.what;
    // Minor 0x17 is 23, the last number of the address.
    EXPECT_EQ(rows[0].ip, "10.0.10.23") << s.what;
    EXPECT_EQ(rows[0].down_bytes, s.down) << s.what;
    EXPECT_EQ(rows[0].up_bytes, s.up.value_or(0)) << s.what;
    EXPECT_EQ(rows[0].down_kbps, s.down_kbps) << s.what;
    EXPECT_EQ(rows[0].up_kbps, s.up_kbps) << s.what;
  }
}

TEST_F(ClientTraffic, ClassRowsOfEverySegment) {
  port("eth0", "192.0.2.1/24");
  port("eth0.12", "10.0.12.1/24");
  // Lists a unit on VLAN 12, so that the download poll also reads eth0.12.
  remote_units::_insert_row(12);
  HtbClasses lan("eth1"), wan("eth0"), segment("eth0.12");
  lan.add("1:17", "10.0.10.23");
  wan.add_class("1:200");  // segment 12's parent on the upload tree
  wan.add("1:18", "192.0.2.18");
  wan.add("1:217", "192.0.2.217");
  segment.add("1:217", "10.0.12.23");
  HtbClasses::send("10.0.10.23", 7);
  // This destination only steers packets into WAN class 1:18. The row is named from the minor, so
  // 0x18 shows up as 10.0.10.24.
  HtbClasses::send("192.0.2.18", 8);
  HtbClasses::send("192.0.2.217", 9);
  HtbClasses::send("10.0.12.23", 10);

  const auto rows = get_client_throughput();
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> bytes;
  for (const auto& row : rows) bytes[row.ip] = {row.down_bytes, row.up_bytes};
  EXPECT_EQ(bytes, (std::map<std::string, std::pair<std::int64_t, std::int64_t>>{
                       {"10.0.10.23", {7000, 0}}, {"10.0.10.24", {0, 8000}}, {"10.0.12.23", {10000, 9000}}}));
  // Without a holder: the neighbour's MAC, no code, status or VLAN.
  EXPECT_EQ(json(row_of(rows, "10.0.10.23")).dump(),
            R"({"ip":"10.0.10.23","mac":"02:00:00:00:00:01","code":"","status":"","vlan":null,"down_kbps":0,"up_kbps":0,)"
            R"("down_bytes":7000,"up_bytes":0,"up_counted":false,"sharing":{"state":"clean","own_packets":0,)"
            R"("hop_packets":0,"flows":0,)"
            R"("devices_min":1,"busy":false}})");
}

TEST_F(ClientTraffic, HoldersDevicesAndOrder) {
  testkit::plant_neighbour("10.0.10.20", "aa:bb:cc:00:00:14", "eth1");   // active, idle
  testkit::plant_neighbour("10.0.10.100", "aa:bb:cc:00:00:64", "eth1");  // paused, busy
  testkit::plant_neighbour("10.0.10.21", "aa:bb:cc:00:00:15", "eth1");   // class, no holder
  testkit::plant_neighbour("10.0.10.22", "aa:bb:cc:00:00:16", "eth1");   // class, no holder
  testkit::plant_neighbour("10.0.10.40", "aa:bb:cc:00:00:28", "eth1");   // no class, no holder
  add_voucher({.code = "ACTIVE", .mac = "aa:bb:cc:00:00:14"});
  add_voucher({.code = "PAUSED", .mac = "aa:bb:cc:00:00:64", .status = "paused"});
  // No neighbour is planted for this MAC or the next one, so both holders have no address and get
  // rows by MAC.
  add_voucher({.code = "AWAY", .mac = "aa:bb:cc:00:00:99"});
  add_grant({.vlan = 12, .name = "g-away", .mac = "aa:bb:cc:00:00:98"});
  const TrafficMeta meta = _traffic_meta(true);
  // Sets the baseline samples; its rows are not needed.
  _client_rows({{0x14, 0}, {0x64, 0}, {0x15, 0}, {0x16, 0}}, {}, 1000, meta);
  // One second later 0x64 has grown by 625000 bytes, which is 5000 kbps, while 0x15 and 0x16 tie
  // at 10 kbps.
  const auto rows = _client_rows({{0x14, 0}, {0x64, 625000}, {0x15, 1250}, {0x16, 1250}}, {}, 1001, meta);

  std::vector<std::string> order;
  for (const auto& row : rows) order.push_back(row.ip.empty() ? row.mac : row.ip);
  // Active holders lead even when idle, and the fast paused client comes after them. The tied
  // classes fall back to address order, and the device without a class is last.
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.10.20", "aa:bb:cc:00:00:98", "aa:bb:cc:00:00:99", "10.0.10.100",
                                             "10.0.10.21", "10.0.10.22", "10.0.10.40"}));
  EXPECT_EQ(row_of(rows, "10.0.10.100").down_kbps, 5000);
  EXPECT_EQ(row_of(rows, "10.0.10.100").code, "PAUSED");

  // A holder row carries neither the class keys nor the device keys.
  const json holder = rows[1];
  EXPECT_EQ(holder.dump(), R"({"ip":"","mac":"aa:bb:cc:00:00:98","code":"g-away","status":"active","vlan":12,)"
                           R"("down_kbps":0,"up_kbps":0,"down_bytes":0,"up_bytes":0})");
  const json device = rows.back();
  EXPECT_EQ(device["status"], "no-voucher");
  EXPECT_EQ(device["unbound"], true);
  EXPECT_EQ(device["mac"], "aa:bb:cc:00:00:28");
  EXPECT_EQ(device["role"], "unknown");
  EXPECT_EQ(device["online"], true);
  std::vector<std::string> keys;
  for (const auto& [key, value] : device.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ip", "mac", "code", "status", "vlan", "down_kbps", "up_kbps",
                                            "down_bytes", "up_bytes", "unbound", "hostname", "segment",
                                            "segment_iface", "online", "role"}));
}

// The box's LAN as a bridge with one phone in its own namespace.
void bridged_lan_with_phone(const std::string& mac, const std::string& ip) {
  // The bridge has to exist before it can take the address and before the phone can join it.
  run("/usr/sbin/ip", {"link", "add", "eth1", "type", "bridge"});
  testkit::set_address("eth1", "10.0.10.1/24");
  testkit::link_up("eth1");
  testkit::join_bridge("phone", mac, ip + "/24");
}

// A server beyond the box's WAN port, which routes the phone's traffic to it.
void wan_server_for_the_phone() {
  testkit::make_peer_netns("wan");
  testkit::add_veth("eth0", "up0", "wan");
  testkit::set_address("eth0", "10.99.0.1/24");
  // A failed ASSERT in a helper returns from the helper only; the test that called it goes on,
  // marked as failed.
  ASSERT_EQ(testkit::run_in_netns("wan", {"ip", "addr", "add", "10.99.0.2/24", "dev", "up0"}), 0);
  ASSERT_EQ(testkit::run_in_netns("wan", {"ip", "link", "set", "up0", "up"}), 0);
  ASSERT_EQ(testkit::run_in_netns("phone", {"ip", "route", "add", "default", "via", "10.0.10.1"}), 0);
  // Without forwarding the kernel would not pass packets between the phone's bridge and the WAN
  // port.
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
}

// Sends bytes from the WAN server to the phone over TCP, as a customer's
// download, and waits until they arrived.
void download(std::size_t bytes) {
  // Listening has to come first. The kernel completes the connection from the backlog, so one
  // thread can connect and then accept.
  const int listener = testkit::listen_in_netns("wan", "10.99.0.2", 5001);
  const int in = testkit::connect_from_netns("phone", "10.99.0.2", 5001);
  const int out = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(out, 0);
  std::size_t received = 0;
  // Both ends live in this process, so the phone's side must be drained while the main thread
  // writes; otherwise a large transfer would fill the socket buffers and block.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) received += static_cast<std::size_t>(n);
  });
  const std::string chunk(65536, 'x');
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) ASSERT_GT(::write(out, chunk.data(), chunk.size()), 0);
  ::close(out);
  // Closing the sending end makes the reader see the end of the stream and stop. After the join,
  // received can be read without a lock.
  reader.join();
  ::close(in);
  ::close(listener);
  EXPECT_GE(received, bytes);
}

// Sends bytes from the phone to the WAN server over TCP, as a customer's
// upload, and waits until they arrived.
void upload(std::size_t bytes) {
  // The same scheme as download with the roles turned round: the phone's end writes and the
  // server's end is drained by the thread.
  const int listener = testkit::listen_in_netns("wan", "10.99.0.2", 5002);
  const int out = testkit::connect_from_netns("phone", "10.99.0.2", 5002);
  const int in = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(in, 0);
  std::size_t received = 0;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(in, buffer, sizeof buffer)) > 0;) received += static_cast<std::size_t>(n);
  });
  const std::string chunk(65536, 'x');
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) ASSERT_GT(::write(out, chunk.data(), chunk.size()), 0);
  ::close(out);
  reader.join();
  ::close(in);
  ::close(listener);
  EXPECT_GE(received, bytes);
}

// Built on StateDbTest directly, because eth1 has to be a bridge here and not the port that
// ClientTraffic sets up.
TEST_F(StateDbTest, RealClassCountersOfAPhone) {
  ManualMonotonic mono;
  bridged_lan_with_phone("02:00:00:00:00:23", "10.0.10.23");
  wan_server_for_the_phone();
  load_rule_file();
  fw_rules::add_authorized_mac("02:00:00:00:00:23", 3600);
  shaper::setup_root_qdiscs(1000000, 1000000);
  shaper::add_client_class("10.0.10.23", 500000, 500000);
  fw_rules::reset_client_mark_chain();
  // The mark carries the minor derived from the same address as the class, which ties the phone's
  // packets to its class.
  fw_rules::add_client_mark("10.0.10.23", "02:00:00:00:00:23", shaper::class_minor_for_ip("10.0.10.23"));
  add_voucher({.code = "PHONE", .mac = "02:00:00:00:00:23"});
  download(64 * 1024);  // the box learns the phone's MAC

  const auto first = get_client_throughput();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].ip, "10.0.10.23");
  EXPECT_EQ(first[0].code, "PHONE");
  EXPECT_EQ(first[0].mac, "02:00:00:00:00:23");
  // A lower bound, since the class counts packet headers and any resent data along with the
  // payload.
  EXPECT_GE(first[0].down_bytes, 64 * 1024);
  EXPECT_EQ(first[0].down_kbps, 0);

  download(4 * 1024 * 1024);
  // The manual clock makes the interval exactly 2 s however long the transfer really took, so the
  // rate below can be worked out exactly from the counted growth.
  mono.advance(2.0);
  const auto second = get_client_throughput();
  ASSERT_EQ(second.size(), 1u);
  const std::int64_t grown = second[0].down_bytes - first[0].down_bytes;
  EXPECT_GE(grown, 4 * 1024 * 1024);
  EXPECT_EQ(second[0].down_kbps, static_cast<std::int64_t>(static_cast<double>(grown) * 8 / 1000 / 2.0));

  // Its upload is held in its class on the WAN and counted there (this
  // kernel has no fw classifier: the firewall's class map puts it there).
  upload(1024 * 1024);
  mono.advance(2.0);
  const auto third = get_client_throughput();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_TRUE(third[0].up_counted);
  EXPECT_GE(third[0].up_bytes - second[0].up_bytes, 1024 * 1024);
}

// Upload counts for the clients that have their class on the WAN, where
// the firewall's class map sends it; a client without one says so.
TEST_F(ClientTraffic, UploadCountsWhereTheWanHasTheClientsClass) {
  const TrafficMeta meta = _traffic_meta(true);
  // 0x216 has a WAN class that has counted 0 bytes and is still reported as counted; 0x15 has no
  // WAN class and is not.
  const auto rows = _client_rows({{0x14, 100}, {0x15, 100}, {0x216, 100}}, {{0x14, 50}, {0x216, 0}}, 1000, meta);
  std::map<std::string, bool> counted;
  for (const auto& row : rows) counted[row.ip] = row.up_counted;
  EXPECT_EQ(counted, (std::map<std::string, bool>{{"10.0.10.20", true}, {"10.0.10.21", false},
                                                  {"10.0.12.22", true}}));
}

}  // namespace
}  // namespace quillet::quillet_admin
