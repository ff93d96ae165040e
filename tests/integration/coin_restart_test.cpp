// Coins in the slot across a crash or a power cut: the real portal program
// and the real coin service (the lab feeder), a phone in a namespace of its
// own. The portal is killed with coins in a purchase, also in the middle of
// Done, and the whole box stands for a power cut; after the restart the
// phone finds its time.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "client_grants/client_grants.h"
#include "client_shaping/client_shaping.h"
#include "coin_feeder.h"
#include "fw_conf/fw_conf.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/db.h"
#include "remote_units/remote_units.h"
#include "running_program.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"
#include "state_db/state_db.h"
#include "tree_paths.h"
#include "write_lock.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using feeder_test::coin_rows;
using feeder_test::feed;
using feeder_test::FEEDER;
using feeder_test::WriteLock;
using testkit::occurrences;
using testkit::RunningProgram;
using testkit::wait_until;

struct Http {
  int status = 0;
  std::string location;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// The coin token the phone's page was given at its last start.
std::string& page_token() {
  static std::string token;
  return token;
}

// curl's -i output as an answer; a coin token in it is kept in token.
Http answered(const std::string& out, std::string& token) {
  Http http;
  const auto split = out.find("\r\n\r\n");
  if (split == std::string::npos) return http;
  const std::string head = out.substr(0, split);
  http.body = out.substr(split + 4);
  http.status = std::stoi(head.substr(head.find(' ') + 1, 3));
  if (const auto at = head.find("Location: "); at != std::string::npos)
    http.location = head.substr(at + 10, head.find("\r\n", at) - at - 10);
  if (const auto json = http.json(); json.is_object() && json.contains("token")) token = json["token"];
  return http;
}

// Each request below starts curl (in the phone's namespace, ip too): a wait
// of a minute on one tries twice a second, not twenty times.
constexpr auto TRY_PERIOD = 500ms;

// One request of the phone's page, with its coin token; status 0 when no
// answer came.
Http phone(const std::string& method, const std::string& path, const std::string& body = "{}") {
  command::Argv argv{"ip", "netns", "exec", "phone", "curl", "-s", "-i", "-m", "40", "-X", method};
  if (!page_token().empty()) argv.insert(argv.end(), {"-H", "X-Coin-Token: " + page_token()});
  if (method == "POST") argv.insert(argv.end(), {"-H", "Content-Type: application/json", "-d", body});
  argv.push_back("http://10.0.10.1" + path);
  return answered(command::run(argv, 60s).out, page_token());
}

// A POST of another device's page at the box's own address (which the
// neighbour table gives no MAC), with the coin token its last start gave it.
Http newcomer(const std::string& path) {
  static std::string token;
  command::Argv argv{"curl", "-s", "-i", "-m", "40", "-X", "POST", "-H", "Content-Type: application/json", "-d", "{}"};
  if (!token.empty()) argv.insert(argv.end(), {"-H", "X-Coin-Token: " + token});
  argv.push_back("http://10.0.10.1" + path);
  return answered(command::run(argv, 60s).out, token);
}

// A start from another device: the box's own address, which the neighbour
// table gives no MAC.
Http stranger_start() {
  const auto r = command::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "40", "-X", "POST", "-H",
                               "Content-Type: application/json", "-d", "{}",
                               "http://10.0.10.1/api/insert-coin/start"},
                              60s);
  Http http;
  if (r.out.size() == 3) http.status = std::stoi(r.out);
  return http;
}

// The MAC of the phone's own interface.
std::string phone_mac() {
  const auto r = command::run({"ip", "-n", "phone", "-j", "link", "show", "phone0"}, 5s);
  return nlohmann::json::parse(r.out)[0]["address"].get<std::string>();
}

std::string vouchers() {
  std::string out;
  for (const auto& row : db::open_db(true)->execute("SELECT mac, status, paid_coins FROM vouchers").fetchall())
    out += row.get_text("mac").value_or("") + "|" + row.get_text("status").value_or("") + "|" +
           std::to_string(row.get_int("paid_coins").value_or(0)) + "\n";
  return out;
}

std::int64_t stored_sessions() {
  return *(*db::open_db(true)->execute("SELECT COUNT(*) FROM coin_sessions").fetchone())[0].as_int();
}

class CoinRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db()->close();
    // A box with a coin slot, whatever this machine's board would default to.
    settings_store::set_value("device_role", "vendo");
    client_grants::init();
    remote_units::init();
    testkit::add_lan_client("phone");
    ASSERT_TRUE(fw_conf::write_and_reload().ok);
    // Five coins buy an hour.
    auto conn = db::open_db(false);
    conn->execute("UPDATE rates SET active = 0 WHERE coins <> 5");
    conn->commit();
  }

  void start_feeder() {
    feeder_ = std::make_unique<RunningProgram>(FEEDER);
    ASSERT_TRUE(feeder_->wait_for("ipc: listening on /run/quillet/coin.sock")) << feeder_->output();
  }

  void start_portal() {
    portal_ = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_PORTAL_PROGRAM));
    ASSERT_TRUE(wait_until([] { return testkit::reachable_from_netns("phone", "10.0.10.1", 80); }))
        << portal_->output();
  }

  static void kill(std::unique_ptr<RunningProgram>& program) {
    program->signal(SIGKILL);
    program->wait();
  }

  // A purchase of the phone with five coins recorded; its session id.
  std::int64_t bought_five() {
    const std::int64_t before = coin_rows();
    const Http start = phone("POST", "/api/insert-coin/start");
    EXPECT_EQ(start.status, 200) << start.body;
    EXPECT_EQ(feed(5), "ok 5");
    EXPECT_TRUE(wait_until([&] { return coin_rows() == before + 5; }));
    return start.json().value("session", std::int64_t{0});
  }

  // After the restart: the slot is off, nothing is left stored, and the
  // phone's page hears that its session's coins were saved. The login page
  // offers the time they bought without starting it; the page connects it
  // as its Done would.
  void expect_time_found(std::int64_t session) {
    EXPECT_EQ(stored_sessions(), 0);
    EXPECT_EQ(vouchers(), phone_mac() + "|pending|5\n");
    EXPECT_EQ(feed(1), "err slot off");
    const nlohmann::json status = phone("GET", "/api/status").json();
    EXPECT_EQ(status["paying_session_active"], false);
    EXPECT_EQ(status["saved_session"], session) << status.dump();
    const Http login = phone("GET", "/login");
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_NE(login.body.find("saved for you"), std::string::npos);
    EXPECT_EQ(vouchers(), phone_mac() + "|pending|5\n");
    const nlohmann::json waiting = phone("GET", "/api/session").json()["waiting"];
    ASSERT_EQ(waiting.size(), 1u) << waiting.dump();
    EXPECT_EQ(waiting[0]["saved"], true);
    const Http resumed =
        phone("POST", "/api/voucher/resume", nlohmann::json{{"resume", waiting[0]["resume"]}}.dump());
    EXPECT_EQ(resumed.status, 200) << resumed.body;
    EXPECT_EQ(vouchers(), phone_mac() + "|active|5\n");
  }

  // Five coins fed while another process holds the database's write lock,
  // then the coin service and the portal die at once: the coins are only
  // in the coin service's journal.
  void power_cut_with_five_coins_journaled() {
    WriteLock lock;
    ASSERT_EQ(feed(5), "ok 5");
    ASSERT_TRUE(feeder_->wait_for("WARNING coin_events insert failed (database is locked); retrying"));
    feeder_->signal(SIGKILL);
    portal_->signal(SIGKILL);
    feeder_->wait();
    portal_->wait();
  }

  std::unique_ptr<RunningProgram> feeder_;
  std::unique_ptr<RunningProgram> portal_;
};

TEST_F(CoinRestart, APortalKilledWithCoinsInFinishesThePurchaseAtItsNextStart) {
  start_feeder();
  start_portal();
  const std::int64_t session = bought_five();
  ASSERT_GT(session, 0);
  kill(portal_);
  EXPECT_EQ(stored_sessions(), 1);

  start_portal();
  EXPECT_TRUE(portal_->wait_for(fmt::format("INFO stored purchase session {} of 10.0.10.25 (MAC {}) finished: "
                                            "5 coins → voucher ",
                                            session, phone_mac())))
      << portal_->output();
  expect_time_found(session);
}

