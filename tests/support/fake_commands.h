#pragma once

#include <string>
#include <vector>

namespace quillet::testkit {

// Tools that cannot run here (systemctl, nmcli, hostnamectl, timedatectl,
// ping, apt-get, apt-cache, systemd-run) are recording fakes placed first
// on PATH by the sandbox main. Each call is recorded; the answer comes from
// the first rule whose argv prefix matches, else the command's default
// (exit 0, no output).
struct FakeReply {
  int exit_code = 0;
  std::string out;
  std::string err;
  int delay_ms = 0;
};

inline const std::vector<std::string> FAKED_COMMANDS = {
    "systemctl", "nmcli", "hostnamectl", "timedatectl", "ping", "apt-get", "apt-cache", "systemd-run"};

// Answer calls of command whose arguments (argv without argv[0]) start with
// args_prefix. Rules are tried in the order they were added. times > 0
// makes the rule apply to that many calls only.
void fake_reply(const std::string& command, const std::vector<std::string>& args_prefix, const FakeReply& reply,
                int times = 0);
void fake_default(const std::string& command, const FakeReply& reply);

// Programs in dir are a test's stand-ins that run the fakes for their
// answers: a call the fake answers after the caller's time-out ends as
// timed out at once, as a fake's own does, instead of the real wait.
void fakes_behind(const std::string& dir);

// Recorded calls of command, oldest first, each as its arguments without argv[0].
std::vector<std::vector<std::string>> fake_calls(const std::string& command);
// Forget rules and recorded calls.
void fake_reset();

}  // namespace quillet::testkit
