// A phone's minutes as the real portal program serves them: paused,
// resumed and connected again, billed by the real session program, and
// session passes that meet the portal's connects and logouts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "client_grants/client_grants.h"
#include "fw_conf/fw_conf.h"
#include "fw_rules/fw_rules.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/db.h"
#include "remote_units/remote_units.h"
#include "running_program.h"
#include "sandbox.h"
#include "session/leases.h"
#include "session/voucher_pass.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet {
namespace {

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

// One request of the phone.
Http phone(const std::string& method, const std::string& path, const std::string& body = "") {
  const std::string script =
      "import http.client,sys\n"
      "c=http.client.HTTPConnection('10.0.10.1',80,timeout=20)\n"
      "c.request(sys.argv[1],sys.argv[2],body=sys.argv[3] or None,"
      "headers={'Content-Type':'application/json'} if sys.argv[3] else {})\n"
      "r=c.getresponse()\n"
      "print(r.status)\n"
      "sys.stdout.write(r.read().decode())\n";
  const auto r = command::run({"ip", "netns", "exec", "phone", "/usr/bin/python3", "-c", script, method, path, body},
                              30s);
  Http http;
  const auto newline = r.out.find('\n');
  if (!r.ok() || newline == std::string::npos) return http;
  http.status = std::stoi(r.out.substr(0, newline));
  http.body = nlohmann::json::parse(r.out.substr(newline + 1), nullptr, false);
  return http;
}

Http connect(const std::string& code) { return phone("POST", "/api/voucher/connect", nlohmann::json{{"code", code}}.dump()); }
Http logout() { return phone("POST", "/api/voucher/logout", "{}"); }

std::string phone_mac() {
  const auto r = command::run({"ip", "-n", "phone", "-j", "link", "show", "phone0"}, 5s);
  return nlohmann::json::parse(r.out)[0]["address"].get<std::string>();
}

bool in_set(const std::string& mac) {
  const auto elements = fw_rules::read_authorized_macs();
  if (!elements) return false;
  for (const auto& element : *elements)
    if (element.mac && *element.mac == mac) return true;
  return false;
}

db::Value column(const std::string& code, const std::string& name) {
  const auto row = db::open_db(true)->execute("SELECT * FROM vouchers WHERE code = ?", {code}).fetchone();
  return row ? (*row)[name] : db::Value();
}

std::string status(const std::string& code) { return column(code, "status").as_text().value_or(""); }

void sql(const std::string& statement, const db::Params& params = {}) {
  auto conn = db::open_db(false);
  conn->execute(statement, params);
  conn->commit();
}

// A voucher never connected, of minutes billed minutes.
void sold(const std::string& code, std::int64_t minutes) {
  sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source, "
      "paid_pesos, paid_coins) VALUES (?, '', ?, 1440, ?, ?, 'pending', 'vend', 5, 5)",
      {code, minutes, clock::now(), clock::now() + 3600});
}

// How long the MAC is in the authorized set, read every 50 ms: a lower
// bound (the spans between two readings that both found it) and an upper
// bound (the spans in which either did).
class OnlineMeter {
 public:
  explicit OnlineMeter(std::string mac) : mac_(std::move(mac)), thread_([this] { run(); }) {}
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
    bool was_in = in_set(mac_);
    while (!done_) {
      std::this_thread::sleep_for(50ms);
      const bool is_in = in_set(mac_);
      const auto now = Steady::now();
      const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count();
      if (was_in && is_in) lower_ms_ += span;
      if (was_in || is_in) upper_ms_ += span;
      was_in = is_in;
      at = now;
    }
  }

  std::string mac_;
  std::atomic<bool> done_ = false;
  std::atomic<std::int64_t> lower_ms_ = 0;
  std::atomic<std::int64_t> upper_ms_ = 0;
  std::thread thread_;
};

class MinuteBilling : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db()->close();
    client_grants::init();
    remote_units::init();
    testkit::add_lan_client("phone");
    ASSERT_TRUE(fw_conf::write_and_reload().ok);
    for (const auto& [key, value] : {std::pair{"session_tick_interval_s", std::to_string(MINUTE_S)},
                                     {"session_idle_timeout_s", std::to_string(3 * PASS_S)}})
      sql("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES (?, ?, 0)", {key, value});
    portal_ = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_PORTAL_PROGRAM));
    ASSERT_TRUE(wait_until([&] { return portal_->output().find("active grants") != std::string::npos; }, 120s))
        << portal_->output();
    ASSERT_TRUE(testkit::reachable_from_netns("phone", "10.0.10.1", 80)) << portal_->output();
    mac_ = phone_mac();
  }

  void TearDown() override {
    quillet_session::_before_judging = nullptr;
    quillet_session::_between_read_and_write = nullptr;
  }

  std::unique_ptr<RunningProgram> portal_;
  std::string mac_;
};

