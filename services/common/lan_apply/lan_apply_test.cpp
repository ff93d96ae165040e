// Reconciliation runs against veths standing for the ports, the real nft
// and dnsmasq --test, and the recording systemctl and nmcli.
#include "lan_apply/lan_apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "state_db/state_db.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fake_commands.h"
#include "fw_conf/fw_conf.h"
#include "fw_rules/fw_rules.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"
#include "platform/read_file.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"

namespace quillet::lan_apply {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testkit::fake_calls;
using testkit::fake_reply;
using testkit::LogCapture;
using Args = std::vector<std::string>;

// Recorded calls hold the arguments without the program name. The tests match these with
// ElementsAre, so an extra, missing or reordered restart fails them.
const Args RESTART_DNSMASQ = {"restart", "dnsmasq"};
const Args RESTART_PORTAL = {"restart", "quillet-portal"};
const Args RESTART_ADMIN = {"restart", "quillet-admin"};

// Creates the parent directories first, because an ofstream does not. The temporary stream is
// closed at the end of its statement, so the whole content is in the file before the code under
// test opens it.
void write_text(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Empty when dnsmasq accepts the file, else its complaint.
std::string dnsmasq_check(const std::string& path) {
  // With --test dnsmasq only checks the syntax and exits. r.error is appended so that a dnsmasq
  // that never started also yields a complaint instead of passing as an accepted file.
  const auto r = command::run({"dnsmasq", "--test", "--conf-file=" + path}, std::chrono::seconds(10));
  return r.ok() ? std::string() : r.err + r.out + r.error;
}

// Replaces a program for the rest of the test process's mount namespace.
void replace_program(const std::string& program, const std::string& script, mode_t mode = 0755) {
  const std::string path = testkit::scratch_dir() + "/" + fs::path(program).filename().string() + "-stand-in";
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  chmod(path.c_str(), mode);
  ASSERT_EQ(mount(path.c_str(), program.c_str(), nullptr, MS_BIND, nullptr), 0) << program;
}

// lan_apply's own lines above debug level.
std::vector<std::string> loud_lines(const LogCapture& log) {
  std::vector<std::string> out;
  // A captured line starts with its level, as in "WARNING lan-apply: ...". Lines of the nft and
  // dnsmasq libraries lack the prefix and drop out, which lets tests compare the complete list.
  for (const auto& line : log.lines())
    if (line.find("lan-apply: ") != std::string::npos && line.rfind("DEBUG ", 0) != 0) out.push_back(line);
  return out;
}

// Fixture for runs against real interfaces and files. A test sets the scene with port (which
// interfaces exist), deploy (what an earlier run left in the managed dnsmasq file) and load_rules
// (the live rule set), then calls reconcile or the drift check. eth0 is there from the start; eth1
// and eth0.10 exist only where a test adds them.
class LanApply : public ::testing::Test {
 protected:
  void SetUp() override {
    state_db::init_db();
    testkit::add_veth("eth0", "eth0-p");
  }
  // A veth simply carries the name, even for eth0.10, which is no real VLAN here. The peer gets
  // "-p" appended, and Linux allows 15 characters for an interface name, so name may have at most
  // 13.
  static void port(const std::string& name) { testkit::add_veth(name, name + "-p"); }
  static void remove_port(const std::string& name) {
    // Deleting one end of a veth removes its peer as well, so port can later create the same pair
    // again.
    ASSERT_TRUE(command::run({"/usr/sbin/ip", "link", "del", name}, std::chrono::seconds(5)).ok());
  }
  static void deploy(const std::string& content) { write_text(dnsmasq_writer::MANAGED_PATH, content); }
  // The leading flush makes body the sole rule text in the live set, whatever was loaded before.
  // The test needs this to go from one case to the next without leftovers.
  static void load_rules(const std::string& body) {
    const std::string path = testkit::scratch_dir() + "/rules.nft";
    write_text(path, "flush ruleset\ntable inet quillet {\n chain input {\n  type filter hook input priority 0;\n" +
                         body + "\n }\n}\n");
    const auto r = command::run({"/usr/sbin/nft", "-f", path}, std::chrono::seconds(10));
    ASSERT_TRUE(r.ok()) << r.err;
  }
  // On an ErrorResult the EXPECT records the failure and std::get then throws, so the test cannot
  // go on with a made-up record.
  static LanResult lan(const Result& r) {
    EXPECT_TRUE(std::holds_alternative<LanResult>(r));
    return std::get<LanResult>(r);
  }
};

// ---- the deployed interface ----

TEST_F(LanApply, DeployedInterfaceIsTheFirstInterfaceLine) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> want;
  };
  // In "blanks around" the line ends at the \r and is trimmed to "interface=  eth0.10"; the part
  // after the = is trimmed again to "eth0.10". In "empty value ends the search" the first line
  // matches with nothing behind the =, so the eth1 below it is never looked at. "interfaces=eth1"
  // fails the prefix test at the s.
  const std::vector<Case> cases = {
      {"plain", "interface=eth1\n", "eth1"},
      {"blanks around", "  \tinterface=  eth0.10 \t\r\nbind-interfaces\n", "eth0.10"},
      {"first line wins", "port=53\ninterface=eth1\ninterface=eth0.11\n", "eth1"},
      {"commented out skipped", "# interface=eth9\n#interface=eth8\ninterface=eth1\n", "eth1"},
      {"empty value ends the search", "interface=  \ninterface=eth1\n", std::nullopt},
      {"no interface line", "port=53\nbind-interfaces\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"prefix only", "interfaces=eth1\n", std::nullopt},
      {"no final newline", "interface=eth0.10", "eth0.10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deploy(c.content);
    EXPECT_EQ(deployed_primary_iface(), c.want);
  }
  // Removing the last case's file gives the missing-file case, and also clears the path:
  // create_directories would fail on a regular file of that name.
  fs::remove(dnsmasq_writer::MANAGED_PATH);
  EXPECT_EQ(deployed_primary_iface(), std::nullopt);
  // A directory in its place cannot be read either.
  fs::create_directories(dnsmasq_writer::MANAGED_PATH);
  EXPECT_EQ(deployed_primary_iface(), std::nullopt);
}

// The whole content is checked before the line search, so a good interface line ahead of the bad
// bytes does not count. 0xff and 0xfe cannot occur in UTF-8.
TEST_F(LanApply, DeployedInterfaceRefusesBytesThatAreNotUtf8) {
  deploy("interface=eth1\n\xff\xfe\n");
  EXPECT_THROW(deployed_primary_iface(), std::runtime_error);
}

// ---- full runs ----

TEST_F(LanApply, LostAdapterMovesEverythingToTheFallbackOnce) {
  // eth1 is gone: the configured port is missing, the trunk is there.
  deploy("interface=eth1\n");
  testkit::wan_address("192.168.1.20/24");
  LogCapture log;

  const LanResult first = lan(reconcile());
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.intent, "eth1");
  EXPECT_EQ(first.effective, "eth0.10");
  EXPECT_TRUE(first.degraded);
  EXPECT_TRUE(first.fallback_active);
  // The recording nmcli only notes the call and creates no interface, so the test adds eth0.10
  // itself before the second run.
  EXPECT_THAT(fake_calls("nmcli"), Contains(Args{"connection", "up", "quillet-lan-fallback"}));
  EXPECT_EQ(loud_lines(log),
            (std::vector<std::string>{
                "WARNING lan-apply: primary LAN moved eth1 -> eth0.10 (intent=eth1, degraded=True) — re-rendering "
                "nftables + dnsmasq",
                "INFO lan-apply: portal restarted (rebuilds nft auth + tc after the flush)",
                "INFO lan-apply: admin restarted (re-picks its bind address)"}));
  // dnsmasq first (inside its writer), then the portal, then the admin.
  EXPECT_THAT(fake_calls("systemctl"), ElementsAre(RESTART_DNSMASQ, RESTART_PORTAL, RESTART_ADMIN));

  // The file the run wrote is the input of the next comparison. If the writer's output no longer
  // gave the interface back, each later event would count as a move and restart the portal again.
  EXPECT_EQ(deployed_primary_iface(), "eth0.10");
  EXPECT_EQ(dnsmasq_check(dnsmasq_writer::MANAGED_PATH), "");
  // Asks the kernel rather than the rule file, which proves the load took place. The quotes in the
  // patterns match whole names, so "eth1" would not be found inside a name such as "eth10".
  const auto ruleset = command::run({"/usr/sbin/nft", "list", "ruleset"}, std::chrono::seconds(5));
  EXPECT_THAT(ruleset.out, HasSubstr("\"eth0.10\""));
  EXPECT_THAT(ruleset.out, Not(HasSubstr("\"eth1\"")));
  // Degraded with a private WAN: the admin is let in from the WAN subnet.
  const auto rule = fw_rules::wan_admin_rule_present();
  EXPECT_TRUE(rule.present);
  EXPECT_EQ(rule.subnet, "192.168.1.0/24");

  // NetworkManager brought the VLAN interface up; the next event finds
  // everything in line.
  port("eth0.10");
  // The times are kept besides the content because a rewrite with identical bytes would change
  // only the time.
  const std::string rules_before = read_file(fw_conf::MANAGED_PATH);
  const auto dnsmasq_mtime = fs::last_write_time(dnsmasq_writer::MANAGED_PATH);
  const auto rules_mtime = fs::last_write_time(fw_conf::MANAGED_PATH);
  testkit::fake_reset();
  testkit::wan_address("192.168.1.20/24");
  LogCapture quiet;

  const LanResult second = lan(reconcile());
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(second.effective, "eth0.10");
  EXPECT_THAT(fake_calls("systemctl"), IsEmpty());
  EXPECT_THAT(loud_lines(quiet), IsEmpty());
  EXPECT_EQ(fs::last_write_time(dnsmasq_writer::MANAGED_PATH), dnsmasq_mtime);
  EXPECT_EQ(fs::last_write_time(fw_conf::MANAGED_PATH), rules_mtime);
  EXPECT_EQ(read_file(fw_conf::MANAGED_PATH), rules_before);
}

TEST_F(LanApply, ReturningAdapterTakesTheLanBack) {
  port("eth1");
  port("eth0.10");
  // The marker and the deployed eth0.10 together describe a box running on the fallback. Both
  // ports exist, so the test also shows that the configured eth1 is preferred over a working
  // fallback.
  std::ofstream(ifmgr::FALLBACK_MARKER) << "quillet-lan-fallback\n";
  deploy("interface=eth0.10\ndhcp-range=10.0.10.100,10.0.10.250,12h\n");
  LogCapture log;

  const LanResult r = lan(reconcile());
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.effective, "eth1");
  EXPECT_FALSE(r.degraded);
  EXPECT_FALSE(r.fallback_active);
  EXPECT_THAT(fake_calls("nmcli"), Contains(Args{"connection", "delete", "quillet-lan-fallback"}));
  EXPECT_THAT(log.lines(),
              Contains("WARNING lan-apply: primary LAN moved eth0.10 -> eth1 (intent=eth1, degraded=False) "
                       "— re-rendering nftables + dnsmasq"));
  EXPECT_EQ(deployed_primary_iface(), "eth1");
  EXPECT_EQ(dnsmasq_check(dnsmasq_writer::MANAGED_PATH), "");
  EXPECT_THAT(fake_calls("systemctl"), ElementsAre(RESTART_DNSMASQ, RESTART_PORTAL, RESTART_ADMIN));
}

