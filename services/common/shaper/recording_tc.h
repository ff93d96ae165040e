#pragma once

// Test helper: a recording stand-in bind-mounted over /usr/sbin/tc for
// the commands this kernel cannot run (fw classifier, police action) and
// for exact argument vectors. The mount lives in the test process's private
// mount namespace and is undone when the object goes.

#include <string>
#include <vector>

namespace quillet::shaper::testing {

class RecordingTc {
 public:
  RecordingTc();
  ~RecordingTc();
  RecordingTc(const RecordingTc&) = delete;
  RecordingTc& operator=(const RecordingTc&) = delete;

  // How every later call answers.
  void reply(int exit_code, const std::string& out = {}, const std::string& err = {});
  // From now on the reply applies to this one command (its arguments joined
  // by single spaces); every other command succeeds without output.
  void only_for(const std::string& command_line);
  void delay_seconds(int seconds);
  // Each call's arguments, without the tool path, oldest first.
  std::vector<std::vector<std::string>> calls() const;
  void clear();
};

// Splits a command line at white space, so expected commands read as tc lines.
std::vector<std::string> words(const std::string& line);

}  // namespace quillet::shaper::testing
