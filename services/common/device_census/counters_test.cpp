/*
 * Checks the byte counters first on a made-up /sys/class/net, where each case writes its own
 * counter files, and then on a real veth link, where the kernel's totals are compared with what
 * the ip tool reports. The fake tree covers the VLAN subtraction and unreadable files, the real
 * link that the right counters are read.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "device_census/device_census.h"
#include "netns.h"
#include "platform/command.h"
#include "sys_net_fixture.h"

namespace quillet::device_census {
namespace {

using namespace testing;

void fake_counters(const std::string& name, const std::string& rx, const std::string& tx) {
  fake_iface(name, {{"statistics/rx_bytes", rx + "\n"}, {"statistics/tx_bytes", tx + "\n"}});
}

TEST(ByteCounters, WanLessEveryVlanOnTheTrunk) {
  struct Case {
    const char* what;
    std::vector<std::array<std::string, 3>> ifaces;
    ByteCounters expected;
  };
  const std::string big = "6000000000";  // beyond 32 bits
  // With two VLANs, rx is 1000 - 300 - 200 = 500, while tx would be 800 - 500 - 400 = -100 and is
  // held at 0. A VLAN with one garbled counter loses its whole pair, so its readable rx of 300 is
  // not subtracted either.
  for (const Case& c : {
           Case{"no vlans", {{"eth0", "1000", "800"}, {"eth1", "50", "60"}}, {1000, 800}},
           Case{"two vlans, tx below zero",
                {{"eth0", "1000", "800"}, {"eth0.11", "300", "500"}, {"eth0.12", "200", "400"}},
                {500, 0}},
           Case{"names that only look alike",
                {{"eth0", "1000", "800"}, {"eth00", "1", "1"}, {"eth0-x", "2", "2"}, {"eth0.10", "100", "100"}},
                {900, 700}},
           Case{"large counters",
                {{"eth0", "18000000000000000000", big}, {"eth0.11", big, "1"}},
                {18000000000000000000u - 6000000000u, 5999999999u}},
           Case{"no wan port", {{"eth0.11", "5", "5"}}, {0, 0}},
           Case{"vlan with garbled counters", {{"eth0", "1000", "800"}, {"eth0.11", "300", "x"}}, {1000, 800}},
       }) {
    SCOPED_TRACE(c.what);
    fake_sys_net();
    for (const auto& [name, rx, tx] : c.ifaces) fake_counters(name, rx, tx);
    const auto got = read_wan_byte_counters();
    EXPECT_EQ(got.rx, c.expected.rx);
    EXPECT_EQ(got.tx, c.expected.tx);
    // Only a port that cannot be read is no reading at all.
    EXPECT_EQ(wan_byte_counters(), c.ifaces.front()[0] == "eth0" ? std::optional(c.expected) : std::nullopt);
    ::umount("/sys/class/net");
  }
}

TEST(ByteCounters, ReadFailuresGiveZeroPair) {
  fake_sys_net();
  fake_counters("eth0", "1234", "5678");
  // One bad counter voids the pair: eth1 to eth4 each have one good file, yet give no value. A
  // minus sign, trailing text and an empty file all fail the parse, and eth9 does not exist.
  fake_iface("eth1", {{"statistics/rx_bytes", "77\n"}});  // tx_bytes missing
  fake_counters("eth2", "77", "12x");
  fake_counters("eth3", "-5", "10");
  fake_counters("eth4", "", "10");
  EXPECT_EQ(read_iface_byte_counters(), (ByteCounters{1234, 5678}));
  EXPECT_EQ(iface_byte_counters("eth0"), (ByteCounters{1234, 5678}));
  for (const char* name : {"eth1", "eth2", "eth3", "eth4", "eth9"}) {
    EXPECT_EQ(read_iface_byte_counters(name), (ByteCounters{})) << name;
    EXPECT_EQ(iface_byte_counters(name), std::nullopt) << name;
  }
}

// Reads the total through the ip tool's JSON, a way independent of the sysfs files under test;
// throws when the command fails.
std::uint64_t ip_stat(const std::string& dev, const char* field) {
  const auto shown = command::run({"ip", "-j", "-s", "link", "show", "dev", dev}, std::chrono::seconds(5));
  if (!shown.ok()) throw std::runtime_error(shown.err);
  return nlohmann::json::parse(shown.out)[0]["stats64"][field]["bytes"].get<std::uint64_t>();
}

TEST(ByteCounters, KernelTotalsOfARealLink) {
  testkit::add_veth("eth0", "veth-wan");
  // No IPv6 chatter (router solicitations, MLD) may move the counters
  // between the readings compared below.
  for (const char* dev : {"eth0", "veth-wan"})
    std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + dev + "/disable_ipv6") << "1";
  testkit::set_address("eth0", "192.168.77.1/24");
  testkit::link_up("eth0");
  // Both ends must be up for the veth pair to have carrier.
  testkit::link_up("veth-wan");
  // A known hardware address spares the ARP exchange, which would otherwise hold back the
  // datagrams and add traffic of its own.
  testkit::plant_neighbour("192.168.77.2", "02:00:00:00:77:02", "eth0");
  // Datagrams to a planted neighbour leave eth0 whether or not anyone answers.
  const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.168.77.2", &to.sin_addr);
  const std::string payload(1000, 'x');
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(::sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()));
  ::close(sock);
  const ByteCounters got = read_iface_byte_counters("eth0");
  // Five payloads of 1000 bytes make 5000; the headers come on top, so the exact total is left to
  // the comparison with ip.
  EXPECT_GE(got.tx, 5000u);
  EXPECT_EQ(got.rx, ip_stat("eth0", "rx"));
  EXPECT_EQ(got.tx, ip_stat("eth0", "tx"));
  // The test adds no eth0 VLAN, so nothing is subtracted and the WAN figure equals the port's own.
  EXPECT_EQ(read_wan_byte_counters(), got);
}

}  // namespace
}  // namespace quillet::device_census