TEST_F(LanApply, UnknownDeployedInterfaceCountsAsMoved) {
  port("eth1");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // no value: no file
    const char* line;
  };
  // The first two cases give no value and the third throws, which reconcile catches. In each case
  // deployed stays empty, and an empty optional differs from any interface name, so the LAN counts
  // as moved.
  const std::vector<Case> cases = {
      {"no file", std::nullopt,
       "WARNING lan-apply: primary LAN moved <unknown> -> eth1 (intent=eth1, degraded=False) — re-rendering nftables "
       "+ dnsmasq"},
      {"blank value", "interface=   \n",
       "WARNING lan-apply: primary LAN moved <unknown> -> eth1 (intent=eth1, degraded=False) — re-rendering nftables "
       "+ dnsmasq"},
      {"not UTF-8", "interface=eth1\n\xff\n",
       "WARNING lan-apply: could not read deployed iface (/etc/dnsmasq.d/quillet.conf is not valid UTF-8) — forcing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The run of the previous case has written a good file, which would hide the unknown state
    // this case is about.
    fs::remove(dnsmasq_writer::MANAGED_PATH);
    if (c.content) deploy(*c.content);
    testkit::fake_reset();
    LogCapture log;
    EXPECT_TRUE(lan(reconcile()).changed);
    EXPECT_THAT(log.lines(), Contains(c.line));
    EXPECT_EQ(deployed_primary_iface(), "eth1");
    EXPECT_THAT(fake_calls("systemctl"), ElementsAre(RESTART_DNSMASQ, RESTART_PORTAL, RESTART_ADMIN));
  }
}

