/*
 * Checks how the lease file and the kernel's neighbour table are read, and how device_addresses
 * joins them into one device per address. The lease tests use handwritten files plus one written
 * by a running dnsmasq. The neighbour tests plant entries on veth links and compare what
 * _neigh_by_ip returns, once against the output of `ip` itself. Kernel listings have no fixed
 * order, so comparisons of several neighbour entries ignore order, while leases must keep the
 * order of the file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>

#include <signal.h>

#include <chrono>
#include <filesystem>

#include "state_db/state_db.h"
#include "device_census/device_census.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "platform/clock.h"
#include "platform/read_file.h"
#include "settings_store/settings_store.h"
#include "static_leases/static_leases.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"
#include "sandbox.h"

namespace quillet::device_census {

// Both printers stand outside the unnamed namespace so that googletest's argument-dependent lookup
// finds them and failures show readable records.
void PrintTo(const LeaseRecord& r, std::ostream* os) {
  *os << "{" << r.mac << " " << r.ip << " '" << r.hostname << "' " << r.expiry << "}";
}
void PrintTo(const NeighbourRecord& r, std::ostream* os) { *os << "{" << r.mac << " " << r.state << "}"; }

namespace {

// A map compares equal whatever order the kernel listed the entries in. It would hide a repeated
// address, because only the first entry for a key is kept.
std::map<std::string, NeighbourRecord> by_address(const NeighbourMap& neighbours) {
  return {neighbours.begin(), neighbours.end()};
}

std::string write_lease_file(const std::string& content) {
  const std::string path = testkit::scratch_dir() + "/dnsmasq.leases";
  // The temporary stream is closed, and so flushed, before the path is returned to a caller that
  // reads the file.
  std::ofstream(path) << content;
  return path;
}

TEST(ParseLeases, ReadsTheFileARealDnsmasqWrote) {
  // The test creates network namespaces, changes addresses and writes below /etc, so it runs only
  // inside the sandbox.
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  state_db::init_db();
  static_leases::init();
  settings_store::set_value("walled_garden_enabled", false);
  std::filesystem::create_directories("/etc/dnsmasq.d");
  testkit::make_peer_netns("phones");
  testkit::add_veth("eth1", "ph0", "phones");
  testkit::set_address("eth1", "10.0.10.1/24");
  // dnsmasq is started from the configuration this call writes, so the address range checked below
  // comes from the project's own writer. eth1 already has its address by then.
  ASSERT_TRUE(dnsmasq_writer::write_only().ok);

  const std::string dir = testkit::scratch_dir();
  const std::string leases = dir + "/dnsmasq.leases";
  // dnsmasq moves itself into the background, so the command returns while the server keeps
  // running; the pid file is what lets the test stop it later. The lease file is redirected to the
  // scratch directory.
  const auto started = command::run({"dnsmasq", std::string("--conf-file=") + dnsmasq_writer::MANAGED_PATH,
                                     "--pid-file=" + dir + "/dnsmasq.pid", "--dhcp-leasefile=" + leases,
                                     "--user=root", "--group=root"},
                                    std::chrono::seconds(10));
  ASSERT_TRUE(started.ok()) << started.err;
  // Two phones take turns on the one veth, each with its own MAC and name.
  const std::pair<const char*, const char*> phones[] = {{"02:00:00:00:00:0A", "anna-phone"},
                                                        {"02:00:00:00:00:0b", "ben-tablet"}};
  for (const auto& [mac, name] : phones) {
    // The link is taken down before its MAC changes, as many drivers require, and comes up again
    // as a different device to the DHCP server.
    testkit::run_in_netns("phones", {"ip", "link", "set", "ph0", "down"});
    testkit::run_in_netns("phones", {"ip", "link", "set", "ph0", "address", mac});
    testkit::run_in_netns("phones", {"ip", "link", "set", "ph0", "up"});
    // udhcpc quits once it has a lease (-q) and fails if it gets none (-n), with eight tries a
    // second apart. The script is /bin/true, so the leased address is never set on the link; only
    // the server's record matters.
    EXPECT_EQ(testkit::run_in_netns("phones", {"busybox", "udhcpc", "-i", "ph0", "-f", "-q", "-n", "-t", "8", "-T",
                                               "1", "-x", std::string("hostname:") + name, "-s", "/bin/true"}),
              0);
  }
  ::kill(std::atoi(read_file(dir + "/dnsmasq.pid").c_str()), SIGTERM);

  const auto got = _parse_leases(leases);
  ASSERT_EQ(got.size(), 2u) << read_file(leases);
  std::map<std::string, LeaseRecord> by_mac;
  // Keyed by MAC, the check does not depend on the order in which dnsmasq lists the two leases.
  for (const auto& lease : got) by_mac[lease.mac] = lease;
  for (const auto& [mac, name] : {std::pair{"02:00:00:00:00:0a", "anna-phone"}, {"02:00:00:00:00:0b", "ben-tablet"}}) {
    ASSERT_TRUE(by_mac.count(mac)) << mac << "\n" << read_file(leases);
    const LeaseRecord& lease = by_mac[mac];
    EXPECT_EQ(lease.hostname, name);
    EXPECT_EQ(lease.ip.rfind("10.0.10.", 0), 0u) << lease.ip;
    // The prefix "10.0.10." is eight characters long, so the rest is the last octet, which must
    // fall within the range of 100 to 250.
    const int octet = std::stoi(lease.ip.substr(8));
    EXPECT_GE(octet, 100);
    EXPECT_LE(octet, 250);
    // The first field is a point in time, not a duration, so a fresh lease must lie in the future.
    EXPECT_GT(lease.expiry, clock::now());
  }
}

TEST(ParseLeases, KeepsLeasesInFileOrderAndSkipsEverythingElse) {
  // dnsmasq's own layout: expiry, MAC, address, host name or "*", client id;
  // the DUID line of its DHCPv6 part sits among them.
  const std::string path = write_lease_file(
      "1765700000 AA:BB:CC:DD:EE:FF 10.0.10.120 * 01:aa:bb:cc:dd:ee:ff\n"
      "duid 00:01:00:01:2c:4f:7a:11:52:54:00:12:34:56\n"
      "1765700100 11:22:33:44:55:66 10.0.10.121\n"
      "17657x0100 11:22:33:44:55:66 10.0.10.122 phone *\n"
      "1765700200 aa-bb-cc-dd-ee-01 10.0.10.123 dashes *\n"
      "1765700300 aa:bb:cc:dd:ee:0 10.0.10.124 short *\n"
      "99999999999999999999999 aa:bb:cc:dd:ee:03 10.0.10.125 huge *\n"
      "\n"
      "  1765700400\t 02:00:00:00:00:07   10.0.11.107  tablet  *  \n"
      "1765700500 aa:bb:cc:dd:ee:ff 10.0.10.126 laptop 01:aa:bb:cc:dd:ee:ff\n"
      "0 02:00:00:00:00:08 10.0.10.127 * *");  // no newline at the end
  testkit::LogCapture log;
  // Dropped are the duid line and the line of three fields (four are needed), the expiry with a
  // letter in it, the MAC with dashes, the MAC of 16 characters, the expiry beyond 64 bits and the
  // blank line. The same MAC may appear twice with different addresses, and both are kept. An
  // expiry of 0 passes through unchanged, because the parser does not judge whether a lease is
  // still running.
  EXPECT_EQ(_parse_leases(path), (std::vector<LeaseRecord>{
                                     {"aa:bb:cc:dd:ee:ff", "10.0.10.120", "", 1765700000},
                                     {"02:00:00:00:00:07", "10.0.11.107", "tablet", 1765700400},
                                     {"aa:bb:cc:dd:ee:ff", "10.0.10.126", "laptop", 1765700500},
                                     {"02:00:00:00:00:08", "10.0.10.127", "", 0},
                                 }));
  // Skipped lines leave no trace in the log, not even at debug level.
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST(ParseLeases, MissingFileIsEmptyWithOneDebugLine) {
  testkit::LogCapture log;
  const std::string path = testkit::scratch_dir() + "/nothing-here.leases";
  // A missing file is normal before the first lease, so it gets a message of its own, apart from
  // other read errors.
  EXPECT_TRUE(_parse_leases(path).empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG lease file " + path + " not found (no leases yet?)"}));
}

TEST(ParseLeases, DefaultPathIsDnsmasqsLeaseFile) {
  ::mkdir("/var/lib/misc", 0755);
  // Written to the path that _parse_leases uses when called without an argument, which is also how
  // device_addresses calls it.
  std::ofstream(LEASE_FILE) << "1765700000 02:00:00:00:00:01 10.0.10.101 host *\n";
  EXPECT_EQ(_parse_leases(), (std::vector<LeaseRecord>{{"02:00:00:00:00:01", "10.0.10.101", "host", 1765700000}}));
}

TEST(ParseLeases, UnreadableFileIsEmptyWithOneDebugLine) {
  // A directory opens but cannot be read as a file.
  const std::string path = testkit::scratch_dir() + "/leases-dir";
  ::mkdir(path.c_str(), 0755);
  testkit::LogCapture log;
  EXPECT_TRUE(_parse_leases(path).empty());
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  // Only the start of the line is compared; what follows the path is the system's error text.
  EXPECT_EQ(log.lines()[0].rfind("DEBUG lease file parse failed: " + path, 0), 0u) << log.text();
}

class NeighbourTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The link has to exist first: the kernel creates the per-interface timer files written below
    // along with it.
    testkit::add_veth("eth1", "eth1-peer");
    testkit::set_address("eth1", "10.0.10.1/24");
    testkit::link_up("eth1");
    // The kernel moves probe, delay and reachable entries on within
    // seconds; a slow run must still find each one as it was planted.
    for (const char* family : {"ipv4", "ipv6"})
      for (const auto& [timer, value] : {std::pair{"retrans_time_ms", "600000"}, {"delay_first_probe_time", "600"},
                                         {"base_reachable_time_ms", "600000"}}) {
        const std::string path = fmt::format("/proc/sys/net/{}/neigh/eth1/{}", family, timer);
        // The three values all amount to ten minutes: two timers count milliseconds (600000) and
        // one counts seconds (600). The temporary stream closes here, so the value has reached the
        // kernel before it is read back.
        std::ofstream(path) << value;
        std::ifstream written(path);
        std::string now;
        written >> now;
        // A write the kernel rejects would otherwise go unnoticed and leave the short default
        // timers in place.
        ASSERT_EQ(now, value) << path;
      }
  }
};

TEST_F(NeighbourTable, PresentNeighboursByAddressWithTheirState) {
  // Seven entries are planted with a MAC and an eighth without one. The failed and noarp entries
  // must vanish although they have a MAC, and the incomplete one has none to report.
  struct Case {
    const char* ip;
    const char* mac;
    const char* nud;
  };
  for (const Case& c :
       {Case{"10.0.10.101", "02:AA:00:00:00:01", "reachable"}, Case{"10.0.10.102", "02:aa:00:00:00:02", "stale"},
        Case{"10.0.10.103", "02:aa:00:00:00:03", "permanent"}, Case{"10.0.10.105", "02:aa:00:00:00:05", "probe"},
        Case{"10.0.10.106", "02:aa:00:00:00:06", "failed"}, Case{"10.0.10.107", "02:aa:00:00:00:07", "noarp"},
        Case{"fe80::5", "02:aa:00:00:00:08", "reachable"}})
    testkit::plant_neighbour(c.ip, c.mac, "eth1", c.nud);
  // An address still being resolved has no link-layer address yet.
  ASSERT_TRUE(command::run({"ip", "neigh", "replace", "10.0.10.108", "dev", "eth1", "nud", "incomplete"},
                           std::chrono::seconds(5))
                  .ok());

  // The IPv6 neighbour belongs in this result; it is device_addresses that later leaves such
  // addresses out.
  EXPECT_EQ(by_address(_neigh_by_ip("eth1")), (std::map<std::string, NeighbourRecord>{
                                      {"10.0.10.101", {"02:aa:00:00:00:01", "REACHABLE"}},
                                      {"10.0.10.102", {"02:aa:00:00:00:02", "STALE"}},
                                      {"10.0.10.103", {"02:aa:00:00:00:03", "PERMANENT"}},
                                      {"10.0.10.105", {"02:aa:00:00:00:05", "PROBE"}},
                                      {"fe80::5", {"02:aa:00:00:00:08", "REACHABLE"}},
                                  }));
}

// Entry by entry. (Not in order: the kernel's table is shared by every
// namespace and rehashed as it grows, so two dumps can list it differently.)
TEST_F(NeighbourTable, AgreesWithWhatIpPrints) {
  int host = 10;
  for (const char* nud : {"reachable", "stale", "permanent", "probe", "delay", "noarp", "failed"})
    testkit::plant_neighbour("10.0.10." + std::to_string(host++), fmt::format("02:aa:00:00:00:{:02x}", host), "eth1",
                             nud);
  // Twenty more addresses share one MAC. Entries are per address, so none of them may be merged.
  for (int many = 90; many < 110; ++many)
    testkit::plant_neighbour("10.0.10." + std::to_string(many), "02:aa:00:00:00:99", "eth1", "stale");
  testkit::plant_neighbour("fd00::7", "02:aa:00:00:00:77", "eth1", "stale");
  const auto shown = command::run({"ip", "-j", "neigh", "show", "dev", "eth1"}, std::chrono::seconds(5));
  ASSERT_TRUE(shown.ok()) << shown.err;

  NeighbourMap expected;
  for (const auto& entry : nlohmann::json::parse(shown.out)) {
    // `ip` prints the state as a list; its first name is the one state_name picks.
    const std::string state = entry.contains("state") ? entry["state"][0].get<std::string>() : "";
    // The expected list applies the same exclusions to the output of `ip`: absent states and
    // entries without a link-layer address.
    if (state == "FAILED" || state == "INCOMPLETE" || state == "NOARP" || !entry.contains("lladdr")) continue;
    expected.emplace_back(entry["dst"].get<std::string>(), NeighbourRecord{entry["lladdr"].get<std::string>(), state});
  }
  // Guards against two empty lists agreeing. Of the planted entries 26 should pass: five of the
  // seven states, the twenty stale ones and the IPv6 one.
  EXPECT_GE(expected.size(), 20u) << shown.out;
  EXPECT_THAT(_neigh_by_ip("eth1"), ::testing::UnorderedElementsAreArray(expected)) << shown.out;
}

TEST_F(NeighbourTable, OnlyTheAskedInterface) {
  // This is a veth that merely has a VLAN-style name, enough to check that entries are separated
  // by interface.
  testkit::add_veth("eth0.11", "eth0.11-peer");
  testkit::link_up("eth0.11");
  testkit::plant_neighbour("10.0.11.50", "02:bb:00:00:00:50", "eth0.11", "reachable");
  testkit::plant_neighbour("10.0.10.50", "02:aa:00:00:00:50", "eth1", "stale");
  EXPECT_EQ(_neigh_by_ip("eth0.11"), (NeighbourMap{{"10.0.11.50", {"02:bb:00:00:00:50", "REACHABLE"}}}));
  EXPECT_EQ(_neigh_by_ip("eth1"), (NeighbourMap{{"10.0.10.50", {"02:aa:00:00:00:50", "STALE"}}}));
}

// Whose address is whose: the lease names an address's device, whatever
// the neighbour entry says (an ARP packet can say anything); an address
// without a lease (a static one, or one whose lease ended) is its neighbour
// entry's; an IPv6 neighbour is no address of the source guard's.
TEST_F(NeighbourTable, AnAddressIsItsLeasesDeviceElseItsNeighbourEntrys) {
  ::mkdir("/var/lib/misc", 0755);
  // Measured against the time passed below, the first lease has 600 s left, the second ended 1000
  // s ago, and the third, with expiry 0, never ends.
  std::ofstream(LEASE_FILE) << "1700000600 02:00:00:00:00:01 10.0.10.101 phone *\n"
                               "1699999000 02:00:00:00:00:02 10.0.10.102 gone *\n"
                               "0 02:00:00:00:00:03 10.0.10.103 forever *\n";
  testkit::plant_neighbour("10.0.10.101", "02:aa:00:00:00:01", "eth1", "reachable");
  testkit::plant_neighbour("10.0.10.102", "02:aa:00:00:00:02", "eth1", "stale");
  testkit::plant_neighbour("10.0.10.104", "02:aa:00:00:00:04", "eth1", "permanent");
  testkit::plant_neighbour("10.0.10.105", "02:aa:00:00:00:05", "eth1", "failed");
  testkit::plant_neighbour("fd00::7", "02:aa:00:00:00:07", "eth1", "stale");
  // Address .101 keeps the MAC of its lease although the neighbour entry names another. The lease
  // of .102 has ended, so its neighbour entry decides. .103 needs no neighbour entry and .104 has
  // only that. .105 is dropped as failed, and fd00::7 because it contains no dot.
  EXPECT_THAT(device_addresses(1'700'000'000), ::testing::UnorderedElementsAre(
                                                   fw_rules::DeviceAddress{"10.0.10.101", "02:00:00:00:00:01"},
                                                   fw_rules::DeviceAddress{"10.0.10.103", "02:00:00:00:00:03"},
                                                   fw_rules::DeviceAddress{"10.0.10.102", "02:aa:00:00:00:02"},
                                                   fw_rules::DeviceAddress{"10.0.10.104", "02:aa:00:00:00:04"}));
}

// An unknown interface gives an empty result, not an exception, so device_addresses can go through
// segments whose interface does not exist.
TEST_F(NeighbourTable, MissingInterfaceIsEmpty) { EXPECT_TRUE(_neigh_by_ip("eth9").empty()); }

}  // namespace
}  // namespace quillet::device_census
