/*
 * Checks which ports the inventory lists, in what order, and which role, link state and address
 * each one gets. Most inventory tests build a fake /sys/class/net and compare the records returned
 * by list_interfaces; one uses real veth links so that the kernel supplies the values. The address
 * parser is also tested alone, with a scripted `ip` command that prints chosen output. The
 * configured LAN port comes from the settings store, so the fixture sets up the state database
 * first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <ostream>

#include "state_db/state_db.h"
#include "device_census/device_census.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"
#include "settings_store/settings_store.h"
#include "sys_net_fixture.h"

namespace quillet::device_census {

// googletest finds this by argument-dependent lookup, so it has to stand in the record's own
// namespace, outside the unnamed one below.
void PrintTo(const InterfaceRecord& r, std::ostream* os) {
  *os << "{" << r.name << " mac=" << r.mac << " carrier=" << r.carrier << " speed=" << r.speed_mbps
      << " driver=" << r.driver << " usb=" << r.is_usb << " ipv4=" << r.ipv4 << " role=" << r.role << " detail='"
      << r.role_detail << "' vlans=[";
  for (const auto& v : r.vlans) *os << v << " ";
  *os << "]}";
}

namespace {

using namespace testing;

class Inventory : public ::testing::Test {
 protected:
  // The tests that store no LAN setting rely on eth1 being the configured port by default.
  void SetUp() override { state_db::init_db(); }
};

// The address is left empty: the faked ports are just directory entries, with no address expected
// for them.
InterfaceRecord port(const std::string& name, const std::string& mac, const std::string& carrier, std::int64_t speed,
                     const std::string& driver, bool usb, const std::string& role, const std::string& detail,
                     std::vector<std::string> vlans = {}) {
  return InterfaceRecord{name, mac, carrier, speed, driver, usb, "", role, detail, std::move(vlans)};
}

TEST_F(Inventory, PortsWithRolesWanFirst) {
  fake_sys_net();
  fake_iface("eth0", {{"address", "52:54:00:00:00:01\n"}, {"carrier", "1\n"}, {"speed", "1000\n"}});
  fake_device("eth0", "pci0000:00/0000:00:03.0", "virtio_net");
  // The LAN port of a typical box: a USB adapter, plugged but link down.
  fake_iface("eth1", {{"address", "00:e0:4c:68:00:02\n"}, {"carrier", "0\n"}, {"speed", "-1\n"}});
  fake_device("eth1", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0", "r8152");
  // Administratively down: the kernel refuses carrier and speed.
  fake_iface("enx00e04c680001", {{"address", "00:e0:4c:68:00:01\n"}});
  // The link is up but its speed is not a number, so the speed falls back to 0 without affecting
  // the carrier.
  fake_iface("wlan0", {{"address", "dc:a6:32:00:00:03\n"}, {"carrier", "1\n"}, {"speed", "fast\n"}});
  // VLANs of a listed port appear only in that port's list. wlan9.4 has no parent here and so
  // appears nowhere, and the names from lo onwards are virtual and left out.
  for (const char* name : {"eth0.11", "eth0.100", "eth0.2", "eth0.10.5", "eth1.7", "wlan9.4", "lo", "docker0", "veth1",
                           "br-5a1", "tun0", "tap0", "ppp0", "ifb0", "dummy0"})
    fake_iface(name);

  EXPECT_EQ(
      list_interfaces(),
      (std::vector<InterfaceRecord>{
          port("eth0", "52:54:00:00:00:01", "up", 1000, "virtio_net", false, "wan", "internet uplink + VLAN trunk",
               {"eth0.10.5", "eth0.100", "eth0.11", "eth0.2"}),
          port("enx00e04c680001", "00:e0:4c:68:00:01", "unknown", 0, "", false, "unassigned", "not in use"),
          port("eth1", "00:e0:4c:68:00:02", "down", 0, "r8152", true, "lan", "primary LAN (customers)", {"eth1.7"}),
          port("wlan0", "dc:a6:32:00:00:03", "up", 0, "", false, "unassigned", "not in use"),
      }));
}

TEST_F(Inventory, MissingLanPortWhileTheFallbackServes) {
  fake_sys_net();
  // eth0 is the trunk, and eth1, the configured LAN port, has no entry at all.
  fake_iface("eth0", {{"carrier", "1\n"}});
  fake_iface("eth0.10");
  fake_iface("eth2", {{"carrier", "1\n"}});
  const auto ports = list_interfaces();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].name, "eth0");
  EXPECT_EQ(ports[0].vlans, std::vector<std::string>{"eth0.10"});
  // The missing port is added after the others were collected but must still be sorted by name,
  // between eth0 and eth2.
  EXPECT_EQ(ports[1].name, "eth1");
  EXPECT_EQ(ports[1], port("eth1", "", "missing", 0, "", false, "lan-intent", "configured LAN port — NOT DETECTED"));
  EXPECT_EQ(ports[2].name, "eth2");
  // A live link alone earns no LAN role; the name must match the effective LAN interface.
  EXPECT_EQ(ports[2].role, "unassigned");
}

TEST_F(Inventory, VlanAsConfiguredLanAddsNoMissingPort) {
  settings_store::set_value("lan_iface", "eth0.10");
  // The result must be the same whether or not the VLAN exists: its name contains a dot, so it is
  // neither listed as a port nor reported as missing.
  for (bool vlan_present : {false, true}) {
    SCOPED_TRACE(vlan_present);
    // Each pass gets its own tree and unmounts it at the end, so entries from the first pass do
    // not reach the second.
    fake_sys_net();
    fake_iface("eth0", {{"carrier", "1\n"}});
    fake_iface("eth1");
    if (vlan_present) fake_iface("eth0.10");
    std::vector<std::string> roles;
    for (const auto& p : list_interfaces()) roles.push_back(p.name + ":" + p.role);
    EXPECT_EQ(roles, (std::vector<std::string>{"eth0:wan", "eth1:unassigned"}));
    ::umount("/sys/class/net");
  }
}

TEST_F(Inventory, UnlistableDirectoryGivesNothingAndOneWarning) {
  mount_tmpfs("/sys/class");  // no net directory under it
  testkit::LogCapture log;
  EXPECT_TRUE(list_interfaces().empty());
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{"WARNING list_interfaces: cannot read /sys/class/net: No such file or directory"}));
}

TEST_F(Inventory, RealPortWithItsAddress) {
  testkit::add_veth("eth1", "veth-eth1");
  testkit::set_address("eth1", "10.0.10.1/24");
  // A second address with another prefix length shows that only the first is reported.
  testkit::set_address("eth1", "10.0.20.1/16");
  testkit::add_veth("eth2", "veth-eth2");
  testkit::add_veth("eth3", "veth-eth3");
  // eth2 is taken down itself, while eth3 stays up and loses its peer. The first makes the carrier
  // unreadable, the second makes it read 0.
  ASSERT_TRUE(command::run({"ip", "link", "set", "eth2", "down"}, std::chrono::seconds(5)).ok());
  ASSERT_TRUE(command::run({"ip", "link", "set", "veth-eth3", "down"}, std::chrono::seconds(5)).ok());

  const auto ports = list_interfaces();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].name, "eth1");
  EXPECT_EQ(ports[0].ipv4, "10.0.10.1/24");
  EXPECT_EQ(ports[0].carrier, "up");
  EXPECT_EQ(ports[0].role, "lan");
  EXPECT_EQ(ports[0].mac, _sys_read("eth1", "address"));
  // The length check keeps the comparison above from passing on two empty strings.
  EXPECT_EQ(ports[0].mac.size(), 17u);
  EXPECT_EQ(ports[1].name, "eth2");
  EXPECT_EQ(ports[1].ipv4, "");
  EXPECT_EQ(ports[1].carrier, "unknown");  // down: the kernel refuses it
  EXPECT_EQ(ports[1].speed_mbps, 0);
  EXPECT_EQ(ports[2].carrier, "down");  // up, but its peer is not
  EXPECT_EQ(_ipv4_of("eth9"), "");
}

// iproute2 output of shapes no real link gives, from a stand-in `ip` first
// on PATH.
TEST(Ipv4Of, ReadsIproute2AddressList) {
  const std::string bin = testkit::scratch_dir() + "/bin";
  fs::create_directories(bin);
  // The scratch directory goes first, so the script is found before the system's own `ip`.
  setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
  struct Case {
    const char* out;
    int exit_code;
    const char* expected;
  };
  // In the first case the IPv6 entry is skipped, the missing prefix length becomes 24, and the
  // later /25 address is never reached. The second skips a link without addresses and an address
  // with an empty local part. A non-zero exit discards even well-formed output, and wrongly shaped
  // JSON ends as "" instead of an exception.
  for (const Case& c : {
           Case{R"([{"ifname":"eth1","addr_info":[{"family":"inet6","local":"fe80::1","prefixlen":64},)"
                R"({"family":"inet","local":"10.0.10.1"},{"family":"inet","local":"10.0.10.2","prefixlen":25}]}])",
                0, "10.0.10.1/24"},
           Case{R"([{"ifname":"eth1"},{"addr_info":[{"family":"inet","local":""},)"
                R"({"family":"inet","local":"192.168.1.5","prefixlen":23}]}])",
                0, "192.168.1.5/23"},
           Case{"", 0, ""},
           Case{"[]", 0, ""},
           Case{"not json", 0, ""},
           Case{R"({"addr_info":[]})", 0, ""},
           Case{R"([{"addr_info":[{"family":"inet","local":"10.0.0.1","prefixlen":8}]}])", 1, ""},
           Case{R"([{"addr_info":"oops"}])", 0, ""},
       }) {
    // The stream is a temporary that closes at the end of the statement, so the script is complete
    // before it runs. The quoted EOF keeps the shell from expanding anything in the JSON.
    std::ofstream(bin + "/ip") << "#!/bin/sh\ncat <<'EOF'\n" << c.out << "\nEOF\nexit " << c.exit_code << "\n";
    fs::permissions(bin + "/ip", fs::perms::owner_all);
    EXPECT_EQ(_ipv4_of("eth1"), c.expected) << c.out;
  }
}

}  // namespace
}  // namespace quillet::device_census