TEST_F(LanApply, ForceReRendersAnUnchangedLan) {
  port("eth1");
  deploy("interface=eth1\n");
  LogCapture log;
  EXPECT_TRUE(lan(reconcile(true)).changed);
  // Neither a move nor a drift supplies a reason here, so wan_why is empty and the expected line
  // has two blanks after the colon.
  EXPECT_EQ(loud_lines(log).front(),
            "WARNING lan-apply:  — re-rendering nftables + dnsmasq (primary LAN unchanged on eth1)");
  EXPECT_THAT(fake_calls("systemctl"), ElementsAre(RESTART_DNSMASQ, RESTART_PORTAL, RESTART_ADMIN));
  EXPECT_TRUE(fs::exists(fw_conf::MANAGED_PATH));
}

TEST_F(LanApply, MissingWanAdminRuleReRendersOnceThenSettles) {
  port("eth1");
  deploy("interface=eth1\n");
  settings_store::set_value("wan_admin_enabled", true);
  testkit::wan_address("192.168.7.9/24");
  // The deployed interface already matches, so the missing accept rule is the one thing that can
  // trigger this run. The port 80 rule keeps the set readable without counting as the WAN-admin
  // rule.
  load_rules("tcp dport 80 accept");
  LogCapture log;

  EXPECT_TRUE(lan(reconcile()).changed);
  EXPECT_THAT(log.lines(), Contains("WARNING lan-apply: WAN admin is wanted (enabled) but the ruleset has no accept "
                                    "rule — re-rendering nftables + dnsmasq (primary LAN unchanged on eth1)"));
  EXPECT_EQ(fw_rules::wan_admin_rule_present().subnet, "192.168.7.0/24");

  testkit::fake_reset();
  testkit::wan_address("192.168.7.9/24");
  EXPECT_FALSE(lan(reconcile()).changed);
  EXPECT_THAT(fake_calls("systemctl"), IsEmpty());
}

