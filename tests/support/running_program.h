#pragma once

// A service program started by a test, its standard output and error in a
// file of the test's scratch directory; stopped with SIGTERM when the test
// is done with it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillet::testkit {

// Polls done every period until it holds or limit passes; the last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds period = std::chrono::milliseconds(50));

class RunningProgram {
 public:
  // extra_env: NAME=value entries added to the test's own environment.
  explicit RunningProgram(const std::string& program, const std::vector<std::string>& extra_env = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  std::string output() const;
  pid_t pid() const { return pid_; }
  // Whether fragment appears in the output within 30 s.
  bool wait_for(const std::string& fragment);
  void signal(int signo) const;
  // SIGTERM, then the wait status.
  int stop();
  // The wait status once the program ends by itself.
  int wait();

 private:
  pid_t pid_ = -1;
  std::string out_path_;
};

// The wall clock of the programs started with env(), stepped by the test
// (a preloaded library shifts their wall-clock readings; their other
// clocks run on untouched).
class WallShift {
 public:
  WallShift();
  // The wall clock moves by seconds more.
  void step(std::int64_t seconds);
  std::int64_t shift_s() const { return shift_s_; }
  std::vector<std::string> env() const;

 private:
  std::string path_;
  std::int64_t shift_s_ = 0;
};

// How often needle occurs in text.
std::size_t occurrences(const std::string& text, const std::string& needle);

}  // namespace quillet::testkit
