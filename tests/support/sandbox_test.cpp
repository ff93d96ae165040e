// The sandbox itself: real paths and tools inside, nothing changed outside.
#include "sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fake_commands.h"
#include "kernel_nft.h"
#include "netns.h"
#include "platform/atomic_file.h"
#include "platform/command.h"
#include "platform/db.h"

using namespace quillet;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What the host sees at path: read through the mount namespace of PID 1.
std::string host_view(const std::string& path) {
  auto r = command::run({"nsenter", "-t", "1", "-m", "cat", path}, 5s);
  return r.ok() ? r.out : "<absent>";
}

// Runs an nft script of one command, which must succeed.
void nft(const std::string& script) {
  const auto r = command::run({"/usr/sbin/nft", script}, 5s);
  ASSERT_TRUE(r.ok()) << script << ": " << r.err;
}

}  // namespace

TEST(Sandbox, WritesStayInside) {
  const std::string host_rules = host_view("/etc/nftables.conf");
  const std::string host_db = host_view("/var/lib/quillet/state.db");

  {
    auto conn = db::open_db(false);
    conn->execute("CREATE TABLE probe (x INTEGER)");
    conn->commit();
  }
  ASSERT_TRUE(fs::exists("/var/lib/quillet/state.db"));
  atomic_file::write("/etc/nftables.conf", "table inet quillet_probe {\n  chain c {\n  }\n}\n");
  auto load = command::run({"/usr/sbin/nft", "-f", "/etc/nftables.conf"}, 10s);
  ASSERT_TRUE(load.ok()) << load.err;
  auto list = command::run({"/usr/sbin/nft", "list", "tables"}, 10s);
  EXPECT_NE(list.out.find("table inet quillet_probe"), std::string::npos) << list.out;

  EXPECT_EQ(host_view("/etc/nftables.conf"), host_rules);
  EXPECT_EQ(host_view("/var/lib/quillet/state.db"), host_db);
  auto host_tables = command::run({"nsenter", "-t", "1", "-n", "/usr/sbin/nft", "list", "tables"}, 10s);
  EXPECT_EQ(host_tables.out.find("quillet_probe"), std::string::npos);
}

TEST(Sandbox, FakeSystemctlRecordsAndAnswers) {
  testkit::fake_reply("systemctl", {"is-active"}, {.exit_code = 3, .out = "inactive\n"});
  auto reboot = command::run({"systemctl", "reboot"}, 5s);
  EXPECT_TRUE(reboot.ok());
  auto active = command::run({"systemctl", "is-active", "quillet-portal"}, 5s);
  EXPECT_EQ(active.exit_code, 3);
  EXPECT_EQ(active.out, "inactive\n");
  EXPECT_EQ(testkit::fake_calls("systemctl"),
            (std::vector<std::vector<std::string>>{{"reboot"}, {"is-active", "quillet-portal"}}));
}

TEST(Sandbox, FakeRulesCountDownAndDelay) {
  testkit::fake_reply("nmcli", {"-t"}, {.exit_code = 10, .err = "Error: busy\n"}, 1);
  testkit::fake_default("nmcli", {.out = "ok\n"});
  EXPECT_EQ(command::run({"nmcli", "-t", "dev"}, 5s).exit_code, 10);
  EXPECT_EQ(command::run({"nmcli", "-t", "dev"}, 5s).out, "ok\n");
  // An answer later than the caller's time-out never comes: the run times
  // out, with the caller's figure, and the call is on record.
  testkit::fake_reply("ping", {}, {.delay_ms = 3000}, 1);
  const auto late = command::run({"ping", "-c", "1", "192.0.2.1"}, 500ms);
  EXPECT_EQ(late.outcome, command::Outcome::TimedOut);
  EXPECT_EQ(late.error, "ping timed out after 500 ms");
  // One that is late but within the time-out still comes.
  testkit::fake_reply("ping", {}, {.out = "pong\n", .delay_ms = 300});
  const auto in_time = command::run({"ping", "-c", "1", "192.0.2.2"}, 5s);
  EXPECT_TRUE(in_time.ok()) << in_time.error;
  EXPECT_EQ(in_time.out, "pong\n");
  EXPECT_EQ(testkit::fake_calls("ping"),
            (std::vector<std::vector<std::string>>{{"-c", "1", "192.0.2.1"}, {"-c", "1", "192.0.2.2"}}));
}

