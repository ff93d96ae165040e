#pragma once

// Stand-ins for the processes around the PPPoE service: a pppd per session
// (a sleep that goes by the name pppd) and pppoe-server's double.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "pppoe_server_conf/pppoe_server_conf.h"
#include "running_program.h"
#include "sandbox.h"

namespace quillet::quillet_pppoe {

using namespace std::chrono_literals;

using testkit::wait_until;

// A session's pppd: our child, named pppd, running until a signal ends it.
class StandInPppd {
 public:
  StandInPppd() {
    const std::string link = testkit::scratch_dir() + "/pppd";
    std::error_code ec;
    std::filesystem::create_symlink("/bin/sleep", link, ec);
    char* argv[] = {const_cast<char*>(link.c_str()), const_cast<char*>("600"), nullptr};
    posix_spawn(&pid_, link.c_str(), nullptr, nullptr, argv, nullptr);
    // posix_spawn returns once the exec has begun, but the kernel names the
    // process a little later; the reaper goes by that name.
    wait_until(
        [&] {
          std::string comm;
          std::ifstream("/proc/" + std::to_string(pid_) + "/comm") >> comm;
          return comm == "pppd";
        },
        5s);
  }
  ~StandInPppd() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StandInPppd(const StandInPppd&) = delete;
  StandInPppd& operator=(const StandInPppd&) = delete;

  int pid() const { return pid_; }
  // The signal that ended it within the limit, else 0.
  int ended_by(std::chrono::milliseconds limit = 5s) {
    int status = 0;
    const bool gone = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!gone) return 0;
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The session file the pppd hook would write.
inline void record_session(const std::string& iface, const std::string& user, int pid) {
  std::filesystem::create_directories(pppoe_server_conf::SESSION_DIR);
  std::ofstream(pppoe_server_conf::SESSION_DIR + "/" + iface) << user << ' ' << pid << '\n';
}

// Whether a process exists and is not a zombie.
inline bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, comm, state;
  if (!(stat >> skip >> comm >> state)) return false;
  return state != "Z";
}

}  // namespace quillet::quillet_pppoe
