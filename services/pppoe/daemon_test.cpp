// The daemon's launch, supervision, reload and reap, in process, with
// stand-ins for pppd and pppoe-server.
#include "pppoe/daemon.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>

#include "log_capture.h"
#include "platform/clock.h"
#include "platform/read_file.h"
#include "pppoe/test_support.h"
#include "pppoe_users/pppoe_users.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_pppoe {
namespace {

namespace fs = std::filesystem;
namespace conf = pppoe_server_conf;
namespace users = pppoe_users;
using Lines = std::vector<std::string>;

// Lets a test compare log lines as a set where the order in which sessions are read is not part of
// what it checks.
Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The server's command line with the double in pppoe-server's place. The
// options path (which the double ignores) keeps the line apart from those
// of tests running beside this one, which share the process table.
std::vector<std::string> fake_argv(const std::string& mode) {
  ::setenv("QUILLET_FAKE_PPPOE", mode.c_str(), 1);
  // Our pid in the options path makes the command line unique. _launch ends every process whose
  // command line equals argv, so without it one test could end the server of another.
  auto argv = conf::server_argv(conf::SESSION_DIR + "/options." + std::to_string(::getpid()));
  argv[0] = testkit::build_path(FAKE_PPPOE_SERVER);
  return argv;
}

// Each test starts from an initialised state database, which _reap needs to ask for the authorized
// accounts.
class Reap : public ::testing::Test {
 protected:
  void SetUp() override { state_db::init_db(); }
};

// One session for each way to lose access: bob is suspended (and has two sessions, which must both
// end), carol's time is already past, erin is deleted, and "dave" differs in letter case from the
// account "Dave". Only alice matches an account that may connect.
TEST_F(Reap, EndsTheSessionsOfEveryUserNoLongerAllowed) {
  users::create_account("alice", "pw");
  users::create_account("Dave", "pw");
  const auto bob = users::create_account("bob", "pw").id;
  users::create_account("carol", "pw", 0, 0, clock::now() - 1);
  const auto erin = users::create_account("erin", "pw").id;
  users::set_status(bob, "suspended");
  users::delete_account(erin);

  StandInPppd alice, bob1, bob2, carol, dave, erin_s;
  record_session("ppp0", "alice", alice.pid());
  record_session("ppp1", "bob", bob1.pid());
  record_session("ppp2", "bob", bob2.pid());
  record_session("ppp3", "carol", carol.pid());
  record_session("ppp4", "dave", dave.pid());
  record_session("ppp5", "erin", erin_s.pid());
  testkit::LogCapture log;
  _reap();

  const auto line = [](const std::string& iface, const std::string& user, int pid) {
    return "INFO reaping PPPoE session " + iface + " (user=" + user + " no longer authorized) pid=" +
           std::to_string(pid);
  };
  // The comparison is exact, so a line too many, such as one for alice or a "not pppd" warning,
  // fails the test as well.
  EXPECT_EQ(sorted(log.lines()), (Lines{line("ppp1", "bob", bob1.pid()), line("ppp2", "bob", bob2.pid()),
                                        line("ppp3", "carol", carol.pid()), line("ppp4", "dave", dave.pid()),
                                        line("ppp5", "erin", erin_s.pid())}));
  for (StandInPppd* ended : {&bob1, &bob2, &carol, &dave, &erin_s}) EXPECT_EQ(ended->ended_by(), SIGTERM);
  EXPECT_TRUE(running(alice.pid()));
  // Nothing removed: the hook's ip-down does that.
  EXPECT_TRUE(fs::exists(conf::SESSION_DIR + "/ppp1"));
}

// Covers both quiet cases: no session files at all, and a file whose process has ended. In the
// second the reaping line is still logged, because _reap writes it before it checks _alive, but no
// warning may follow.
TEST_F(Reap, QuietWithoutSessionsAndWhenThePppdIsGone) {
  testkit::LogCapture log;
  _reap();
  EXPECT_EQ(log.lines(), Lines{});

  int gone_pid;
  {
    StandInPppd gone;
    gone_pid = gone.pid();
  }
  record_session("ppp0", "nobody", gone_pid);
  _reap();
  EXPECT_EQ(log.lines(), (Lines{"INFO reaping PPPoE session ppp0 (user=nobody no longer authorized) pid=" +
                                std::to_string(gone_pid)}));
}

// The session names the test's own pid, which is alive, so only the is_pppd check holds the signal
// back. Were it to fail, SIGTERM would hit the test program itself.
TEST_F(Reap, AProcessThatIsNotPppdIsNeverSignalled) {
  // A stale file whose pid now belongs to something else.
  record_session("ppp0", "ghost", ::getpid());
  testkit::LogCapture log;
  _reap();
  EXPECT_EQ(log.lines(), (Lines{"INFO reaping PPPoE session ppp0 (user=ghost no longer authorized) pid=" +
                                    std::to_string(::getpid()),
                                "WARNING reap: pid=" + std::to_string(::getpid()) +
                                    " of session ppp0 is not pppd; not signalled"}));
}

// _reap gives up before looking at sessions when authorizable_accounts throws. The SIGTERM
// expected here therefore requires that the dropped table shows up as a list without alice, not as
// an exception.
TEST_F(Reap, AnUnreadableStoreEndsEverySession) {
  users::create_account("alice", "pw");
  auto conn = db::open_db(false);
  conn->execute("DROP TABLE pppoe_users");
  conn->commit();
  StandInPppd alice;
  record_session("ppp0", "alice", alice.pid());
  _reap();
  EXPECT_EQ(alice.ended_by(), SIGTERM);
}

TEST_F(Reap, ReloadRewritesTheSecretsAndReaps) {
  users::create_account("alice", "pw");
  StandInPppd stranger;
  record_session("ppp0", "stranger", stranger.pid());
  fs::create_directories("/etc/ppp");
  testkit::LogCapture log;
  _rewrite_and_reap();
  // The expected line holds the quoted name, a star, the quoted password and another star,
  // separated by tabs.
  EXPECT_NE(read_file(users::SECRETS_PATH).find("\"alice\"\t*\t\"pw\"\t*\n"), std::string::npos);
  // The rewrite line must come first: the secrets are renewed before the sessions are reaped, so a
  // user cut off by the reap meets the new file when dialling in again.
  EXPECT_EQ(log.lines().front(), "INFO reload: chap-secrets rewritten");
  EXPECT_EQ(stranger.ended_by(), SIGTERM);
}

// A directory at the file's path makes the write fail whatever rights the test runs with. The reap
// must happen all the same.
TEST_F(Reap, AFailedRewriteStillReaps) {
  fs::remove_all("/etc/ppp");
  fs::create_directories(users::SECRETS_PATH);  // a directory where the file should be
  StandInPppd stranger;
  record_session("ppp0", "stranger", stranger.pid());
  testkit::LogCapture log;
  _rewrite_and_reap();
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 3u);
  // Index 1, because _rewrite_and_reap logs nothing itself before this warning: the line ahead of
  // it comes from the write_secrets call. The third line at least is the reaping of the stranger.
  EXPECT_EQ(lines[1].rfind("WARNING reload: chap-secrets rewrite failed: ", 0), 0u) << lines[1];
  EXPECT_EQ(stranger.ended_by(), SIGTERM);
}

