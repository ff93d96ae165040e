// The quillet_pppoe program itself, with the real pppoe-server on a veth
// and a subscriber's PPPoE discovery from a namespace of its own.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "fake_commands.h"
#include "netns.h"
#include "platform/command.h"
#include "platform/read_file.h"
#include "pppoe/test_support.h"
#include "pppoe_server_conf/test_settings.h"
#include "pppoe_users/pppoe_users.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_pppoe {
namespace {

namespace fs = std::filesystem;
namespace conf = pppoe_server_conf;
namespace users = pppoe_users;
using conf::put_setting;

// The pid that "pppoe-server daemon pid=N" names in the program's output.
int server_pid(const testkit::RunningProgram& daemon) {
  // Gives 0 while the line has not been logged, so callers wait for it first. stoi stops at the
  // first character that is not a digit, so output after the pid does no harm.
  const std::string key = "pppoe-server daemon pid=";
  const std::string out = daemon.output();
  const auto at = out.find(key);
  return at == std::string::npos ? 0 : std::stoi(out.substr(at + key.size()));
}

// The exit status of a wait status, or 128 + the signal that ended it.
int exit_status(int wait_status) {
  // A daemon ended by SIGKILL (9) gives 137, which cannot be mistaken for an exit status of 0 or
  // 1.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// The log lines of the output without their time stamps
// ("YYYY-MM-DD HH:MM:SS,mmm "); other lines are left out.
std::vector<std::string> messages(const std::string& output) {
  // The stamp is 10 characters of date, a space, 12 of time with milliseconds and a space: 24 in
  // all, the length that substr cuts below. A change to the log's stamp must change both.
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, stamp)) lines.push_back(line.substr(24));
  return lines;
}

TEST(PppoeProgram, DisabledItIdlesUntilStopped) {
  state_db::init_db();
  testkit::RunningProgram daemon(testkit::build_path(QUILLET_PPPOE_PROGRAM));
  ASSERT_TRUE(daemon.wait_for("idling"));
  daemon.signal(SIGHUP);
  // The pause gives the hangup time to act. Had it killed the daemon, the status below would be
  // 129 (128 plus SIGHUP's 1) instead of 0.
  std::this_thread::sleep_for(300ms);
  // Still there after the hangup: the stop ends it with status 0.
  EXPECT_EQ(exit_status(daemon.stop()), 0);
  EXPECT_EQ(messages(daemon.output()),
            (std::vector<std::string>{
                "INFO quillet-pppoe starting",
                "WARNING PPPoE disabled (pppoe_enabled=false) \u2014 idling; enable it on the admin PPPoE page"}));
  EXPECT_FALSE(fs::exists(conf::SESSION_DIR));
  EXPECT_FALSE(fs::exists(conf::OPTIONS_PATH));
  EXPECT_TRUE(testkit::fake_calls("nmcli").empty());
}

TEST(PppoeProgram, SigintStopsTheIdleDaemonToo) {
  testkit::RunningProgram daemon(testkit::build_path(QUILLET_PPPOE_PROGRAM));
  ASSERT_TRUE(daemon.wait_for("idling"));
  daemon.signal(SIGINT);
  EXPECT_EQ(exit_status(daemon.wait()), 0);
}

// An enabled service with a subscriber at the far end of its interface: eth0.100 stays with the
// box, its veth peer sub0 lives in the namespace sub, and discovery frames cross between them.
class EnabledProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    state_db::init_db();
    put_setting("pppoe_enabled", "1");
    fs::create_directories("/etc/ppp");
    testkit::make_peer_netns("sub");
    testkit::add_veth("eth0.100", "sub0", "sub");
    testkit::run_in_netns("sub", {"/usr/sbin/ip", "link", "set", "sub0", "up"});
  }
  // The access concentrator's name as a discovery from the subscriber's
  // side reports it, asking for the service named (empty: any).
  static std::string discovered_ac(const std::string& service = "") {
    // -A only asks who answers and opens no session; -I picks the subscriber's interface and -t 1
    // starts with a one-second wait for replies.
    command::Argv argv{"/usr/sbin/ip", "netns", "exec", "sub", "/usr/sbin/pppoe", "-A", "-I", "sub0", "-t", "1"};
    if (!service.empty()) argv.insert(argv.end(), {"-S", service});
    const auto r = command::run(argv, 15s);
    const std::string key = "Access-Concentrator: ";
    const auto at = r.out.find(key);
    // Without an answer the whole output is returned, so a caller can look for pppoe's own timeout
    // message in it.
    return at == std::string::npos ? r.out + r.err : r.out.substr(at + key.size(), r.out.find('\n', at) - at - key.size());
  }
};

