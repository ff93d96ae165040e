#pragma once

// A phone on the box's LAN served by the real portal program, for the
// scenarios that bill its minutes with the real session program: the
// phone's requests, readers of its row and of its set entry, a meter of
// its time online and a tool run held (or killed) at a chosen step.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "box_fixture.h"
#include "client_grants/client_grants.h"
#include "fw_conf/fw_conf.h"
#include "fw_rules/fw_rules.h"
#include "kernel_nft.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/db.h"
#include "remote_units/remote_units.h"
#include "running_program.h"
#include "sandbox.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::phone_box {

using namespace std::chrono_literals;
using testkit::RunningProgram;
using testkit::wait_until;
using Steady = std::chrono::steady_clock;

// The billed "minute" and the pass of the session program as the tests set
// them up: a minute of 10 s, a pass every 5 s. A pass that ends a voucher
// takes its own time besides (presence readings, nft and tc), longest on a
// busy machine.
constexpr std::int64_t MINUTE_S = 10;
constexpr std::int64_t PASS_S = 5;
constexpr std::int64_t PASS_RUN_S = 3;

struct Http {
  int status = 0;
  nlohmann::json body;
};

// One request of the device in netns (the phone unless named), on a
// connection of its own made from this process: no program starts for it,
// so it takes no longer on a busy machine than the portal's answer does.
// Status 0 when no answer came.
inline Http phone(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& netns = "phone") {
  Http http;
  int fd = -1;
  try {
    fd = testkit::connect_from_netns(netns, "10.0.10.1", 80);
  } catch (const std::runtime_error&) {
    return http;
  }
  const timeval limit{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 10.0.10.1\r\nConnection: close\r\n";
  if (!body.empty())
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  std::string reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[8192];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return http;
  http.status = std::stoi(reply.substr(9, 3));
  // The portal's answers all have a length: none is sent in chunks.
  http.body = nlohmann::json::parse(reply.substr(head_end + 4), nullptr, false);
  return http;
}

inline Http connect(const std::string& code, const std::string& netns = "phone") {
  return phone("POST", "/api/voucher/connect", nlohmann::json{{"code", code}}.dump(), netns);
}
inline Http logout(const std::string& netns = "phone") { return phone("POST", "/api/voucher/logout", "{}", netns); }

inline std::string phone_mac() {
  const auto r = command::run({"ip", "-n", "phone", "-j", "link", "show", "phone0"}, 5s);
  return nlohmann::json::parse(r.out)[0]["address"].get<std::string>();
}

// Read from the kernel in this process: the meters below read it every
// 50 ms, which through nft would take most of a core.
inline bool in_set(const std::string& mac) {
  const auto macs = testkit::set_macs(std::string(fw_rules::TABLE_NAME), std::string(fw_rules::SET_NAME));
  return macs && std::find(macs->begin(), macs->end(), mac) != macs->end();
}

inline db::Value column(const std::string& code, const std::string& name) {
  const auto row = db::open_db(true)->execute("SELECT * FROM vouchers WHERE code = ?", {code}).fetchone();
  return row ? (*row)[name] : db::Value();
}

inline std::string status(const std::string& code) { return column(code, "status").as_text().value_or(""); }

inline void sql(const std::string& statement, const db::Params& params = {}) {
  auto conn = db::open_db(false);
  conn->execute(statement, params);
  conn->commit();
}

// A voucher never connected, of minutes billed minutes.
inline void sold(const std::string& code, std::int64_t minutes) {
  sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source, "
      "paid_pesos, paid_coins) VALUES (?, '', ?, 1440, ?, ?, 'pending', 'vend', 5, 5)",
      {code, minutes, clock::now(), clock::now() + 3600});
}

// How long the MAC is in the authorized set, read every 50 ms: a lower
// bound (the spans between two readings that both found it) and an upper
// bound (the spans in which either did).
// With working, only the readings it also finds true count (the rules that
// let the entry through running, say).
class OnlineMeter {
 public:
  explicit OnlineMeter(std::string mac, std::function<bool()> working = {})
      : mac_(std::move(mac)), working_(std::move(working)), thread_([this] { run(); }) {}
  ~OnlineMeter() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double lower_s() const { return lower_ms_ / 1000.0; }
  double upper_s() const { return upper_ms_ / 1000.0; }

