/*
 * Runs rebuild_all() with scripted nmcli and systemctl but a real nft, and checks the written
 * files, the loaded table, the returned error and the log. The failure tests break one step or
 * both, to show that the rule file is still tried after a dnsmasq failure and that the dnsmasq
 * error wins.
 */
#include "remote_units_rebuild/remote_units_rebuild.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include "state_db/state_db.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fake_commands.h"
#include "fw_conf/fw_conf.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"
#include "remote_units/remote_units.h"
#include "sandbox.h"

namespace quillet::remote_units {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Asks the kernel through nft, so it proves that the rules were loaded and not merely written to
// the file.
bool table_loaded() {
  return command::run({"/usr/sbin/nft", "list", "table", "inet", "quillet"}, std::chrono::seconds(10)).ok();
}

class RebuildAll : public ::testing::Test {
 protected:
  void SetUp() override {
    state_db::init_db();
    init();
    testkit::add_veth("eth1", "eth1-p");
    fs::create_directories("/etc/dnsmasq.d");
    // Files left by an earlier test would let the content checks pass without a rewrite.
    fs::remove(dnsmasq_writer::MANAGED_PATH);
    fs::remove(fw_conf::MANAGED_PATH);
  }
  // Undoes pin_rule_file(). In tests that did not call it nothing is mounted there, the call
  // fails, and the result is ignored.
  void TearDown() override { umount(fw_conf::MANAGED_PATH); }

  // A file mounted over the rule file makes its replacement fail.
  static void pin_rule_file() {
    // A bind mount needs an existing target, so the rule file is created before the shadow file is
    // mounted over it.
    std::ofstream(fw_conf::MANAGED_PATH) << "# old\n";
    const std::string shadow = testkit::scratch_dir() + "/shadow.nft";
    std::ofstream(shadow) << "# old\n";
    ASSERT_EQ(mount(shadow.c_str(), fw_conf::MANAGED_PATH, nullptr, MS_BIND, nullptr), 0);
  }
};

TEST_F(RebuildAll, BringsSegmentsUpAndRewritesBothFiles) {
  _insert_row(11);
  const OpResult r = rebuild_all();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, "");
  const auto up = std::vector<std::string>{"connection", "up", "quillet-vlan-11"};
  const auto nmcli = testkit::fake_calls("nmcli");
  EXPECT_NE(std::find(nmcli.begin(), nmcli.end(), up), nmcli.end());
  // The newlines on both sides make this match a whole line, not part of a longer interface name.
  EXPECT_NE(read_file(dnsmasq_writer::MANAGED_PATH).find("\ninterface=eth0.11\n"), std::string::npos);
  EXPECT_NE(read_file(fw_conf::MANAGED_PATH).find("eth0.11"), std::string::npos);
  EXPECT_TRUE(table_loaded());
  EXPECT_EQ(testkit::fake_calls("systemctl"), (Calls{{"restart", "dnsmasq"}}));
}

TEST_F(RebuildAll, WithoutSegmentsBothFilesAreStillRewritten) {
  EXPECT_TRUE(rebuild_all().ok);
  EXPECT_TRUE(testkit::fake_calls("nmcli").empty());
  EXPECT_EQ(read_file(dnsmasq_writer::MANAGED_PATH).find("Sub-vendo"), std::string::npos);
  EXPECT_TRUE(table_loaded());
}

TEST_F(RebuildAll, FailedDnsmasqRestartStillReloadsTheRules) {
  // The dnsmasq file itself is written; the restart after it fails, and its stderr ends up in the
  // returned error.
  testkit::fake_reply("systemctl", {"restart"}, {.exit_code = 1, .err = "boom"});
  testkit::LogCapture log;
  const OpResult r = rebuild_all();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "dnsmasq: dnsmasq restart failed: boom");
  EXPECT_TRUE(table_loaded());
  EXPECT_TRUE(log.contains("WARNING rebuild_all: dnsmasq rewrite failed: dnsmasq restart failed: boom"));
}

TEST_F(RebuildAll, FailedRuleFileIsReportedAsNft) {
  pin_rule_file();
  testkit::LogCapture log;
  const OpResult r = rebuild_all();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("nft: write failed: ", 0), 0u) << r.error;
  EXPECT_TRUE(log.contains("WARNING rebuild_all: nft rewrite failed: write failed: "));
}

TEST_F(RebuildAll, WhenBothFailTheDnsmasqErrorIsReturnedAndBothLogged) {
  // Without the directory the dnsmasq file cannot be written, so the failure comes before the
  // restart and systemctl is not called.
  fs::remove_all("/etc/dnsmasq.d");
  pin_rule_file();
  testkit::LogCapture log;
  const OpResult r = rebuild_all();
  EXPECT_EQ(r.error.rfind("dnsmasq: write failed: ", 0), 0u) << r.error;
  EXPECT_TRUE(log.contains("WARNING rebuild_all: dnsmasq rewrite failed: "));
  EXPECT_TRUE(log.contains("WARNING rebuild_all: nft rewrite failed: "));
  EXPECT_TRUE(testkit::fake_calls("systemctl").empty());
}

}  // namespace
}  // namespace quillet::remote_units