TEST_F(EnabledProgram, RunsTheRealServerReloadsOnHangupAndStopsIt) {
  users::create_account("alice", "alice-pw", 2048, 512);
  const auto bob = users::create_account("bob", "bob-pw").id;
  // A line not written by the service, in place before the start; it must survive both the first
  // write of the file and the reload.
  std::ofstream(users::SECRETS_PATH) << "\"wan-isp\"\t*\t\"hand\"\t*\n";

  testkit::RunningProgram daemon(testkit::build_path(QUILLET_PPPOE_PROGRAM));
  ASSERT_TRUE(daemon.wait_for("pppoe-server daemon pid=")) << daemon.output();
  const int server = server_pid(daemon);
  // The exe link shows which binary the pid runs, so the logged pid is that of the live server and
  // not of a parent that has exited.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(server) + "/exe"), "/usr/sbin/pppoe-server");
  // The box's host name, offering the unnamed service only (no -C, no -S).
  EXPECT_EQ(discovered_ac(), "quillet-test");
  EXPECT_NE(discovered_ac("internet").find("Timeout waiting for PADO packets"), std::string::npos);

  EXPECT_EQ(read_file(conf::OPTIONS_PATH), conf::render_options());
  const std::string secrets = read_file(users::SECRETS_PATH);
  // rfind with position 0 matches only at the start: the hand-written line must come first,
  // followed by a blank line, with the accounts after it.
  EXPECT_EQ(secrets.rfind("\"wan-isp\"\t*\t\"hand\"\t*\n\n", 0), 0u) << secrets;
  EXPECT_NE(secrets.find("\"bob\"\t*\t\"bob-pw\"\t*\n"), std::string::npos);
  const auto nmcli = testkit::fake_calls("nmcli");
  ASSERT_FALSE(nmcli.empty());
  EXPECT_EQ(nmcli.back(), (std::vector<std::string>{"connection", "up", "quillet-pppoe-vlan"}));

  // The admin suspends bob and signals the service.
  StandInPppd bob_pppd, alice_pppd;
  // Both records must be there before the hangup, as the reload reaps from them; alice is the
  // control who must be spared.
  record_session("ppp0", "bob", bob_pppd.pid());
  record_session("ppp1", "alice", alice_pppd.pid());
  users::set_status(bob, "suspended");
  daemon.signal(SIGHUP);
  // This waits for the signal, and the log below shows the secrets rewritten before the reaping,
  // so the file can be read next without polling.
  EXPECT_EQ(bob_pppd.ended_by(), SIGTERM);
  EXPECT_TRUE(running(alice_pppd.pid()));
  EXPECT_EQ(read_file(users::SECRETS_PATH).find("bob-pw"), std::string::npos);
  EXPECT_EQ(read_file(users::SECRETS_PATH).rfind("\"wan-isp\"\t*\t\"hand\"\t*\n\n", 0), 0u);

  EXPECT_EQ(exit_status(daemon.stop()), 0);
  EXPECT_TRUE(wait_until([&] { return !running(server); }));
  const auto lines = messages(daemon.output());
  // The order matters: with the new secrets in place before bob's session ends, a reconnect no
  // longer finds his password.
  const std::vector<std::string> expected_tail = {
      "INFO reload: chap-secrets rewritten",
      "INFO reaping PPPoE session ppp0 (user=bob no longer authorized) pid=" + std::to_string(bob_pppd.pid()),
      "INFO stopping pppoe-server daemon pid=" + std::to_string(server), "INFO quillet-pppoe stopped (rc=0)"};
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), expected_tail);
  EXPECT_EQ(lines.front(), "INFO quillet-pppoe starting");
  EXPECT_NE(daemon.output().find("INFO launching: /usr/sbin/pppoe-server -I eth0.100 -L 10.0.100.1 -R 10.0.100.10 "
                                 "-N 30 -m 1440 -O /etc/ppp/quillet-pppoe-options -X "
                                 "/run/quillet-pppoe/pppoe-server.pid\n"),
            std::string::npos);
  // No password ever reaches the log.
  for (const char* secret : {"alice-pw", "bob-pw", "hand"})
    EXPECT_EQ(daemon.output().find(secret), std::string::npos) << secret;
}

