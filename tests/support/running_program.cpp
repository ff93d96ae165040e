/*
 * Spawns a program with its output sent to a scratch file, and lets a test poll that file, signal
 * the child and reap it. pid_ is positive from the spawn until wait() reaps the child, and the
 * destructor stops a child that is still unreaped. WallShift keeps a running offset in a second
 * file; its env() goes into the program's extra_env, so that the preloaded library can find the
 * file.
 */
#include "running_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/read_file.h"
#include "sandbox.h"
#include "tree_paths.h"

extern char** environ;

namespace quillet::testkit {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds period) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(period);
  }
  // One last check after the deadline, so a limit of zero still asks done once.
  return done();
}

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& extra_env) {
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  // Only pointers are stored: extra_env must outlive the spawn, which it does as the caller's
  // argument.
  for (const auto& entry : extra_env) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  static int n = 0;
  out_path_ = scratch_dir() + "/program-" + std::to_string(++n) + ".out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open, since it copies whatever descriptor 1 is by then.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // No PATH search: program must be a path. The result is an error number, not -1 with errno.
  const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + program);
}

RunningProgram::~RunningProgram() {
  if (pid_ > 0) stop();
}

std::string RunningProgram::output() const {
  try {
    return read_file(out_path_);
  } catch (const std::exception&) {
    // An unreadable file counts as no output, so wait_for goes on polling.
    return {};
  }
}

bool RunningProgram::wait_for(const std::string& fragment) {
  return wait_until([&] { return output().find(fragment) != std::string::npos; });
}

void RunningProgram::signal(int signo) const { ::kill(pid_, signo); }

int RunningProgram::stop() {
  ::kill(pid_, SIGTERM);
  return wait();
}

int RunningProgram::wait() {
  int status = -1;
  ::waitpid(pid_, &status, 0);
  // The number may now belong to another process; -1 keeps the destructor from signalling it.
  pid_ = -1;
  // Raw waitpid status: an exit code of 3 comes back as 768, so read it with WIFEXITED and
  // WEXITSTATUS.
  return status;
}

WallShift::WallShift() {
  static int n = 0;
  path_ = scratch_dir() + "/wall-shift-" + std::to_string(++n);
  // Creates the file with offset 0 before a program can look for it.
  step(0);
}

void WallShift::step(std::int64_t seconds) {
  // Steps add up: step(60) then step(-10) writes 50.
  shift_s_ += seconds;
  std::ofstream(path_ + ".tmp") << shift_s_ << '\n';
  // Rename replaces the file in one step, so a reader finds the old or the new number, never half
  // of one.
  std::filesystem::rename(path_ + ".tmp", path_);
}

std::vector<std::string> WallShift::env() const {
  return {"LD_PRELOAD=" + build_path(QUILLET_WALL_SHIFT_PATH), "QUILLET_WALL_SHIFT_FILE=" + path_};
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace quillet::testkit