// The customer whose purchase a restart finished may still be at the slot:
// until the countdown runs out, another device's start is refused, the
// phone's own start gets the slot and every further coin is the phone's.
TEST_F(CoinRestart, AfterARestartTheSlotStaysTheBuyersForTheirCountdown) {
  settings_store::set_value("portal_coin_countdown_secs", 120);
  start_feeder();
  start_portal();
  ASSERT_GT(bought_five(), 0);
  kill(portal_);
  start_portal();
  ASSERT_TRUE(portal_->wait_for("finished: 5 coins → voucher ")) << portal_->output();
  EXPECT_EQ(stranger_start().status, 409);
  EXPECT_EQ(feed(1), "err slot off");
  const std::int64_t before = coin_rows();
  ASSERT_EQ(phone("POST", "/api/insert-coin/start").status, 200);
  EXPECT_EQ(stranger_start().status, 409);
  ASSERT_EQ(feed(5), "ok 5");
  ASSERT_TRUE(wait_until([&] { return coin_rows() == before + 5; }));
  ASSERT_EQ(phone("POST", "/api/insert-coin/done").status, 200);
  EXPECT_EQ(vouchers(), phone_mac() + "|pending|5\n" + phone_mac() + "|pending|5\n");
}

// The box comes back from a power cut with its clock an hour behind (a
// board that restores its last saved time), with the phone's purchase
// stored, with and without coins in it. The slot is held for the phone no
// longer than its countdown from the portal's start: then another device's
// start gets it.
TEST_F(CoinRestart, AfterARestartWithTheClockBehindTheSlotIsHeldNoLongerThanItsCountdown) {
  constexpr int COUNTDOWN_S = 20;
  settings_store::set_value("portal_coin_countdown_secs", COUNTDOWN_S);
  start_feeder();
  for (const bool coins : {false, true}) {
    SCOPED_TRACE(coins ? "five coins in" : "no coin in");
    testkit::WallShift wall;
    portal_ = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_PORTAL_PROGRAM), wall.env());
    ASSERT_TRUE(wait_until([] { return testkit::reachable_from_netns("phone", "10.0.10.1", 80); }))
        << portal_->output();
    if (coins) {
      ASSERT_GT(bought_five(), 0);
    } else {
      ASSERT_EQ(phone("POST", "/api/insert-coin/start").status, 200);
    }
    kill(portal_);
    // A new boot: the span clock is placed anew, on the clock as it is now.
    std::filesystem::remove(clock::SPAN_CLOCK_PATH);
    wall.step(-3600);
    const auto restarted = std::chrono::steady_clock::now();
    portal_ = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_PORTAL_PROGRAM), wall.env());
    ASSERT_TRUE(portal_->wait_for("coin slot held for")) << portal_->output();
    ASSERT_TRUE(wait_until([] { return testkit::reachable_from_netns("phone", "10.0.10.1", 80); }))
        << portal_->output();
    EXPECT_EQ(stranger_start().status, 409);
    const bool taken =
        wait_until([] { return stranger_start().status == 200; }, std::chrono::seconds(COUNTDOWN_S + 30), TRY_PERIOD);
    const double held_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    std::cout << (coins ? "five coins in" : "no coin in") << ": slot held " << held_s << " s after the restart, countdown "
              << COUNTDOWN_S << " s\n";
    EXPECT_TRUE(taken) << portal_->output();
    // The stranger's start is refused at most one watchdog pass late.
    EXPECT_LE(held_s, COUNTDOWN_S + 2 * 5 + 2) << portal_->output();
    // The stranger's purchase goes with the portal.
    kill(portal_);
    auto conn = db::open_db(false);
    conn->execute("DELETE FROM coin_sessions");
    conn->commit();
  }
}

