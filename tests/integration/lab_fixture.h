#pragma once

// The whole lab as a test fixture: scripts/lab brings the box up in
// namespaces of this sandbox and removes it (its own teardown) when the test
// ends. The lab brings its own stand-ins for the host's tools (lab/bin), so
// the sandbox's recording fakes leave PATH: the box runs the real ping.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_commands_internal.h"
#include "platform/command.h"
#include "platform/read_file.h"
#include "running_program.h"
#include "sandbox.h"
#include "tree_paths.h"

extern char** environ;

namespace quillet::lab_test {

inline const std::string LAB = testkit::source_path("scripts/lab");
inline const std::string LAB_DIR = "/run/quillet-lab";

// Each look into the lab starts scripts/lab and a tool in one of its
// namespaces, about a tenth of a second of a core: a wait on such looks
// takes one every LOOK_PERIOD, as a person's phone would, not twenty a
// second.
inline constexpr std::chrono::milliseconds LOOK_PERIOD{500};

inline command::Result lab(const std::vector<std::string>& args, int timeout_s = 30) {
  command::Argv argv{LAB};
  argv.insert(argv.end(), args.begin(), args.end());
  return command::run(argv, std::chrono::seconds(timeout_s));
}

// A command inside the box; its standard output.
inline std::string in_box(const std::vector<std::string>& argv) {
  std::vector<std::string> args{"box"};
  args.insert(args.end(), argv.begin(), argv.end());
  const auto r = lab(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

inline std::string sql(const std::string& statement) {
  // The services hold the write lock while they change the firewall with a
  // row: wait for it as they do for each other.
  return in_box({"sqlite3", "-cmd", ".timeout 5000", "/var/lib/quillet/state.db", statement});
}

inline const std::string PHONE_MAC = "02:00:00:00:00:25";
// The phone's traffic stays in the lab: the web server of its internet.
inline const std::string WAN_PAGE = "http://internet.lab/";
inline const std::string PORTAL = "http://10.0.10.1";

struct Http {
  int status = 0;
  std::string head;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// One request made by a phone of the lab ("phone", "unit-phone"); status 0
// when no answer came. A coin token goes as the portal's page sends it.
inline Http phone_of(const std::string& who, const std::string& url,
                     const std::optional<nlohmann::json>& post = std::nullopt, const std::string& coin_token = "") {
  std::vector<std::string> args{who, "curl", "-s", "-i", "-m", "10"};
  if (!coin_token.empty()) args.insert(args.end(), {"-H", "X-Coin-Token: " + coin_token});
  if (post) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", post->dump()});
  args.push_back(url);
  const auto r = lab(args);
  Http http;
  const auto split = r.out.find("\r\n\r\n");
  if (split == std::string::npos) return http;
  http.head = r.out.substr(0, split);
  http.body = r.out.substr(split + 4);
  http.status = std::stoi(http.head.substr(http.head.find(' ') + 1, 3));
  return http;
}

inline Http phone(const std::string& url, const std::optional<nlohmann::json>& post = std::nullopt,
                  const std::string& coin_token = "") {
  return phone_of("phone", url, post, coin_token);
}

// PATH without the sandbox's recording fakes.
inline std::string path_without_fakes() {
  std::string kept;
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    const std::string dir = path.substr(start, colon - start);
    if (!dir.empty() && dir != testkit::FAKE_BIN_DIR) kept += (kept.empty() ? "" : ":") + dir;
    start = colon + 1;
  }
  return kept;
}

// Starts program with these arguments and extra environment ("NAME=value"),
// its output (both streams) going to output; its process id.
inline pid_t spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& output) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& set) {
      return entry.starts_with(set.substr(0, set.find('=') + 1));
    });
    if (!replaced) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Starts "scripts/lab up" with these extra arguments and environment.
inline pid_t spawn_up(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& output) {
  std::vector<std::string> up_args{"up"};
  up_args.insert(up_args.end(), args.begin(), args.end());
  return spawn(LAB, up_args, env, output);
}

// Ends a lab that "up" started as its Ctrl-C would (SIGTERM, which a
// background job does not ignore) and waits for its removal.
inline void stop_lab(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Run in the box: waits for "box ready" in box.log, then asks the portal's
// health page and the admin's first page (their HTTP status, 000 for none)
// and the router API with a bare login (the first byte of its reply, the
// length of "!done"; none for no reply), and prints "unit answer" lines.
inline constexpr const char* ANSWERING_AT_READY = R"SH(
until grep -q "lab: box ready" "$LAB_LOGS/box.log" 2>/dev/null; do sleep 0.01; done
echo quillet-portal "$(curl -s -o /dev/null -m 5 -w '%{http_code}' http://10.0.10.1/health)"
echo quillet-admin "$(curl -s -o /dev/null -m 5 -w '%{http_code}' http://10.0.10.1:8080/)"
api=$( (exec 3<>/dev/tcp/127.0.0.1/8728 && printf '\x06/login\x00' >&3 && read -r -t 5 -n 1 reply <&3 &&
  printf '%d' "'$reply") 2>/dev/null)
echo quillet-api "${api:-none}"
)SH";

class Lab : public ::testing::Test {
 protected:
  // Brings the lab up with these extra settings rows ("key=value ...").
  void up(const std::string& settings, bool with_unit = false) {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    ::setenv("LAB_BUILD", testkit::build_dir().c_str(), 1);
    ::setenv("LAB_DIR", LAB_DIR.c_str(), 1);
    ::setenv("LAB_SETTINGS", settings.c_str(), 1);
    ::setenv("PATH", path_without_fakes().c_str(), 1);
    output_ = testkit::scratch_dir() + "/lab.out";
    std::vector<std::string> args;
    if (with_unit) args.push_back("--unit");
    lab_pid_ = spawn_up(args, {}, output_);
    ASSERT_GT(lab_pid_, 0);
    // What answers the moment the box says it is ready, asked from inside
    // the box as soon as box.log says so.
    ASSERT_TRUE(testkit::wait_until(
        [] {
          return std::filesystem::exists(LAB_DIR + "/box.pid") && std::isdigit(read_file(LAB_DIR + "/box.pid")[0]);
        },
        std::chrono::seconds(30)))
        << read_file(output_);
    const auto asked = lab({"box", "bash", "-c", ANSWERING_AT_READY}, 180);
    ASSERT_EQ(asked.exit_code, 0) << asked.err << read_file(output_);
    std::istringstream said(asked.out);
    for (std::string name, answer; said >> name >> answer;) answered_at_ready_[name] = answer;
    ASSERT_TRUE(testkit::wait_until([] { return std::filesystem::exists(LAB_DIR + "/ready"); },
                                    std::chrono::seconds(180)))
        << read_file(output_);
  }

  void TearDown() override {
    if (lab_pid_ <= 0) return;
    stop_lab(lab_pid_);
    EXPECT_FALSE(std::filesystem::exists(LAB_DIR)) << "the lab was not removed";
  }

  // What scripts/lab printed so far.
  std::string lab_output() const { return read_file(output_); }

  pid_t lab_pid_ = -1;
  std::string output_;
  std::map<std::string, std::string> answered_at_ready_;
};

}  // namespace quillet::lab_test
