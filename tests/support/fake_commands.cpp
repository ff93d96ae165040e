#include "fake_commands.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "fake_commands_internal.h"
#include "platform/command.h"
#include "platform/command_testing.h"
#include "tree_paths.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace quillet::testkit {
namespace {

fs::path rules_path(const std::string& command) { return fs::path(FAKE_STATE_DIR) / (command + ".json"); }

// Serialises with the fake program itself.
class StateLock {
 public:
  StateLock() {
    fs::create_directories(FAKE_STATE_DIR);
    fd_ = open((fs::path(FAKE_STATE_DIR) / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    flock(fd_, LOCK_EX);
  }
  ~StateLock() {
    flock(fd_, LOCK_UN);
    close(fd_);
  }

 private:
  int fd_;
};

json load_rules(const std::string& command) {
  std::ifstream in(rules_path(command));
  if (!in) return json::object();
  return json::parse(in, nullptr, false);
}

json to_json(const FakeReply& reply) {
  return {{"exit", reply.exit_code}, {"out", reply.out}, {"err", reply.err}, {"delay_ms", reply.delay_ms}};
}

// The fakes' own directory and those of stand-ins in front of them.
std::vector<fs::path> doubles_dirs{FAKE_BIN_DIR};

// The delay a fake put on record with its call, run as process pid or by
// it (a stand-in script in front of the fake); no value before one did.
std::optional<int> recorded_delay(pid_t pid) {
  StateLock lock;
  std::ifstream in(fs::path(FAKE_STATE_DIR) / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    const auto call = json::parse(line, nullptr, false);
    if (!call.is_discarded() && (call.value("pid", 0) == pid || call.value("parent", 0) == pid))
      return call.value("delay_ms", 0);
  }
  return std::nullopt;
}

// A fake told to answer later than the caller's time-out would be killed
// at the time-out, having said nothing: such a run ends as timed out once
// the fake has recorded the call, without the wait in real time. The
// caller's own time-out (and its log text) stays as it is.
bool fake_outlasts(const command::Argv& argv, pid_t child, std::chrono::milliseconds timeout) {
  // Only the fakes (and the stand-ins in front of them) record calls.
  const auto program = argv[0].find('/') == std::string::npos ? command::find_on_path(argv[0]) : argv[0];
  if (!program || std::find(doubles_dirs.begin(), doubles_dirs.end(), fs::path(*program).parent_path()) ==
                      doubles_dirs.end())
    return false;
  while (true) {
    if (const auto delay = recorded_delay(child)) return *delay >= timeout.count();
    // Ended without a record (killed, say): the runner collects it.
    siginfo_t info{};
    if (waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) return false;
    usleep(1000);
  }
}

}  // namespace

void install_fake_commands() {
  command::testing::set_outlasts(fake_outlasts);
  fs::create_directories(FAKE_BIN_DIR);
  fs::create_directories(FAKE_STATE_DIR);
  for (const auto& name : FAKED_COMMANDS)
    fs::create_symlink(testkit::build_path(QUILLET_FAKE_COMMAND_PATH), fs::path(FAKE_BIN_DIR) / name);
  const char* path = std::getenv("PATH");
  const std::string new_path = FAKE_BIN_DIR + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  setenv("PATH", new_path.c_str(), 1);
}

void fakes_behind(const std::string& dir) { doubles_dirs.push_back(dir); }

void fake_reply(const std::string& command, const std::vector<std::string>& args_prefix, const FakeReply& reply,
                int times) {
  StateLock lock;
  json rules = load_rules(command);
  json rule = to_json(reply);
  rule["prefix"] = args_prefix;
  rule["times"] = times;
  rules["rules"].push_back(rule);
  std::ofstream(rules_path(command)) << rules.dump();
}

void fake_default(const std::string& command, const FakeReply& reply) {
  StateLock lock;
  json rules = load_rules(command);
  rules["default"] = to_json(reply);
  std::ofstream(rules_path(command)) << rules.dump();
}

std::vector<std::vector<std::string>> fake_calls(const std::string& command) {
  StateLock lock;
  std::vector<std::vector<std::string>> out;
  std::ifstream in(fs::path(FAKE_STATE_DIR) / "calls.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto call = json::parse(line, nullptr, false);
    if (!call.is_discarded() && call["cmd"] == command) out.push_back(call["args"].get<std::vector<std::string>>());
  }
  return out;
}

void fake_reset() {
  StateLock lock;
  for (const auto& entry : fs::directory_iterator(FAKE_STATE_DIR))
    if (entry.path().filename() != "lock") fs::remove(entry.path());
}

}  // namespace quillet::testkit