// The phone is locked out of the slot for a minute (a start without a coin
// is its one try), then the wall clock steps an hour either way, or the box
// comes back from a power cut with its clock an hour behind. The lock-out
// still lasts its minute, counted from the lock (from the restarted
// portal's first look at the most): the phone's start is refused with at
// most that long left, and after a restart it gets the slot within it.
TEST_F(CoinRestart, ALockOutLastsItsMinuteWhateverTheWallClockDoes) {
  constexpr std::int64_t LOCK_S = 60;
  settings_store::set_value("portal_abuse_max_no_coin_attempts", 1);
  settings_store::set_value("portal_abuse_lock_duration_minutes", LOCK_S / 60);
  start_feeder();
  enum class Then { StepAhead, StepBack, RestartBehind };
  const std::pair<const char*, Then> cases[] = {
      {"+1 h step", Then::StepAhead}, {"-1 h step", Then::StepBack}, {"restart 1 h behind", Then::RestartBehind}};
  for (const auto& [what, then] : cases) {
    SCOPED_TRACE(what);
    testkit::WallShift wall;
    portal_ = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_PORTAL_PROGRAM), wall.env());
    ASSERT_TRUE(wait_until([] { return testkit::reachable_from_netns("phone", "10.0.10.1", 80); }))
        << portal_->output();
    ASSERT_EQ(phone("POST", "/api/insert-coin/start").status, 200);
    const auto locked_at = std::chrono::steady_clock::now();
    ASSERT_EQ(phone("POST", "/api/insert-coin/done").status, 400);
    ASSERT_EQ(phone("POST", "/api/insert-coin/start").status, 429);
    if (then == Then::RestartBehind) {
      kill(portal_);
      // A new boot: the span clock is placed anew, on the clock as it is now.
      std::filesystem::remove(clock::SPAN_CLOCK_PATH);
      wall.step(-3600);
      portal_ = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_PORTAL_PROGRAM), wall.env());
      ASSERT_TRUE(wait_until([] { return testkit::reachable_from_netns("phone", "10.0.10.1", 80); }))
          << portal_->output();
    } else {
      wall.step(then == Then::StepAhead ? 3600 : -3600);
    }
    const Http refused = phone("POST", "/api/insert-coin/start");
    const double since_lock_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - locked_at).count();
    const std::int64_t left_s = refused.json().value("seconds_remaining", std::int64_t{0});
    std::cout << what << ": " << since_lock_s << " s after the lock, " << left_s << " s left of a " << LOCK_S
              << " s lock-out\n";
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_GE(left_s, 1);
    EXPECT_LE(left_s, LOCK_S);
    if (then == Then::RestartBehind) {
      const auto restarted = std::chrono::steady_clock::now();
      EXPECT_TRUE(wait_until([] { return phone("POST", "/api/insert-coin/start").status == 200; },
                             std::chrono::seconds(LOCK_S + 30), TRY_PERIOD))
          << portal_->output();
      const double out_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
      std::cout << what << ": locked out " << out_s << " s after the restart\n";
    }
    kill(portal_);
    auto conn = db::open_db(false);
    conn->execute("DELETE FROM coin_sessions");
    conn->execute("DELETE FROM abuse_throttle");
    conn->commit();
  }
}

// The phone's address taken by another device: the phone's interface gets
// another MAC and forgets the box's, so its next request asks for it and
// the box learns the new MAC, as from a device that took the address.
void take_phone_address_as(const std::string& mac) {
  command::run({"ip", "-n", "phone", "link", "set", "phone0", "address", mac}, 5s);
  command::run({"ip", "-n", "phone", "neigh", "flush", "all"}, 5s);
}

std::string box_neighbour_mac() {
  const auto r = command::run({"ip", "-j", "neigh", "show", "10.0.10.25"}, 5s);
  const auto entries = nlohmann::json::parse(r.out, nullptr, false);
  return entries.is_array() && !entries.empty() ? entries[0].value("lladdr", "") : "";
}

// Another device at the buyer's address neither finishes nor cancels the
// purchase and learns no code; the buyer, back at the address, finishes it.
TEST_F(CoinRestart, AnotherDeviceAtTheBuyersAddressCannotFinishOrCancelThePurchase) {
  start_feeder();
  start_portal();
  const std::string buyer_mac = phone_mac();
  ASSERT_GT(bought_five(), 0);
  const std::string token = page_token();
  take_phone_address_as("02:66:00:00:00:66");
  ASSERT_TRUE(wait_until([] {
    phone("GET", "/health");
    return box_neighbour_mac() == "02:66:00:00:00:66";
  })) << box_neighbour_mac();
  for (const std::string& sent : {std::string(), token}) {
    page_token() = sent;
    const Http done = phone("POST", "/api/insert-coin/done");
    EXPECT_EQ(done.status, 400) << done.body;
    EXPECT_EQ(done.json().value("voucher", nlohmann::json()), nullptr) << done.body;
    EXPECT_EQ(phone("POST", "/api/insert-coin/cancel").json().value("note", ""), "no active session");
  }
  EXPECT_EQ(vouchers(), "");
  EXPECT_EQ(stored_sessions(), 1);
  take_phone_address_as(buyer_mac);
  ASSERT_TRUE(wait_until([&] {
    phone("GET", "/health");
    return box_neighbour_mac() == buyer_mac;
  }));
  page_token() = token;
  const Http done = phone("POST", "/api/insert-coin/done");
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(vouchers(), buyer_mac + "|pending|5\n");
}