class Launch : public ::testing::Test {
 protected:
  // These tests call _launch without _prepare, so the directories and the database have to be set
  // up here.
  void SetUp() override {
    fs::create_directories(conf::SESSION_DIR);
    state_db::init_db();
  }
};

TEST_F(Launch, ConfirmsTheServerThatWroteItsPidfile) {
  const auto argv = fake_argv("serve");
  const auto pid = _launch(argv);
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(running(*pid));
  EXPECT_EQ(read_file(conf::PIDFILE), std::to_string(*pid) + "\n");
  ::kill(*pid, SIGTERM);
}

// The file is filled with a live pid beforehand. That pid would be turned down anyway for its
// command line, so the proof of the removal is that no file exists afterwards. The "silent" double
// writes none, and the call takes the full 20 x 250 ms = 5 s of polling.
TEST_F(Launch, StalePidfileIsRemovedFirst) {
  std::ofstream(conf::PIDFILE) << ::getpid() << "\n";
  testkit::LogCapture log;
  EXPECT_EQ(_launch(fake_argv("silent")), std::nullopt);
  EXPECT_FALSE(fs::exists(conf::PIDFILE));
}

// The first double writes to stderr and exits with 3. The second leaves stderr empty and exits
// with 1, so _launch must fall back to what was written to stdout. Exactly one line each means
// that no leftover server was found to end.
TEST_F(Launch, FailedCommandsAreReportedWithTheirOutput) {
  struct Case {
    std::string mode;
    std::string line;
  };
  for (const Case& c : {Case{"stderr-x", "ERROR pppoe-server launch failed rc=3: x"},
                        Case{"stdout-busy", "ERROR pppoe-server launch failed rc=1: busy"}}) {
    testkit::LogCapture log;
    EXPECT_EQ(_launch(fake_argv(c.mode)), std::nullopt);
    EXPECT_EQ(log.lines(), Lines{c.line}) << c.mode;
  }
}

