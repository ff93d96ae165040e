// What the portal's rule-file watch decides when its inputs cannot be read
// or keep giving the same answer: the real portal program (or its watch
// pass) with nft in the sandbox, nmcli a recording fake.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "client_grants/client_grants.h"
#include "etc_refusal.h"
#include "fake_commands.h"
#include "fw_conf/fw_conf.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/read_file.h"
#include "portal/rebuild_queue.h"
#include "portal/rule_file_watch.h"
#include "remote_units/remote_units.h"
#include "running_program.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_portal {
namespace {

using namespace std::chrono_literals;
using testkit::occurrences;
using testkit::RunningProgram;
using testkit::wait_until;
using Steady = std::chrono::steady_clock;

const std::vector<std::string> WAN_READ = {"-g", "IP4.ADDRESS", "device", "show", "eth0"};

std::string ruleset() { return command::run({"/usr/sbin/nft", "list", "ruleset"}, 10s).out; }

void sql(const std::string& statement) {
  auto conn = db::open_db(false);
  conn->execute(statement);
  conn->commit();
}

// The WAN port holds cidr, and NetworkManager says so; empty: no address.
// Forgets the fakes' earlier answers and calls.
void wan_address(const std::string& cidr) {
  testkit::fake_reset();
  testkit::wan_address(cidr);
}

std::size_t wan_reads() {
  std::size_t n = 0;
  for (const auto& call : testkit::fake_calls("nmcli"))
    if (call == WAN_READ) ++n;
  return n;
}

class RuleDecisions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db();
    client_grants::init();
    remote_units::init();
    testkit::add_veth("eth0", "eth0-p");
    testkit::add_veth("eth1", "eth1-p");
    for (const char* dev : {"eth0", "eth0-p", "eth1", "eth1-p"}) testkit::link_up(dev);
  }
};

// The LAN on 10.0.30.0/24, PPPoE on and the admin open to a private WAN:
// what the kernel must run.
bool runs_the_configured_rules(std::string& why) {
  const std::string rules = ruleset();
  for (const char* wanted : {"dnat ip to 10.0.30.1:80", "iifname \"ppp*\" oifname \"eth0\" accept",
                             "iifname \"eth0\" ip saddr 192.168.1.0/24 tcp dport 8080 accept"})
    if (rules.find(wanted) == std::string::npos) {
      why = std::string("missing: ") + wanted + "\n" + rules;
      return false;
    }
  return true;
}

