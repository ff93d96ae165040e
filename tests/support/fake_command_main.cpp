// The recording fake behind systemctl, nmcli and the other tools that cannot
// run in the sandbox. It appends its argv to calls.jsonl and answers from the
// first matching rule in <name>.json.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_commands_internal.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

json load(const fs::path& path, json fallback) {
  std::ifstream in(path);
  if (!in) return fallback;
  return json::parse(in, nullptr, false);
}

bool matches(const json& prefix, const std::vector<std::string>& args) {
  if (prefix.size() > args.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i].get<std::string>() != args[i]) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = fs::path(argv[0]).filename();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const fs::path dir = quillet::testkit::FAKE_STATE_DIR;
  fs::create_directories(dir);

  int lock = open((dir / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  flock(lock, LOCK_EX);
  const fs::path rules_path = dir / (name + ".json");
  json rules = load(rules_path, json::object());
  json reply = rules.value("default", json::object());
  if (rules.contains("rules")) {
    for (auto& rule : rules["rules"]) {
      const int times = rule.value("times", 0);
      const int used = rule.value("used", 0);
      if (times > 0 && used >= times) continue;
      if (!matches(rule["prefix"], args)) continue;
      rule["used"] = used + 1;
      reply = rule;
      break;
    }
    std::ofstream(rules_path) << rules.dump();
  }
  // The delay goes on record with the call, with this process and the one
  // that ran it (a test's own stand-in may): the runner of a test that asked
  // for less time ends the run as timed out without waiting (fake_commands.cpp).
  const int delay = reply.value("delay_ms", 0);
  {
    std::ofstream calls(dir / "calls.jsonl", std::ios::app);
    calls << json{{"cmd", name}, {"args", args}, {"pid", getpid()}, {"parent", getppid()}, {"delay_ms", delay}}.dump() << '\n';
  }
  flock(lock, LOCK_UN);
  close(lock);

  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::cout << reply.value("out", std::string());
  std::cerr << reply.value("err", std::string());
  return reply.value("exit", 0);
}