TEST_F(Launch, CommandsThatCannotRunOrHang) {
  testkit::LogCapture log;
  EXPECT_EQ(_launch({"/nonexistent/pppoe-server"}), std::nullopt);
  // The 300 ms limit is far below the 5 s sleep, so this takes the timeout path. No "ending" line
  // is expected after it, so the timed-out process must already be gone when _launch searches
  // /proc.
  EXPECT_EQ(_launch({"/bin/sleep", "5"}, 300ms), std::nullopt);
  EXPECT_EQ(log.lines(), (Lines{"ERROR failed to launch pppoe-server: /nonexistent/pppoe-server: No such file or "
                                "directory",
                                "ERROR failed to launch pppoe-server: /bin/sleep timed out after 300 ms"}));
}

// Each mode leaves a running server without a usable pidfile: none written, a number of 1 or less,
// or no number at all. _launch polls for its full 5 s in each case, so the five modes take about
// 25 s.
TEST_F(Launch, AnUnconfirmedServerIsEndedNotOrphaned) {
  for (const std::string mode : {"silent", "pid:0", "pid:-3", "pid:abc", "pid:1"}) {
    const auto argv = fake_argv(mode);
    testkit::LogCapture log;
    EXPECT_EQ(_launch(argv), std::nullopt) << mode;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << mode << log.text();
    EXPECT_EQ(lines[0], "ERROR pppoe-server pidfile /run/quillet-pppoe/pppoe-server.pid missing/dead after launch");
    EXPECT_EQ(lines[1].rfind("WARNING ending pppoe-server pid=", 0), 0u) << lines[1];
    // _launch returned no pid, so the log line is the only place to learn which process was ended.
    // stoi stops at the space after the number.
    const int orphan = std::stoi(lines[1].substr(std::string("WARNING ending pppoe-server pid=").size()));
    EXPECT_TRUE(wait_until([&] { return !running(orphan); })) << mode;
  }
}

// Unlike the numbers in the test above, this pid is above 1 and alive, so it reaches the command
// line comparison and is refused there.
TEST_F(Launch, APidfileNamingAnotherProcessIsNotTheServer) {
  // The pidfile names a live process that is not the server launched.
  const auto argv = fake_argv("pid:" + std::to_string(::getpid()));
  testkit::LogCapture log;
  EXPECT_EQ(_launch(argv), std::nullopt);
  EXPECT_TRUE(log.contains("missing/dead after launch"));
  // The clean-up goes by command line too and not by the pidfile, so the process named there is
  // left running.
  EXPECT_TRUE(running(::getpid()));
}

// Nothing clears _term once _on_term has set it, so a supervision loop started later in the same
// process ends at its first check.
class Supervision : public Launch {
 protected:
  // A test's clock source may refer to its local variables, so it is removed before anything can
  // read the clock after the test.
  void TearDown() override { clock::set_monotonic_source({}); }
};

TEST_F(Supervision, StopSignalEndsTheServerWithStatusZero) {
  const int server = *_launch(fake_argv("serve"));
  testkit::LogCapture log;
  std::atomic<int> rc{-1};
  std::thread loop([&] { rc = _supervise(server); });
  // Gives the loop time to reach its wait, so that the stop has to wake it.
  std::this_thread::sleep_for(100ms);
  _on_term(SIGTERM);
  loop.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(log.lines(), Lines{"INFO stopping pppoe-server daemon pid=" + std::to_string(server)});
  EXPECT_TRUE(wait_until([&] { return !running(server); }));
}