// The settings table unreadable for 20 s while the portal runs: the kernel
// runs the configured rules before, throughout and after, and the file in
// place stays theirs.
TEST_F(RuleDecisions, SettingsUnreadableFor20sChangeNoRuleTheKernelRuns) {
  settings_store::set_value("lan_subnet", "10.0.30.0/24");
  settings_store::set_value("pppoe_enabled", true);
  settings_store::set_value("wan_admin_enabled", true);
  testkit::set_address("eth1", "10.0.30.1/24");
  wan_address("192.168.1.20/24");
  ASSERT_TRUE(fw_conf::write_and_reload().ok);
  const std::string file = read_file(fw_conf::MANAGED_PATH);
  std::string why;
  ASSERT_TRUE(runs_the_configured_rules(why)) << why;

  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_TRUE(wait_until([&] { return portal.output().find("active grants") != std::string::npos; }, 120s))
      << portal.output();

  // Watched every 100 ms: 20 s unreadable, then two of the watch's periods.
  const auto watch = [&](std::chrono::seconds span, const char* phase) {
    const auto start = Steady::now();
    while (Steady::now() - start < span) {
      if (!runs_the_configured_rules(why)) {
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
        ADD_FAILURE() << phase << ", " << at << " ms in: " << why << portal.output();
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  };
  sql("ALTER TABLE config RENAME TO config_unreadable");
  watch(20s, "settings unreadable");
  sql("ALTER TABLE config_unreadable RENAME TO config");
  watch(std::chrono::seconds(2 * RULE_FILE_WATCH_SECS), "settings read again");
  EXPECT_EQ(read_file(fw_conf::MANAGED_PATH), file);
  // The failed renders of the watch's passes are said once.
  EXPECT_EQ(occurrences(portal.output(), "fw_conf render failed: the setting lan_subnet could not be read"), 1u)
      << portal.output();
}

// Ten minutes of the watch, a pass every 10 s, in each steady state the
// box can sit in for hours: each decision is said once, and NetworkManager
// is not asked again while the WAN port's addresses stay as they were.
// A changed address is still seen at the next pass.
TEST_F(RuleDecisions, TenMinutesOfTheWatchSayEachDecisionOnce) {
  constexpr int PASSES = 600 / RULE_FILE_WATCH_SECS;
  RebuildQueue rebuilds([] { fw_conf::load_if_changed(); });
  const auto passes = [&] {
    for (int i = 0; i < PASSES; ++i) {
      _rule_file_watch_pass(rebuilds);
      rebuilds.wait_idle();
    }
  };
  const std::string refusal = "wan-admin: WAN address is not RFC1918 — refusing to open the admin";
  const std::string no_address = "wan-admin: no WAN address yet";
  const std::string unknown = "nft: WAN-admin decision unknown — keeping the WAN-admin rule in place";
  const std::string write_failed = "ERROR fw_conf write failed";
  testkit::set_address("eth1", "10.0.10.1/24");
  settings_store::set_value("wan_admin_enabled", true);

  {
    SCOPED_TRACE("WAN admin on over a public WAN");
    testkit::LogCapture log(logging::Level::Info);
    wan_address("203.0.113.5/24");
    ASSERT_TRUE(fw_conf::write_and_reload().ok);
    const std::size_t reads = wan_reads();
    passes();
    EXPECT_EQ(occurrences(log.text(), refusal), 1u) << log.text();
    EXPECT_EQ(wan_reads() - reads, 0u);
    EXPECT_EQ(ruleset().find("tcp dport 8080 accept"), std::string::npos);

    // The address changes: the next pass asks again and opens.
    wan_address("192.168.1.20/24");
    _rule_file_watch_pass(rebuilds);
    rebuilds.wait_idle();
    EXPECT_NE(ruleset().find("ip saddr 192.168.1.0/24 tcp dport 8080 accept"), std::string::npos) << log.text();
    EXPECT_EQ(occurrences(log.text(), "nft: opening admin (8080) to the WAN subnet 192.168.1.0/24"), 1u);
  }
  {
    SCOPED_TRACE("the WAN cable out");
    testkit::LogCapture log(logging::Level::Info);
    wan_address("");
    const std::size_t reads = wan_reads();
    passes();
    EXPECT_EQ(occurrences(log.text(), no_address), 1u) << log.text();
    EXPECT_EQ(occurrences(log.text(), unknown), 1u) << log.text();
    EXPECT_LE(wan_reads() - reads, 1u);
    // No decision: the rule stays.
    EXPECT_NE(ruleset().find("ip saddr 192.168.1.0/24 tcp dport 8080 accept"), std::string::npos);
  }
  for (const auto& refusal_of_etc : testkit::etc_refusals(std::string(fw_conf::MANAGED_PATH) + ".tmp")) {
    SCOPED_TRACE(refusal_of_etc.what);
    std::ofstream(fw_conf::MANAGED_PATH) << "# the previous rule file\n";
    testkit::LogCapture log(logging::Level::Info);
    refusal_of_etc.start();
    passes();
    refusal_of_etc.end();
    EXPECT_EQ(occurrences(log.text(), write_failed), 1u) << log.text();
    // Taken again once /etc takes files.
    _rule_file_watch_pass(rebuilds);
    EXPECT_EQ(read_file(fw_conf::MANAGED_PATH), fw_conf::render());
  }
}

}  // namespace
}  // namespace quillet::quillet_portal
