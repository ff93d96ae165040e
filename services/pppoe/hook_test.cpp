// The pppd session hook through its ip-up and ip-down scripts, with the
// environment pppd gives them, on a link named like a PPP interface.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "netns.h"
#include "platform/command.h"
#include "platform/read_file.h"
#include "pppoe/daemon.h"
#include "pppoe/test_support.h"
#include "pppoe_users/pppoe_users.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_pppoe {
namespace {

namespace fs = std::filesystem;
namespace conf = pppoe_server_conf;
namespace users = pppoe_users;

const std::string SESSION_FILE = conf::SESSION_DIR + "/ppp0";

class SessionHook : public ::testing::Test {
 protected:
  void SetUp() override {
    state_db::init_db();
    // No PPP in this kernel: a veth stands in for the session's interface.
    testkit::add_veth("ppp0", "ppp0-peer");
  }

  // One script run as pppd makes it: a cleared environment of pppd's own
  // variables and its six arguments.
  static command::Result run_script(const std::string& script, const std::string& peer, int pppd_pid,
                                    const std::string& ifname = "ppp0") {
    // env -i drops the test's own environment, so the script starts with just the variables listed
    // here. The hook reads IFNAME first and falls back to the first argument when it is empty.
    return command::run({"/usr/bin/env",
                         "-i",
                         "QUILLET_PPPOE_HOOK=" + testkit::build_path(QUILLET_PPPOE_HOOK_PROGRAM),
                         "IFNAME=" + ifname,
                         "PEERNAME=" + peer,
                         "PPPD_PID=" + std::to_string(pppd_pid),
                         "IPLOCAL=10.0.100.1",
                         "IPREMOTE=10.0.100.10",
                         "DEVICE=/dev/pts/3",
                         "SPEED=0",
                         "ORIG_UID=0",
                         "PPPLOGNAME=root",
                         "MACREMOTE=02:00:00:00:00:01",
                         "/bin/sh",
                         testkit::source_path(script),
                         ifname,
                         "/dev/pts/3",
                         "0",
                         "10.0.100.1",
                         "10.0.100.10",
                         ""},
                        10s);
  }
  static std::string tc(const std::string& what) {
    return command::run({"/usr/sbin/tc", what, "show", "dev", "ppp0"}, 5s).out;
  }
};

// The down undoes the record and the shaping but leaves the process alone, as the last check
// shows: ending a pppd is the reaper's work.
TEST_F(SessionHook, UpRecordsAndShapesDownUndoesBoth) {
  users::create_account("alice", "pw", 2048, 512);
  StandInPppd pppd;

  const auto up = run_script(QUILLET_PPPOE_IP_UP, "alice", pppd.pid());
  ASSERT_TRUE(up.ok()) << up.out << up.err;
  EXPECT_EQ(read_file(SESSION_FILE), "alice " + std::to_string(pppd.pid()) + "\n");
  // Reading the record back through read_sessions shows that the hook's writer and the service's
  // reader agree on the format.
  EXPECT_EQ(conf::read_sessions(), (std::vector<conf::PppoeSession>{{"ppp0", "alice", pppd.pid()}}));
  EXPECT_NE(tc("qdisc").find("qdisc htb 1: root"), std::string::npos) << tc("qdisc");
  // 2048 is the account's down_kbps, which the hook hands to shape_ppp_iface; on ppp0 it shows as
  // the rate of an htb class.
  EXPECT_NE(tc("class").find("rate 2048Kbit ceil 2048Kbit"), std::string::npos) << tc("class");

  const auto down = run_script(QUILLET_PPPOE_IP_DOWN, "alice", pppd.pid());
  ASSERT_TRUE(down.ok()) << down.out << down.err;
  EXPECT_FALSE(fs::exists(SESSION_FILE));
  EXPECT_EQ(tc("qdisc").find("htb"), std::string::npos) << tc("qdisc");
  EXPECT_TRUE(running(pppd.pid()));
}

TEST_F(SessionHook, TheServiceEndsARecordedSessionOnceTheAccountIsSuspended) {
  const auto id = users::create_account("alice", "pw").id;
  StandInPppd pppd;
  ASSERT_TRUE(run_script(QUILLET_PPPOE_IP_UP, "alice", pppd.pid()).ok());
  // The first pass must spare an active account; otherwise the SIGTERM below would not prove that
  // the suspension caused it.
  _reap();
  EXPECT_TRUE(running(pppd.pid()));
  users::set_status(id, "suspended");
  _reap();
  EXPECT_EQ(pppd.ended_by(), SIGTERM);
}

// walk-in passes validate_username unchanged, so it is recorded by name; get_account then finds
// nothing and the hook returns 0 before it shapes.
TEST_F(SessionHook, PeersWithoutAnAccountAreRecordedUnshaped) {
  StandInPppd pppd;
  const auto up = run_script(QUILLET_PPPOE_IP_UP, "walk-in", pppd.pid());
  ASSERT_TRUE(up.ok()) << up.err;
  EXPECT_EQ(read_file(SESSION_FILE), "walk-in " + std::to_string(pppd.pid()) + "\n");
  EXPECT_EQ(tc("qdisc").find("htb"), std::string::npos);

  // A name that cannot be one word of the file is recorded as no account's.
  ASSERT_TRUE(run_script(QUILLET_PPPOE_IP_UP, "two words", pppd.pid()).ok());
  // A space separates the record's two fields, so a name of two words would shift the pid.
  // recordable_user gives ? instead, and this second up replaces the walk-in record.
  EXPECT_EQ(read_file(SESSION_FILE), "? " + std::to_string(pppd.pid()) + "\n");
}

// An old session's ip-down can come after a new pppd has taken ppp0. session_down compares pids:
// second is recorded, first asks, so the record stays and the hook still exits 0.
TEST_F(SessionHook, DownLeavesARecordOfAnotherPppd) {
  StandInPppd first, second;
  ASSERT_TRUE(run_script(QUILLET_PPPOE_IP_UP, "alice", second.pid()).ok());
  ASSERT_TRUE(run_script(QUILLET_PPPOE_IP_DOWN, "alice", first.pid()).ok());
  EXPECT_EQ(read_file(SESSION_FILE), "alice " + std::to_string(second.pid()) + "\n");
}

TEST_F(SessionHook, RefusesWhatCannotNameASession) {
  StandInPppd pppd;
  // eth0 lacks the ppp prefix, the slash in ppp0/../x fails the character check, and pids 1 and 0
  // are not above 1, so run returns 2 for each.
  for (const auto& [ifname, pid] : std::vector<std::pair<std::string, int>>{
           {"eth0", pppd.pid()}, {"ppp0/../x", pppd.pid()}, {"ppp0", 1}, {"ppp0", 0}}) {
    const auto r = run_script(QUILLET_PPPOE_IP_UP, "alice", pid, ifname);
    EXPECT_EQ(r.exit_code, 2) << ifname << " " << pid;
  }
  // The checks come before create_directories, so a refused call leaves not even the directory.
  EXPECT_FALSE(fs::exists(conf::SESSION_DIR));
}

}  // namespace
}  // namespace quillet::quillet_pppoe