// ---- the WAN-admin drift check ----

TEST_F(LanApply, WanAdminDrift) {
  struct Case {
    const char* name;
    bool lan_port;     // eth1 present (else degraded)
    bool enabled;      // wan_admin_enabled
    const char* wan;   // WAN address nmcli reports; "" none
    const char* rule;  // live rule set body
    bool drifted;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"wanted, no rule", true, true, "192.168.1.20/24", "tcp dport 80 accept", true,
       "WAN admin is wanted (enabled) but the ruleset has no accept rule"},
      {"wanted for degraded LAN, no rule", false, false, "10.1.2.3/16", "tcp dport 80 accept", true,
       "WAN admin is wanted (degraded) but the ruleset has no accept rule"},
      {"subnet changed", true, true, "192.168.1.20/24", "ip saddr 192.168.5.0/24 tcp dport 8080 accept", true,
       "WAN subnet changed 192.168.5.0/24 -> 192.168.1.0/24"},
      {"rule in line", true, true, "192.168.1.20/24", "ip saddr 192.168.1.0/24 tcp dport 8080 accept", false, ""},
      {"rule no longer wanted", true, false, "192.168.1.20/24", "ip saddr 192.168.1.0/24 tcp dport 8080 accept", false,
       ""},
      {"public WAN keeps it closed", true, true, "203.0.113.5/24", "tcp dport 80 accept", false, ""},
      {"no WAN address", true, true, "", "tcp dport 80 accept", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::fake_reset();
    // The port is touched only when its state must change, since adding an existing link or
    // deleting a missing one fails. Over the table eth1 is added, removed for the degraded case,
    // added again and then kept.
    if (c.lan_port && !lan_settings::iface_exists("eth1")) port("eth1");
    if (!c.lan_port && lan_settings::iface_exists("eth1")) remove_port("eth1");
    settings_store::set_value("wan_admin_enabled", c.enabled);
    testkit::wan_address(c.wan);
    load_rules(c.rule);
    EXPECT_EQ(_wan_admin_drift(), std::make_pair(c.drifted, c.why));
  }
}

TEST_F(LanApply, UnreadableRuleSetIsNoDrift) {
  port("eth1");
  deploy("interface=eth1\n");
  settings_store::set_value("wan_admin_enabled", true);
  testkit::wan_address("192.168.1.20/24");
  // The program starts but exits with 1, so the rule state comes back as not known. The admin is
  // wanted, and taking the unreadable set for a missing rule would re-render and restart the
  // services on every event.
  replace_program("/usr/sbin/nft", "echo 'no rules for you' >&2; exit 1");
  EXPECT_EQ(_wan_admin_drift(), std::make_pair(false, std::string()));
  EXPECT_FALSE(lan(reconcile()).changed);
  EXPECT_THAT(fake_calls("systemctl"), IsEmpty());
}

