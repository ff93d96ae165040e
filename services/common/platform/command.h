#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillet::command {

enum class Outcome { Exited, TimedOut, NotFound, StartFailed };

struct Result {
  Outcome outcome = Outcome::StartFailed;
  // Exit status when Exited; minus the signal number when a signal ended it.
  int exit_code = -1;
  std::string out;
  std::string err;
  // Why it did not run (NotFound, StartFailed), in words.
  std::string error;

  bool ok() const { return outcome == Outcome::Exited && exit_code == 0; }
};

using Argv = std::vector<std::string>;

// Runs argv[0] (through PATH unless it holds a '/') with these arguments,
// never through a shell. Standard input is /dev/null unless input is given.
// On time-out the child and its process group are killed.
Result run(const Argv& argv, std::chrono::milliseconds timeout, const std::string& input = {});

// The full path of the executable name in the first PATH directory that
// holds one; no value when none does.
std::optional<std::string> find_on_path(const std::string& name);

// Starts argv in a new session with standard streams on /dev/null and does
// not wait for it. False when it could not be started.
bool spawn_detached(const Argv& argv);

}  // namespace quillet::command