// Two purchases on one phone, each ended by a restart before the phone came
// back: each is its own sale with its own saved code. The phone's next visit
// offers both, so no saved code runs out its shelf life unseen, and starts
// neither: the customer connects one.
TEST_F(CoinRestart, TwoPurchasesEndedByRestartsBothReachThePhone) {
  start_feeder();
  start_portal();
  ASSERT_GT(bought_five(), 0);
  kill(portal_);
  start_portal();
  ASSERT_TRUE(portal_->wait_for("finished: 5 coins → voucher ")) << portal_->output();
  ASSERT_GT(bought_five(), 0);
  kill(portal_);
  start_portal();
  ASSERT_TRUE(portal_->wait_for("finished: 5 coins → voucher ")) << portal_->output();
  EXPECT_EQ(stored_sessions(), 0);
  EXPECT_EQ(vouchers(), phone_mac() + "|pending|5\n" + phone_mac() + "|pending|5\n");

  const Http login = phone("GET", "/login");
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(vouchers(), phone_mac() + "|pending|5\n" + phone_mac() + "|pending|5\n");
  const nlohmann::json session = phone("GET", "/api/session").json();
  EXPECT_EQ(session["voucher"], nullptr) << session.dump();
  ASSERT_EQ(session["waiting"].size(), 2u) << session.dump();
  for (const auto& waiting : session["waiting"]) {
    EXPECT_EQ(waiting["saved"], true) << session.dump();
    EXPECT_EQ(waiting["minutes_remaining"], 60) << session.dump();
  }
}

// A second portal started while one serves finds the serving one's
// purchase stored; it must leave it, the slot and the data plane alone and
// go, so the purchase is credited once, by the portal that runs it.
TEST_F(CoinRestart, ASecondPortalChangesNothingOfTheServingOnesPurchase) {
  start_feeder();
  start_portal();
  const std::int64_t session = bought_five();
  ASSERT_GT(session, 0);
  // The phone's class and mark, as the serving portal shaped it.
  client_shaping::_apply_shaping(phone_mac(), "10.0.10.25");

  RunningProgram second(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  const int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status)) << second.output();
  EXPECT_EQ(WEXITSTATUS(status), 1) << second.output();
  EXPECT_NE(second.output().find("ERROR another quillet-portal holds /run/quillet/portal.lock — exiting"),
            std::string::npos)
      << second.output();

  EXPECT_EQ(stored_sessions(), 1);
  EXPECT_EQ(vouchers(), "");
  EXPECT_EQ(feed(1), "ok 1");  // the slot is still the phone's
  EXPECT_NE(command::run({"/usr/sbin/tc", "class", "show", "dev", "eth1"}, 10s).out.find("class htb 1:19 "),
            std::string::npos);
  EXPECT_NE(command::run({"/usr/sbin/nft", "list", "chain", "inet", "quillet", "client_mark"}, 10s)
                .out.find("\"mark:10.0.10.25:"),
            std::string::npos);

  ASSERT_TRUE(wait_until([] { return coin_rows() == 6; })) << feeder_->output();
  const Http done = phone("POST", "/api/insert-coin/done");
  ASSERT_EQ(done.status, 200) << done.body << portal_->output();
  EXPECT_EQ(stored_sessions(), 0);
  EXPECT_EQ(vouchers(), phone_mac() + "|pending|6\n");
}