TEST(Sandbox, VethAndNeighbourInOwnNamespace) {
  testkit::add_veth("eth1", "eth1-peer");
  testkit::set_address("eth1", "10.0.10.1/24");
  testkit::plant_neighbour("10.0.10.50", "aa:bb:cc:dd:ee:01", "eth1", "reachable");
  auto r = command::run({"/usr/sbin/ip", "-j", "neigh", "show", "dev", "eth1"}, 5s);
  EXPECT_NE(r.out.find("aa:bb:cc:dd:ee:01"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists("/sys/class/net/eth1"));
  EXPECT_TRUE(fs::exists("/sys/class/net/eth1-peer"));
  auto host = command::run({"nsenter", "-t", "1", "-n", "/usr/sbin/ip", "link", "show", "eth1-peer"}, 5s);
  EXPECT_FALSE(host.ok());
}

// The set reader the time-online meters use lists what nft lists: the
// elements of the set named, not those whose time-out has passed, and
// nothing for a set that does not exist.
TEST(SetMacs, ListsWhatNftLists) {
  nft("add table inet probe");
  nft("add set inet probe macs { type ether_addr; flags timeout; }");
  nft("add set inet probe others { type ether_addr; }");
  EXPECT_EQ(testkit::set_macs("probe", "macs"), std::vector<std::string>{});
  nft("add element inet probe macs { 02:00:00:00:00:25 timeout 60s, 0a:1b:2c:3d:4e:5f, 02:00:00:00:00:07 timeout 1s }");
  nft("add element inet probe others { 02:00:00:00:00:99 }");
  auto listed = testkit::set_macs("probe", "macs");
  ASSERT_TRUE(listed);
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::string>{"02:00:00:00:00:07", "02:00:00:00:00:25", "0a:1b:2c:3d:4e:5f"}));
  std::this_thread::sleep_for(1500ms);
  listed = testkit::set_macs("probe", "macs");
  ASSERT_TRUE(listed);
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::string>{"02:00:00:00:00:25", "0a:1b:2c:3d:4e:5f"}));
  EXPECT_EQ(testkit::set_macs("probe", "missing"), std::nullopt);
  EXPECT_EQ(testkit::set_macs("missing", "macs"), std::nullopt);
}

// The chain reader the meters use counts each chain's rules of the table
// named and family, as nft lists them, and none once a chain is flushed or
// of a table that does not exist.
TEST(ChainRuleCounts, CountsWhatNftLists) {
  nft("add table inet probe");
  nft("add chain inet probe forward { type filter hook forward priority 0; }");
  nft("add chain inet probe marks");
  nft("add table arp probe");
  nft("add chain arp probe arp_input { type filter hook input priority 0; }");
  EXPECT_EQ(testkit::chain_rule_counts(testkit::TableFamily::Inet, "probe"), (std::map<std::string, int>{}));
  nft("add rule inet probe forward counter accept");
  nft("add rule inet probe forward ip saddr 10.0.10.25 drop");
  nft("add rule inet probe marks meta mark set 7");
  nft("add rule arp probe arp_input accept");
  nft("add table inet other");
  nft("add chain inet other forward { type filter hook forward priority 1; }");
  nft("add rule inet other forward accept");
  EXPECT_EQ(testkit::chain_rule_counts(testkit::TableFamily::Inet, "probe"),
            (std::map<std::string, int>{{"forward", 2}, {"marks", 1}}));
  EXPECT_EQ(testkit::chain_rule_counts(testkit::TableFamily::Arp, "probe"),
            (std::map<std::string, int>{{"arp_input", 1}}));
  nft("flush chain inet probe forward");
  EXPECT_EQ(testkit::chain_rule_counts(testkit::TableFamily::Inet, "probe"),
            (std::map<std::string, int>{{"marks", 1}}));
  EXPECT_EQ(testkit::chain_rule_counts(testkit::TableFamily::Inet, "missing"), (std::map<std::string, int>{}));
}