 private:
  void run() {
    auto at = Steady::now();
    bool was_in = online();
    while (!done_) {
      std::this_thread::sleep_for(50ms);
      const bool is_in = online();
      const auto now = Steady::now();
      const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count();
      if (was_in && is_in) lower_ms_ += span;
      if (was_in || is_in) upper_ms_ += span;
      was_in = is_in;
      at = now;
    }
  }

  bool online() const { return in_set(mac_) && (!working_ || working_()); }

  std::string mac_;
  std::function<bool()> working_;
  std::atomic<bool> done_ = false;
  std::atomic<std::int64_t> lower_ms_ = 0;
  std::atomic<std::int64_t> upper_ms_ = 0;
  std::thread thread_;
};

// A tool whose runs with arguments beginning with match wait until
// released; its other runs go straight through. A held run lets itself go
// after HOLD_LIMIT_S, so the program's runner never times it out (nft and
// tc get 5 s; the wrapper's own start and the real tool have the rest);
// outlasted() then tells that whatever the test did meanwhile was not done
// while the run was held. A held run can also be killed, as a power cut
// would end it.
class HeldTool {
 public:
  static constexpr int HOLD_LIMIT_S = 3;

  HeldTool(const std::string& tool, const std::string& match)
      : dir_(testkit::scratch_dir() + "/held-" + std::to_string(++count_)) {
    std::filesystem::create_directories(dir_);
    box_fixture::wrap_tool(tool, "echo \"$*\" >> " + dir_ + "/runs; case \"$*\" in '" + match + "'*) echo $$ > " +
                                     dir_ + "/pid; touch " + dir_ + "/reached; timeout " +
                                     std::to_string(HOLD_LIMIT_S) + " sh -c 'while [ ! -e " + dir_ +
                                     "/go ]; do sleep 0.05; done' || touch " + dir_ + "/outlasted;; esac");
  }
  ~HeldTool() { release(); }
  bool reached() const {
    return wait_until([&] { return std::filesystem::exists(dir_ + "/reached"); }, 30s);
  }
  // Whether a run got to the tool by now.
  bool ran() const { return std::filesystem::exists(dir_ + "/reached"); }
  // Whether a run whose arguments begin with prefix, held or not, started
  // by now.
  bool ran_with(const std::string& prefix) const {
    std::ifstream runs(dir_ + "/runs");
    for (std::string line; std::getline(runs, line);)
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Whether a held run let itself go before it was released.
  bool outlasted() const { return std::filesystem::exists(dir_ + "/outlasted"); }
  void release() const { std::ofstream(dir_ + "/go").put('\n'); }
  // Holds the next matching run as the first one was, once every run so
  // far has ended; without wrapping the tool once more.
  void hold_again() const {
    for (const char* name : {"go", "reached", "outlasted", "pid", "runs"}) std::filesystem::remove(dir_ + "/" + name);
  }
  void kill_held() const {
    int pid = 0;
    std::ifstream(dir_ + "/pid") >> pid;
    if (pid > 0) ::kill(pid, SIGKILL);
  }

 private:
  static inline int count_ = 0;
  std::string dir_;
};

// The phone on the LAN, the rule file loaded and the session's settings
// above (a minute of minute_s), on a database made by the caller.
inline void prepare_box(std::int64_t minute_s = MINUTE_S) {
  testkit::add_lan_client("phone");
  ASSERT_TRUE(fw_conf::write_and_reload().ok);
  for (const auto& [key, value] : {std::pair{"session_tick_interval_s", std::to_string(minute_s)},
                                   {"session_idle_timeout_s", std::to_string(3 * PASS_S)}})
    sql("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES (?, ?, 0)", {key, value});
}

// The portal program, once it serves the phone.
inline void start_portal(std::unique_ptr<RunningProgram>& portal) {
  portal = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_TRUE(wait_until([&] { return portal->output().find("active grants") != std::string::npos; }, 120s))
      << portal->output();
  ASSERT_TRUE(testkit::reachable_from_netns("phone", "10.0.10.1", 80)) << portal->output();
}

// A fresh box, the phone on its LAN (a billed minute of minute_s) and the
// portal serving it.
class PhoneOnTheBox : public ::testing::Test {
 protected:
  explicit PhoneOnTheBox(std::int64_t minute_s = MINUTE_S) : minute_s_(minute_s) {}

  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db()->close();
    client_grants::init();
    remote_units::init();
    prepare_box(minute_s_);
    start_portal(portal_);
    mac_ = phone_mac();
  }

  const std::int64_t minute_s_;
  std::unique_ptr<RunningProgram> portal_;
  std::string mac_;
};

}  // namespace quillet::phone_box