// Done waits for the coin service to record the coins, which a lock on the
// database holds up; the portal dies in that wait.
TEST_F(CoinRestart, APortalKilledDuringDoneFinishesThePurchaseAtItsNextStart) {
  start_feeder();
  start_portal();
  ASSERT_EQ(phone("POST", "/api/insert-coin/start").status, 200);
  const std::int64_t session = *db::open_db(true)->execute("SELECT id FROM coin_sessions").fetchone()->get_int("id");
  WriteLock lock;
  ASSERT_EQ(feed(5), "ok 5");
  ASSERT_TRUE(feeder_->wait_for("WARNING coin_events insert failed (database is locked); retrying"));
  const std::size_t switched_off = occurrences(feeder_->output(), "slot power → OFF");
  auto done = std::async(std::launch::async, [] { return phone("POST", "/api/insert-coin/done"); });
  ASSERT_TRUE(wait_until([&] { return occurrences(feeder_->output(), "slot power → OFF") > switched_off; }))
      << feeder_->output();
  kill(portal_);
  EXPECT_EQ(done.get().status, 0);
  lock.release();

  start_portal();
  ASSERT_TRUE(portal_->wait_for(fmt::format("INFO stored purchase session {} of 10.0.10.25", session)))
      << portal_->output();
  expect_time_found(session);
}

// A power cut stand-in: the coin service and the portal die at once with
// the coins only in the coin service's journal; the portal comes back
// first, and finishes the purchase once the coin service has recorded them.
TEST_F(CoinRestart, APowerCutLosesNoCoinWhicheverServiceComesBackFirst) {
  start_feeder();
  start_portal();
  ASSERT_EQ(phone("POST", "/api/insert-coin/start").status, 200);
  const std::int64_t session = *db::open_db(true)->execute("SELECT id FROM coin_sessions").fetchone()->get_int("id");
  ASSERT_NO_FATAL_FAILURE(power_cut_with_five_coins_journaled());
  EXPECT_EQ(coin_rows(), 0);

  start_portal();
  ASSERT_TRUE(portal_->wait_for("start-up slot_off failed")) << portal_->output();
  start_feeder();
  ASSERT_TRUE(portal_->wait_for(fmt::format("INFO stored purchase session {} of 10.0.10.25", session)))
      << portal_->output();
  EXPECT_EQ(coin_rows(), 5);
  expect_time_found(session);
}

// The portal restarts while another process holds the database for a
// minute, with the phone's paid purchase stored. Another device asking for
// the slot meanwhile is told the hotspot is starting: no purchase starts
// before the stored one is finished, with its own five coins, and the
// newcomer's coins then buy the newcomer's own voucher. No coin counts twice.
TEST_F(CoinRestart, APortalRestartedDuringALockFinishesTheStoredPurchaseBeforeTheSlotIsHandedOut) {
  settings_store::set_value("portal_coin_countdown_secs", 10);
  start_feeder();
  start_portal();
  const std::int64_t session = bought_five();
  ASSERT_GT(session, 0);
  kill(portal_);
  testkit::WriteLockElsewhere lock(60s);
  portal_ = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_TRUE(wait_until([] { return testkit::reachable_from_netns("phone", "10.0.10.1", 80); }, 60s))
      << portal_->output();
  // The portal serves its pages meanwhile.
  EXPECT_EQ(phone("GET", "/login").status, 200);
  const Http starting = newcomer("/api/insert-coin/start");
  EXPECT_EQ(starting.status, 503) << starting.body;
  EXPECT_EQ(starting.json().value("message", ""), "the hotspot is starting; try again in a moment") << starting.body;
  EXPECT_EQ(feed(1), "err slot off");
  EXPECT_EQ(stored_sessions(), 1);
  // A start on its way as the lock goes waits for nothing, and is served
  // only after the stored purchase, as any other.
  auto asking = std::async(std::launch::async, [] { return newcomer("/api/insert-coin/start"); });
  lock.release();
  EXPECT_NE(asking.get().status, 0);

  ASSERT_TRUE(wait_until([] { return newcomer("/api/insert-coin/start").status == 200; }, 90s)) << portal_->output();
  const std::string out = portal_->output();
  const auto finished = out.find(fmt::format(
      "INFO stored purchase session {} of 10.0.10.25 (MAC {}) finished: 5 coins → voucher ", session, phone_mac()));
  ASSERT_NE(finished, std::string::npos) << out;
  EXPECT_LT(finished, out.find("paying session START for 10.0.10.1")) << out;
  ASSERT_EQ(feed(5), "ok 5");
  ASSERT_TRUE(wait_until([] { return coin_rows() == 10; })) << feeder_->output();
  const Http done = newcomer("/api/insert-coin/done");
  ASSERT_EQ(done.status, 200) << done.body << portal_->output();
  EXPECT_EQ(vouchers(), phone_mac() + "|pending|5\n|pending|5\n");
  EXPECT_EQ(stored_sessions(), 0);
}