// The stop is sent before _supervise is called. The loop condition finds _term already set, so no
// pass runs, yet the server must still be stopped and the status must be 0.
TEST_F(Supervision, AStopThatCameDuringStartUpEndsTheServerAtTheFirstPass) {
  const int server = *_launch(fake_argv("serve"));
  _on_term(SIGTERM);
  testkit::LogCapture log;
  EXPECT_EQ(_supervise(server), 0);
  EXPECT_EQ(log.lines(), Lines{"INFO stopping pppoe-server daemon pid=" + std::to_string(server)});
  EXPECT_TRUE(wait_until([&] { return !running(server); }));
}

// The dead server stays a zombie until its parent reaps it, and an init
// may take its time: this process stands in for one that never does.
TEST_F(Supervision, ServerDeathIsNoticedWithinAPass) {
  // The server has detached from its launcher; as subreaper this process becomes its parent. It
  // does not wait for the server until the end of the test, so the killed server stays a zombie,
  // which kill(pid, 0) still reports as existing.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const int server = *_launch(fake_argv("serve"));
  testkit::LogCapture log;
  std::atomic<int> rc{-1};
  std::thread loop([&] { rc = _supervise(server); });
  ::kill(server, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  loop.join();
  // One wait lasts at most POLL_S = 2 s; the rest is slack for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 4s);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(log.lines(),
            Lines{"ERROR pppoe-server daemon (pid " + std::to_string(server) + ") gone \u2014 exiting for restart"});
  // Getting the pid back proves that the server was still an unreaped zombie while _supervise
  // reported it gone.
  EXPECT_EQ(::waitpid(server, nullptr, 0), server);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The clock is set by hand and only the waits run in real time. With last_reap at 1000, a reap is
// due at 1060: at 1059 the difference is 59, one short. Had the reload at 1030 restarted the
// count, the reap would not come before 1090.
TEST_F(Supervision, HangupReloadsAndTheMinuteReapComesOnTime) {
  std::atomic<std::int64_t> now_s{1000};
  clock::set_monotonic_source([&] { return std::chrono::nanoseconds(std::chrono::seconds(now_s.load())); });
  fs::create_directories("/etc/ppp");
  users::create_account("alice", "pw");
  const int server = *_launch(fake_argv("serve"));
  testkit::LogCapture log;
  std::thread loop([&] { _supervise(server); });

  const auto reloads = [&] {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line == "INFO reload: chap-secrets rewritten";
    return n;
  };
  // The first reload shows the loop running (its clock read at 1000); a
  // second one half-way through the minute does not postpone the reap.
  _on_hup(SIGHUP);
  // Waiting for each reload to show up before the next hangup keeps the two apart; sent together
  // they could merge into one.
  EXPECT_TRUE(wait_until([&] { return reloads() == 1; }, 3s));
  now_s = 1030;
  _on_hup(SIGHUP);
  EXPECT_TRUE(wait_until([&] { return reloads() == 2; }, 3s));
  EXPECT_NE(read_file(users::SECRETS_PATH).find("\"alice\""), std::string::npos);

  StandInPppd stranger;
  record_session("ppp0", "stranger", stranger.pid());
  now_s = 1059;
  // ended_by gives 0 when no signal ended the process in time. 2500 ms is longer than one wait of
  // 2 s, so at least one pass has seen 1059.
  EXPECT_EQ(stranger.ended_by(2500ms), 0) << "no reap before a minute has passed";
  now_s = 1060;
  EXPECT_EQ(stranger.ended_by(3s), SIGTERM);

  _on_term(SIGTERM);
  loop.join();
}

// _reload is a flag and not a counter: both hangups set it before the loop starts, and the first
// pass takes them together with exchange(false).
TEST_F(Supervision, SeveralHangupsBeforeAPassGiveOneReload) {
  fs::create_directories("/etc/ppp");
  const int server = *_launch(fake_argv("serve"));
  testkit::LogCapture log;
  _on_hup(SIGHUP);
  _on_hup(SIGHUP);
  std::thread loop([&] { _supervise(server); });
  // The first pass reloads; the next one, a wait later, has nothing to do.
  std::this_thread::sleep_for(std::chrono::seconds(POLL_S) + 500ms);
  _on_term(SIGTERM);
  loop.join();
  std::size_t reloads = 0;
  for (const auto& line : log.lines()) reloads += line == "INFO reload: chap-secrets rewritten";
  EXPECT_EQ(reloads, 1u);
}

}  // namespace
}  // namespace quillet::quillet_pppoe
