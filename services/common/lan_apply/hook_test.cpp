// The dispatcher hook, run as NetworkManager runs it, with a stand-in for
// the reconciliation program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/command.h"
#include "platform/read_file.h"
#include "sandbox.h"
#include "tree_paths.h"

namespace quillet::lan_apply {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Hook : public ::testing::Test {
 protected:
  std::string dir = testkit::scratch_dir() + "/hook";
  std::string started = dir + "/started";
  std::string release = dir + "/release";
  std::string finished = dir + "/finished";
  std::string logfile = dir + "/log/lan-reconcile.log";

  void SetUp() override {
    fs::create_directories(dir);
    // Records its arguments and session, says something on both streams,
    // then waits to be released: the hook must not wait for it.
    const std::string program = dir + "/reconcile";
    std::ofstream(program) << "#!/bin/sh\n"
                           << "echo \"args=$# $*\" > " << started << ".tmp\n"
                           << "ps -o sid= -p $$ | tr -d ' ' >> " << started << ".tmp\n"
                           << "mv " << started << ".tmp " << started << "\n"
                           << "echo out-line; echo err-line >&2\n"
                           << "for i in $(seq 100); do [ -e " << release << " ] && break; sleep 0.1; done\n"
                           << "touch " << finished << "\n";
    chmod(program.c_str(), 0755);
  }

  command::Result run_hook(const std::string& iface, const std::string& action) {
    return command::run({"env", "QUILLET_LAN_RECONCILE=" + dir + "/reconcile", "QUILLET_LAN_RECONCILE_LOG=" + logfile,
                         "/bin/sh", testkit::source_path(QUILLET_LAN_HOOK), iface, action},
                        10s);
  }
  static bool wait_for(const std::string& path) {
    for (int i = 0; i < 100 && !fs::exists(path); ++i) std::this_thread::sleep_for(50ms);
    return fs::exists(path);
  }
};

TEST_F(Hook, UpAndDownStartTheProgramDetached) {
  for (const char* action : {"up", "down"}) {
    SCOPED_TRACE(action);
    fs::remove(started);
    fs::remove(release);
    fs::remove(finished);
    const auto r = run_hook("eth1", action);
    ASSERT_TRUE(r.ok()) << r.err;
    // The hook has returned while the program still waits.
    ASSERT_TRUE(wait_for(started));
    EXPECT_FALSE(fs::exists(finished));
    const std::string record = read_file(started);
    EXPECT_EQ(record.substr(0, record.find('\n')), "args=0 ");
    // A session of its own, not the hook's.
    const std::string sid = record.substr(record.find('\n') + 1);
    EXPECT_NE(std::stoi(sid), getsid(0));
    std::ofstream(release).close();
    ASSERT_TRUE(wait_for(finished));
  }
  std::this_thread::sleep_for(200ms);
  const std::string log = read_file(logfile);
  EXPECT_NE(log.find("out-line"), std::string::npos);
  EXPECT_NE(log.find("err-line"), std::string::npos);
}

TEST_F(Hook, OtherEventsStartNothing) {
  std::ofstream(release).close();
  for (const char* action :
       {"pre-up", "pre-down", "dhcp4-change", "connectivity-change", "hostname", "vpn-up", "", "UP", "up "}) {
    SCOPED_TRACE(action);
    const auto r = run_hook("eth1", action);
    EXPECT_TRUE(r.ok()) << r.err;
  }
  // A started program would have written its record by now: the same wait
  // that the positive test relies on.
  EXPECT_FALSE(wait_for(started));
  EXPECT_FALSE(fs::exists(logfile));
}

}  // namespace
}  // namespace quillet::lan_apply