// ---- failures ----

TEST_F(LanApply, FailedStepsNeverSkipTheLaterOnes) {
  port("eth1");
  deploy("interface=eth0.10\n");
  // nft cannot load the rule file, dnsmasq and both services fail to restart.
  replace_program("/usr/sbin/nft", "exit 1");
  // The reply is exit status 1, no output and an error text, given to any systemctl call that
  // begins with restart, so it covers dnsmasq, the portal and the admin.
  fake_reply("systemctl", {"restart"}, {1, "", "Unit failed."});
  LogCapture log;

  EXPECT_TRUE(lan(reconcile()).changed);
  // These two lines come from the rule and dnsmasq libraries, which report a failed reload without
  // throwing; reconcile's own catch blocks are not what is tested here.
  EXPECT_THAT(log.lines(), Contains(HasSubstr("nft -f reload failed")));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("dnsmasq restart after config rewrite failed")));
  EXPECT_THAT(fake_calls("systemctl"), ElementsAre(RESTART_DNSMASQ, RESTART_PORTAL, RESTART_ADMIN));
  // restart() gives a reason only for a time-out or a program that never started. A systemctl that
  // ran and exited with 1 therefore still leads to the info line.
  EXPECT_THAT(log.lines(), Contains("INFO lan-apply: portal restarted (rebuilds nft auth + tc after the flush)"));
  EXPECT_THAT(log.lines(), Contains("INFO lan-apply: admin restarted (re-picks its bind address)"));
  // The dnsmasq file was still written.
  EXPECT_EQ(deployed_primary_iface(), "eth1");
}

TEST_F(LanApply, RestartsThatCannotStartAreLoggedAndTheRunGoesOn) {
  port("eth1");
  deploy("interface=eth0.10\n");
  // No systemctl to be found at all (a non-executable stand-in would let
  // the search go on to the host's real one).
  const std::string empty = testkit::scratch_dir() + "/empty-path";
  fs::create_directories(empty);
  setenv("PATH", empty.c_str(), 1);
  LogCapture log;

  EXPECT_TRUE(lan(reconcile()).changed);
  const auto lines = loud_lines(log);
  // One line for the move, one for the portal, one for the admin. The failed dnsmasq restart is
  // logged by its writer without the lan-apply prefix and is not counted.
  ASSERT_EQ(lines.size(), 3u);
  // The text in the brackets is the error from command::run. Its wording is not pinned down, so
  // the test checks the fixed ends and that the program is named.
  EXPECT_THAT(lines[1], ::testing::StartsWith("ERROR lan-apply: portal restart failed ("));
  EXPECT_THAT(lines[1], ::testing::EndsWith(") — customers may be deauthorized until it comes back"));
  EXPECT_THAT(lines[2], ::testing::StartsWith("ERROR lan-apply: admin restart failed ("));
  EXPECT_THAT(lines[2], ::testing::EndsWith(") — it may still be bound to the old address"));
  EXPECT_THAT(lines[1], HasSubstr("systemctl"));
  EXPECT_EQ(deployed_primary_iface(), "eth1");
}

TEST_F(LanApply, FailingLanBringUpEndsTheRunWithTheError) {
  deploy("interface=eth1\n");
  // nmcli can no longer be started at all: ensure_primary_lan raises.
  const std::string nmcli = ifmgr::NMCLI();
  // Without any execute bit the exec fails even for root. A script that merely exited with an
  // error would count as a program that ran, which is a different path.
  replace_program(nmcli, "exit 0", 0644);
  LogCapture log;

  const Result r = reconcile();
  ASSERT_TRUE(std::holds_alternative<ErrorResult>(r));
  const auto& error = std::get<ErrorResult>(r);
  EXPECT_FALSE(error.changed);
  EXPECT_FALSE(error.error.empty());
  // The log line and the returned error are both taken from the same exception text, so they must
  // agree word for word.
  EXPECT_THAT(loud_lines(log), ElementsAre("ERROR lan-apply: ensure_primary_lan failed: " + error.error));
  EXPECT_THAT(fake_calls("systemctl"), IsEmpty());
  // The run ends before the deployed interface is even read, so the managed file keeps what deploy
  // wrote and no service is restarted.
  EXPECT_EQ(deployed_primary_iface(), "eth1");
}

}  // namespace
}  // namespace quillet::lan_apply