// A phone uses its three paid minutes in short stretches: paused and
// resumed every few seconds, or its code typed again while connected. Every
// second it is let through counts towards its minutes: it is online no
// longer than it paid for plus one pass (the pass that notices the last
// minute's end may come that late, and runs for a while), and no shorter
// than it paid for less a second.
TEST_F(MinuteBilling, EverySecondOnlineCountsAcrossPausesAndConnects) {
  enum class Loop { PauseAndResume, ConnectAgain };
  struct Case {
    const char* what;
    Loop loop;
    std::string code;
    std::chrono::seconds online;
  };
  const Case cases[] = {
      {"paused after 4 s, resumed 1 s later", Loop::PauseAndResume, "LOOPPAUSE", 4s},
      {"code typed again every 2 s", Loop::ConnectAgain, "LOOPAGAIN", 2s},
  };
  constexpr std::int64_t MINUTES = 3;
  constexpr double PAID_S = MINUTES * MINUTE_S;
  RunningProgram session(testkit::build_path(QUILLET_SESSION_PROGRAM));
  ASSERT_TRUE(session.wait_for("presence/pause pass every 5s; billing every 10s")) << session.output();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sold(c.code, MINUTES);
    OnlineMeter meter(mac_);
    // Free time would keep the loop going: it stops well past the paid time.
    const auto give_up = Steady::now() + std::chrono::seconds(static_cast<int>(PAID_S) + 40);
    int connects = 0;
    while (Steady::now() < give_up) {
      const Http answer = connect(c.code);
      if (answer.status != 200) break;
      ++connects;
      wait_until([&] { return status(c.code) == "expired"; }, c.online);
      if (c.loop == Loop::PauseAndResume) {
        logout();
        std::this_thread::sleep_for(1s);
      }
    }
    const bool ended = wait_until([&] { return status(c.code) == "expired" && !in_set(mac_); }, 30s);
    meter.stop();
    std::cout << c.what << ": online " << meter.lower_s() << " to " << meter.upper_s() << " s, paid " << PAID_S
              << " s, billed " << column(c.code, "minutes_used").as_int().value_or(0) * MINUTE_S << " s, " << connects
              << " connects\n";
    EXPECT_TRUE(ended) << status(c.code) << session.output();
    EXPECT_EQ(column(c.code, "minutes_used"), db::Value(MINUTES));
    EXPECT_LE(meter.lower_s(), PAID_S + PASS_S + PASS_RUN_S);
    EXPECT_GE(meter.upper_s(), PAID_S - 1);
    EXPECT_GT(connects, static_cast<int>(MINUTES)) << "each minute was served in several stretches";
  }
}

// A phone connects while a session pass is about to take its write lock
// (the connect done before the pass has it) or while the pass holds it,
// round after round: the pass never judges the voucher's row apart from
// its set entry, so the phone is never paused.
TEST_F(MinuteBilling, AConnectDuringAPassIsNeverPaused) {
  sold("DURING", 60);
  ASSERT_EQ(connect("DURING").status, 200);
  enum class Moment { AsThePassTakesItsLock, WhileThePassHoldsIt };
  for (int round = 1; round <= 8; ++round) {
    const Moment moment = round % 2 ? Moment::AsThePassTakesItsLock : Moment::WhileThePassHoldsIt;
    SCOPED_TRACE(round);
    ASSERT_EQ(logout().body.value("vouchers_paused", -1), 1);
    Http answer;
    std::thread during;
    if (moment == Moment::AsThePassTakesItsLock)
      quillet_session::_before_judging = [&] { answer = connect("DURING"); };
    else
      quillet_session::_between_read_and_write = [&] { during = std::thread([&] { answer = connect("DURING"); }); };
    quillet_session::tick(false, MINUTE_S);
    quillet_session::_before_judging = nullptr;
    quillet_session::_between_read_and_write = nullptr;
    if (during.joinable()) during.join();
    EXPECT_EQ(answer.status, 200);

    // The next pass finds the phone as the connect left it.
    quillet_session::tick(false, MINUTE_S);
    EXPECT_EQ(status("DURING"), "active");
    EXPECT_TRUE(in_set(mac_));
  }
}

// A session pass comes while the customer's logout is under way (the test
// holds the database and runs the pass's judgement in its place): the
// logout pauses the voucher as the customer's own pause, and the login page
// does not bring it back.
TEST_F(MinuteBilling, APassDuringALogoutNeverUndoesTheCustomersPause) {
  sold("LOGOUT", 60);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(connect("LOGOUT").status, 200);
    auto held = db::open_db(false);
    held->executescript("BEGIN IMMEDIATE");
    Http answer;
    std::thread logging_out([&] { answer = logout(); });
    // A logout that takes access away before its pause is written does so
    // while the database is held; one that writes first leaves it.
    wait_until([&] { return !in_set(mac_); }, 2s);
    const std::int64_t now_ms = clock::now_ms();
    const auto presence = quillet_session::read_presence("tick");
    const auto rows = quillet_session::read_voucher_rows(*held, now_ms / 1000);
    quillet_session::settle_vouchers(*held, rows, presence, now_ms, {false, MINUTE_S});
    held->commit();
    logging_out.join();

    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.value("vouchers_paused", -1), 1);
    EXPECT_EQ(status("LOGOUT"), "paused");
    EXPECT_EQ(column("LOGOUT", "manual_pause"), db::Value(1));
    EXPECT_FALSE(in_set(mac_));
    phone("GET", "/login");
    EXPECT_EQ(status("LOGOUT"), "paused");
    EXPECT_FALSE(in_set(mac_));
  }
}

}  // namespace
}  // namespace quillet