TEST_F(EnabledProgram, ExitsOneWhenTheServerDies) {
  testkit::RunningProgram daemon(testkit::build_path(QUILLET_PPPOE_PROGRAM));
  ASSERT_TRUE(daemon.wait_for("pppoe-server daemon pid=")) << daemon.output();
  const int server = server_pid(daemon);
  ::kill(server, SIGKILL);
  // Nothing asks the daemon to stop: it has to notice the missing server by itself, and status 1
  // marks the end as a failure.
  EXPECT_EQ(exit_status(daemon.wait()), 1);
  const auto lines = messages(daemon.output());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "ERROR pppoe-server daemon (pid " + std::to_string(server) + ") gone \u2014 exiting for restart");
  EXPECT_EQ(lines.back(), "INFO quillet-pppoe stopped (rc=1)");
}

TEST_F(EnabledProgram, AFailedLaunchExitsOne) {
  const std::string bin = testkit::scratch_dir() + "/bin";
  fs::create_directories(bin);
  // The double takes the server's name in a directory put first in PATH, so the daemon launches it
  // in place of the real program.
  fs::create_symlink(testkit::build_path(FAKE_PPPOE_SERVER), bin + "/pppoe-server");
  ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
  ::setenv("QUILLET_FAKE_PPPOE", "stderr-x", 1);
  testkit::RunningProgram daemon(testkit::build_path(QUILLET_PPPOE_PROGRAM));
  EXPECT_EQ(exit_status(daemon.wait()), 1);
  const auto lines = messages(daemon.output());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("INFO launching: " + bin + "/pppoe-server -I eth0.100 ", 0), 0u)
      << lines[lines.size() - 2];
  // The double's x on standard error and its status 3 both reach the message. This is the last
  // line: a failed launch logs no "stopped" line.
  EXPECT_EQ(lines.back(), "ERROR pppoe-server launch failed rc=3: x");
}

TEST(PppoeProgramStart, UnknownLogLevelEndsItBeforeAnyLine) {
  ::setenv("QUILLET_LOG_LEVEL", "chatty", 1);
  testkit::RunningProgram daemon(testkit::build_path(QUILLET_PPPOE_PROGRAM));
  EXPECT_EQ(exit_status(daemon.wait()), 1);
  // The rejected level is reported in a line without a stamp, which messages() drops but the raw
  // output still holds, in upper case.
  EXPECT_EQ(messages(daemon.output()), std::vector<std::string>{});
  EXPECT_NE(daemon.output().find("CHATTY"), std::string::npos) << daemon.output();
}

TEST(PppoeProgramStart, TheOtherServicesLevelNamesAreAcceptedInAnyCase) {
  // (name, whether the INFO start line shows); the idling line is a warning.
  const std::pair<const char*, bool> cases[] = {{"warning", false}, {"WARN", false}, {"NOTSET", true}, {"Debug", true}};
  // Idling is logged as a warning, so wait_for works at each of these levels; warning and WARN
  // hide the INFO start line, while NOTSET and Debug let it through.
  for (const auto& [level, info_shown] : cases) {
    ::setenv("QUILLET_LOG_LEVEL", level, 1);
    testkit::RunningProgram daemon(testkit::build_path(QUILLET_PPPOE_PROGRAM));
    ASSERT_TRUE(daemon.wait_for("idling")) << level << daemon.output();
    EXPECT_EQ(exit_status(daemon.stop()), 0) << level;
    EXPECT_EQ(daemon.output().find("quillet-pppoe starting") != std::string::npos, info_shown) << level;
  }
}

TEST(PppoeProgramStart, SessionDirectoryFailureEndsItWithoutALaunch) {
  state_db::init_db();
  put_setting("pppoe_enabled", "true");
  // A plain file at the directory's path makes its creation fail, whatever rights the daemon has.
  std::ofstream(conf::SESSION_DIR) << "a file in the way";
  testkit::RunningProgram daemon(testkit::build_path(QUILLET_PPPOE_PROGRAM));
  EXPECT_EQ(exit_status(daemon.wait()), 1);
  EXPECT_EQ(daemon.output().find("launching"), std::string::npos) << daemon.output();
  // The error is told outside the log.
  EXPECT_EQ(messages(daemon.output()), std::vector<std::string>{"INFO quillet-pppoe starting"});
  EXPECT_NE(daemon.output().find(conf::SESSION_DIR), std::string::npos) << daemon.output();
}

}  // namespace
}  // namespace quillet::quillet_pppoe