// A rate the operator deleted stays deleted: the coin service and the
// portal each upgrade the database at their start, and bring back none.
TEST_F(CoinRestart, ADeletedSeedRateStaysDeletedWhenTheServicesStartAgain) {
  const auto ten_coin_rates = [] {
    return *(*db::open_db(true)->execute("SELECT COUNT(*) FROM rates WHERE coins = 10").fetchone())[0].as_int();
  };
  {
    auto conn = db::open_db(false);
    conn->execute("DELETE FROM rates WHERE coins = 10");
    conn->commit();
  }
  for (int start = 0; start < 2; ++start) {
    start_feeder();
    start_portal();
    EXPECT_EQ(ten_coin_rates(), 0) << start;
    kill(portal_);
    kill(feeder_);
  }
}

// ---- Extensions ---------------------------------------------------------------

class ExtensionRestart : public CoinRestart {
 protected:
  // The phone runs an hour's voucher; an extension of it with five coins
  // recorded; its session id.
  std::int64_t extended_with_five() {
    auto conn = db::open_db(false);
    conn->execute(
        "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, first_used_at, last_seen_at, "
        "expires_at, status, source, paid_pesos, paid_coins, client_ip) "
        "VALUES ('RUNNING', ?, 60, 120, ?, ?, ?, ?, 'active', 'vend', 5, 5, '10.0.10.25')",
        {phone_mac(), clock::now() - 600, clock::now() - 600, clock::now(), clock::now() + 3600});
    conn->commit();
    const Http start = phone("POST", "/api/extend/start");
    EXPECT_EQ(start.status, 200) << start.body;
    return start.json().value("session", std::int64_t{0});
  }
  static std::int64_t minutes_total() {
    return db::open_db(true)
        ->execute("SELECT minutes_total FROM vouchers WHERE code = 'RUNNING'")
        .fetchone()
        ->get_int("minutes_total")
        .value_or(0);
  }
  // The page's Done, naming its session, after the box came back.
  static void expect_told_credited(std::int64_t session) {
    const Http done = phone("POST", "/api/extend/done", nlohmann::json{{"session", session}}.dump());
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json().value("already_credited", false), true) << done.body;
    EXPECT_EQ(done.json()["voucher"].value("new_minutes_total", 0), 120) << done.body;
    EXPECT_EQ(minutes_total(), 120);
  }
};

TEST_F(ExtensionRestart, ADoneAfterARestartHearsTheCoinsWereCredited) {
  start_feeder();
  start_portal();
  const std::int64_t session = extended_with_five();
  ASSERT_EQ(feed(5), "ok 5");
  ASSERT_TRUE(wait_until([] { return coin_rows() == 5; }));
  const Http done = phone("POST", "/api/extend/done", nlohmann::json{{"session", session}}.dump());
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_FALSE(done.json().contains("already_credited"));

  kill(portal_);
  start_portal();
  expect_told_credited(session);
}

// The power cut stand-in: the coins are only in the coin service's journal
// when both die; the portal credits them at its next start, and the page's
// Done then hears so.
TEST_F(ExtensionRestart, ADoneAfterAPowerCutHearsTheCoinsWereCredited) {
  start_feeder();
  start_portal();
  const std::int64_t session = extended_with_five();
  ASSERT_NO_FATAL_FAILURE(power_cut_with_five_coins_journaled());
  start_portal();
  start_feeder();
  ASSERT_TRUE(portal_->wait_for(fmt::format("stored extension session {} of 10.0.10.25 for voucher RUNNING finished: "
                                            "credited",
                                            session)))
      << portal_->output();
  expect_told_credited(session);
}

}  // namespace
}  // namespace quillet
