// The portal program itself, started in the sandbox with a phone in a
// namespace of its own behind a veth: what a customer's device sees, and
// what the start-up and SIGHUP leave in the kernel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "box_fixture.h"
#include "browser_script.h"
#include "client_grants/client_grants.h"
#include "coin_link/coin_link.h"
#include "fake_coin_daemon.h"
#include "fw_conf/fw_conf.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/read_file.h"
#include "portal/coin_token.h"
#include "remote_units/remote_units.h"
#include "running_program.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"
#include "shaper/recording_tc.h"
#include "shaper/shaper.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_portal {
namespace program_test {

using namespace std::chrono_literals;

const std::string PHONE_MAC = "aa:bb:cc:dd:ee:01";

using testkit::occurrences;
using testkit::wait_until;
using testkit::RunningProgram;

// One HTTP request from the phone: "status location" on the first line,
// then the body. A host sent in place of the box's address stands for a
// request the firewall turned to the box; a coin token goes as the page
// sends it.
std::string phone_request(const std::string& method, const std::string& path, const std::string& body = "",
                          const std::string& host = "", const std::string& coin_token = "",
                          std::chrono::seconds timeout = 10s) {
  const std::string script =
      "import http.client,sys\n"
      "c=http.client.HTTPConnection('10.0.10.1',80,timeout=" + std::to_string(timeout.count()) + ")\n"
      "h={'Content-Type':'application/json'} if sys.argv[3] else {}\n"
      "if sys.argv[4]: h['Host']=sys.argv[4]\n"
      "if sys.argv[5]: h['X-Coin-Token']=sys.argv[5]\n"
      "c.request(sys.argv[1],sys.argv[2],body=sys.argv[3] or None,headers=h)\n"
      "r=c.getresponse()\n"
      "print(r.status,r.getheader('Location') or '')\n"
      "sys.stdout.write(r.read().decode())\n";
  const auto r =
      command::run({"ip", "netns", "exec", "phone", "/usr/bin/python3", "-c", script, method, path, body, host,
                    coin_token},
                   timeout + 10s);
  EXPECT_TRUE(r.ok()) << r.err << r.error;
  return r.out;
}

std::string phone_get(const std::string& path) { return phone_request("GET", path); }

// The JSON body of a phone request that must answer 200.
nlohmann::json phone_json(const std::string& method, const std::string& path, const std::string& body = "",
                          const std::string& coin_token = "") {
  const std::string answer = phone_request(method, path, body, "", coin_token);
  EXPECT_EQ(answer.rfind("200 ", 0), 0u) << method << " " << path << ": " << answer;
  const auto newline = answer.find('\n');
  return nlohmann::json::parse(newline == std::string::npos ? "" : answer.substr(newline + 1), nullptr, false);
}

// The MAC of the phone's own interface, as the box's neighbour table holds it.
std::string phone_mac() {
  const auto r = command::run({"ip", "-n", "phone", "-j", "link", "show", "phone0"}, 5s);
  return nlohmann::json::parse(r.out)[0]["address"].get<std::string>();
}

std::string tool(const command::Argv& argv) {
  const auto r = command::run(argv, 10s);
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

class Program : public ::testing::Test {
 protected:
  // Chromium drives the pages in the plain build only: under the sanitizers
  // it takes minutes and reaches no parser that the other cases miss.
  static bool browser_skipped() {
#ifdef __SANITIZE_ADDRESS__
    return true;
#else
    return false;
#endif
  }

  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db();
    client_grants::init();
    remote_units::init();
    testkit::add_lan_client("phone");
    ASSERT_TRUE(fw_conf::write_and_reload().ok);
  }

  // The start-up's rebuild is done and the portal answers the phone: it
  // binds its port only after the rebuild, which a busy machine makes slow.
  static void wait_serving(RunningProgram& portal) {
    ASSERT_TRUE(wait_until([&] { return portal.output().find("active grants") != std::string::npos; }, 120s))
        << portal.output();
    ASSERT_TRUE(testkit::reachable_from_netns("phone", "10.0.10.1", 80)) << portal.output();
  }

  static void add_voucher(const std::string& code, const std::string& mac, const std::string& status) {
    auto conn = db::open_db(false);
    conn->execute(
        "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source, "
        "paid_pesos, paid_coins) VALUES (?, ?, 60, 1440, 1, 4102444800, ?, 'vend', 5, 5)",
        {code, mac, status});
    conn->commit();
  }
};

TEST_F(Program, APhoneIsSentToTheLoginPageAndSeesIt) {
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_TRUE(portal.wait_for("tc reconcile: re-shaped 0 active vouchers")) << portal.output();
  EXPECT_NE(portal.output().find("INFO quillet-portal starting on 10.0.10.1:80"), std::string::npos);
  ASSERT_TRUE(wait_until([] { return command::run({"ip", "netns", "exec", "phone", "/usr/bin/python3", "-c",
                                                    "import socket;socket.create_connection(('10.0.10.1',80),1)"},
                                                   5s)
                                          .ok(); }));

  EXPECT_EQ(phone_get("/generate_204"), "302 /login\n");
  EXPECT_EQ(phone_get("/hotspot-detect.html?x=1"), "302 /login\n");
  EXPECT_EQ(phone_get("/"), "302 /login\n");
  EXPECT_EQ(phone_get("/status"), "302 /login\n");
  EXPECT_EQ(phone_get("/health"), "200 \n{\"status\":\"ok\"}");
  const std::string login = phone_get("/login");
  EXPECT_EQ(login.rfind("200 \n", 0), 0u) << login;
  EXPECT_NE(login.find("Quillet WiFi"), std::string::npos);
  EXPECT_EQ(phone_get("/static/nothing-here.css").rfind("404 ", 0), 0u);
  // A check of the connection under another name ends on the box's own
  // address, where the page's buttons may act.
  const std::string probe_host = "connectivitycheck.gstatic.com";
  EXPECT_EQ(phone_request("GET", "/generate_204", "", probe_host), "302 http://10.0.10.1/login\n");
  EXPECT_EQ(phone_request("GET", "/", "", probe_host), "302 http://10.0.10.1/\n");
  EXPECT_EQ(phone_request("GET", "/login", "", probe_host), "302 http://10.0.10.1/login\n");
  EXPECT_EQ(phone_request("GET", "/status?x=1", "", probe_host), "302 http://10.0.10.1/status?x=1\n");
  EXPECT_EQ(phone_request("GET", "/login", "", "10.0.10.1").rfind("200 \n", 0), 0u);
  // What a device is told, and what changes its state, only under the box's
  // own names: a page under a name rebound to the box's address could read
  // it.
  for (const std::string path : {"/api/session", "/api/status"})
    EXPECT_EQ(phone_request("GET", path, "", "rebound.example"), "403 \n{\"detail\":\"Cross-site request refused\"}")
        << path;
  EXPECT_EQ(phone_request("POST", "/api/voucher/connect", R"({"code":"ABCD2345"})", "rebound.example"),
            "403 \n{\"detail\":\"Cross-site request refused\"}");

  const std::string out = portal.output();
  EXPECT_NE(out.find("INFO captive portal probe: GET /generate_204 → 302 /login"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO login page requested from 10.0.10.25"), std::string::npos) << out;
  EXPECT_NE(out.find("10.0.10.25:"), std::string::npos) << "no access log line\n" << out;
  EXPECT_NE(out.find("\"GET /hotspot-detect.html?x=1 HTTP/1.1\" 302"), std::string::npos) << out;
  EXPECT_EQ(portal.stop(), 0);
}

TEST_F(Program, StartUpReadmitsAndReshapesThePresentDevicesOfActiveVouchersAndGrants) {
  testkit::plant_neighbour("10.0.10.25", PHONE_MAC, "eth1");
  testkit::plant_neighbour("10.0.10.26", "aa:bb:cc:dd:ee:02", "eth1");
  add_voucher("ACTIVE22", PHONE_MAC, "active");
  add_voucher("AWAY2345", "aa:bb:cc:dd:ee:03", "active");  // device not present
  {
    auto conn = db::open_db(false);
    conn->execute(
        "INSERT INTO client_grants (vlan, ros_id, name, mac, limit_uptime_s, status, created_at, updated_at) "
        "VALUES (12, '*1', 'u1', 'aa:bb:cc:dd:ee:02', 600, 'active', 1, 1)");
    conn->commit();
  }
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_TRUE(portal.wait_for("tc reconcile: re-shaped 1 active vouchers (total down=50000 up=20000 kbps)"))
      << portal.output();
  ASSERT_TRUE(portal.wait_for("tc reconcile: re-shaped 1 active grants")) << portal.output();

  const std::string set = tool({"/usr/sbin/nft", "list", "set", "inet", "quillet", "authorized_macs"});
  EXPECT_NE(set.find(PHONE_MAC), std::string::npos) << set;
  EXPECT_NE(set.find("aa:bb:cc:dd:ee:02"), std::string::npos) << set;
  EXPECT_EQ(set.find("aa:bb:cc:dd:ee:03"), std::string::npos) << set;
  const std::string marks = tool({"/usr/sbin/nft", "list", "chain", "inet", "quillet", "client_mark"});
  EXPECT_NE(marks.find("\"mark:10.0.10.25:"), std::string::npos) << marks;
  EXPECT_NE(marks.find("\"mark:10.0.10.26:"), std::string::npos) << marks;
  const std::string classes = tool({"/usr/sbin/tc", "class", "show", "dev", "eth1"});
  EXPECT_NE(classes.find("class htb 1:19 "), std::string::npos) << classes;  // minor 25
  EXPECT_NE(classes.find("class htb 1:1a "), std::string::npos) << classes;  // minor 26

  // A SIGHUP rebuilds the same state again, in place: the classes go on
  // with their counters (the phone's, the total and the default class).
  box_fixture::forward_to("eth1", "10.0.10.25", 5, 0x10019);  // the phone's, as its mark gives them
  box_fixture::forward_to("eth1", "10.0.10.99", 4);  // a device without a class
  const std::map<std::string, long> counted = {{"1:19", 5}, {"1:1", 9}, {"1:ffff", 4}};
  for (const auto& [id, least] : counted) EXPECT_GE(box_fixture::sent_packets("eth1", id), least) << id;
  portal.signal(SIGHUP);
  ASSERT_TRUE(wait_until([&] { return occurrences(portal.output(), "re-shaped 1 active grants") == 2; }))
      << portal.output();
  EXPECT_NE(portal.output().find("INFO SIGHUP received — rebuilding bandwidth tree"), std::string::npos);
  for (const auto& [id, least] : counted) EXPECT_GE(box_fixture::sent_packets("eth1", id), least) << id;
  EXPECT_NE(tool({"/usr/sbin/nft", "list", "chain", "inet", "quillet", "client_mark"}).find("\"mark:10.0.10.25:"),
            std::string::npos);
  EXPECT_EQ(portal.stop(), 0);
}

TEST_F(Program, SignalsDuringARebuildMakeExactlyOneMoreRebuild) {
  shaper::testing::RecordingTc tc;
  tc.delay_seconds(1);
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  // The start-up rebuild is under way once the start lines are out.
  ASSERT_TRUE(portal.wait_for("static:")) << portal.output();
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 3; ++i) {
    portal.signal(SIGHUP);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(wait_until([&] { return occurrences(portal.output(), "active vouchers") >= 2; }, 60s))
      << portal.output();
  std::this_thread::sleep_for(2s);  // room for a third rebuild, which must not come
  const std::string out = portal.output();
  EXPECT_EQ(occurrences(out, "SIGHUP received — rebuilding bandwidth tree"), 3u) << out;
  EXPECT_EQ(occurrences(out, "tc reconcile: re-shaped 0 active vouchers"), 2u) << out;
  std::size_t root_deletes = 0;
  for (const auto& call : tc.calls())
    if (call.size() >= 5 && call[0] == "qdisc" && call[1] == "del" && call[3] == "eth1" && call[4] == "root")
      ++root_deletes;
  EXPECT_EQ(root_deletes, 2u);
  EXPECT_EQ(portal.stop(), 0);
}

TEST_F(Program, APhoneBuysTimeWithCoinsAndConnectsItsCode) {
  testkit::FakeCoinDaemon coin;
  settings_store::set_value("device_role", "vendo");
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal));

  const auto started = phone_json("POST", "/api/insert-coin/start");
  EXPECT_EQ(started["ok"], true);
  const std::string token = started.value("token", "");
  EXPECT_TRUE(coin.slot_on());
  testkit::FakeCoinDaemon::insert_coins(5);
  const auto status = phone_json("GET", "/api/status", "", token);
  EXPECT_EQ(status["coins_in_session"], 5) << status.dump();
  const auto done = phone_json("POST", "/api/insert-coin/done", "", token);
  ASSERT_EQ(done["ok"], true) << done.dump();
  EXPECT_FALSE(coin.slot_on());
  const std::string code = done["voucher"]["code"];

  const auto connected = phone_json("POST", "/api/voucher/connect", nlohmann::json{{"code", code}}.dump());
  ASSERT_EQ(connected["ok"], true) << connected.dump();
  EXPECT_NE(tool({"/usr/sbin/nft", "list", "set", "inet", "quillet", "authorized_macs"}).find(phone_mac()),
            std::string::npos);
  EXPECT_NE(tool({"/usr/sbin/tc", "class", "show", "dev", "eth1"}).find("class htb 1:19 "), std::string::npos);
  EXPECT_EQ(phone_get("/"), "302 /status\n");
  const auto session = phone_json("GET", "/api/session");
  EXPECT_EQ(session["voucher"]["code"], code) << session.dump();
  EXPECT_EQ(portal.stop(), 0);
}

// A purchase a power cut left open is finished into a saved code by the
// next start; after any number of starts since, and another purchase from
// the same phone (a second tab) in between, the page's Done is told which
// purchase was saved and the device's list of codes opens it, so the page
// shows the code and not an error.
TEST_F(Program, ADoneAfterRestartsNamesTheSavedCodeOfItsStoredPurchase) {
  testkit::FakeCoinDaemon coin;
  settings_store::set_value("device_role", "vendo");
  testkit::FakeCoinDaemon::insert_coins(3);
  {
    auto conn = db::open_db(false);
    conn->execute(
        "INSERT INTO coin_sessions (kind, client_ip, mac, baseline_event_count, started_at, token_hash) "
        "VALUES ('purchase', '10.0.10.25', ?, 0, ?, ?)",
        {phone_mac(), clock::span_now(), coin_token_hash("page")});
    conn->commit();
  }
  {
    RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
    ASSERT_TRUE(portal.wait_for("stored purchase session 1 of 10.0.10.25")) << portal.output();
    portal.signal(SIGKILL);
    portal.wait();
  }
  std::int64_t second = 0;
  for (const int start : {2, 3}) {
    SCOPED_TRACE("start " + std::to_string(start));
    RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
    ASSERT_NO_FATAL_FAILURE(wait_serving(portal));
    if (start == 2) {
      const auto tab_b = phone_json("POST", "/api/insert-coin/start");
      ASSERT_EQ(tab_b["ok"], true) << tab_b.dump();
      second = tab_b.value("session", std::int64_t{0});
      testkit::FakeCoinDaemon::insert_coins(1);
      ASSERT_EQ(phone_json("POST", "/api/insert-coin/done", "", tab_b.value("token", ""))["ok"], true);
    }
    EXPECT_EQ(phone_request("POST", "/api/insert-coin/done", "", "", "page"),
              "400 \n{\"ok\":false,\"error\":\"no paying session\",\"saved_session\":1}");
    const auto waiting = phone_json("GET", "/api/session")["waiting"];
    std::set<std::int64_t> named;
    for (const auto& saved : waiting) named.insert(saved.value("session", std::int64_t{0}));
    EXPECT_EQ(named, (std::set<std::int64_t>{1, second})) << waiting.dump();
    EXPECT_EQ(phone_json("GET", "/api/status", "", "page")["saved_session"], 1);
    EXPECT_EQ(portal.stop(), 0);
  }
}

// A portal that died mid-purchase left the slot powered; its sessions are
// gone, so the new one switches the slot off before it serves anyone.
TEST_F(Program, StartUpSwitchesALeftOverSlotOffBeforeItServes) {
  testkit::FakeCoinDaemon coin;
  settings_store::set_value("device_role", "vendo");
  coin_link::slot_on();
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  // Serving: the phone can connect.
  ASSERT_TRUE(wait_until([] { return command::run({"ip", "netns", "exec", "phone", "/usr/bin/python3", "-c",
                                                    "import socket;socket.create_connection(('10.0.10.1',80),1)"},
                                                   5s)
                                          .ok(); }))
      << portal.output();
  EXPECT_FALSE(coin.slot_on());
  // Then the watchdog's first pass, beside the serving, finds no session
  // and the slot off.
  ASSERT_TRUE(wait_until([&] { return coin.commands().size() >= 3; })) << portal.output();
  EXPECT_EQ(coin.commands(), (std::vector<std::string>{"slot on", "slot off", "status"}));
  EXPECT_EQ(portal.stop(), 0);
}

TEST_F(Program, ABrowserBuysTimeWithCoinsAndSeesItCountDown) {
  if (browser_skipped()) GTEST_SKIP() << "browser cases run in the plain build";
  testkit::FakeCoinDaemon coin;
  settings_store::set_value("device_role", "vendo");
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal));
  const auto r = testkit::run_browser_script("phone", QUILLET_BROWSER_PURCHASE_TEST,
                                             {"http://10.0.10.1", testkit::build_path(QUILLET_SCREENSHOT_DIR)});
  EXPECT_TRUE(r.ok()) << r.out << r.err << r.error << portal.output();
  // The start-up's switch-off, then the purchase; the watchdog asks after
  // the slot's state in between.
  std::vector<std::string> switches;
  for (const auto& command : coin.commands())
    if (command != "status") switches.push_back(command);
  ASSERT_GE(switches.size(), 2u);
  EXPECT_EQ(switches[0], "slot off");
  EXPECT_EQ(switches[1], "slot on");
  EXPECT_EQ(portal.stop(), 0);
}

TEST_F(Program, ABrowserOnThePhoneShowsTheLoginPageAndSendsAVoucher) {
  if (browser_skipped()) GTEST_SKIP() << "browser cases run in the plain build";
  // A box with its own slot shows its rate card.
  testkit::FakeCoinDaemon coin;
  settings_store::set_value("device_role", "vendo");
  // The phone is locked out of the slot for 25 more minutes: the page says
  // how long is left.
  const std::int64_t lock_end = clock::now() + 25 * 60;
  {
    auto conn = db::open_db(false);
    conn->execute("INSERT INTO abuse_throttle (key, fail_count, last_attempt_at, locked_until_unix, "
                  "consecutive_locks) VALUES (?, 10, ?, ?, 1)",
                  {"mac:" + phone_mac(), clock::now(), lock_end});
    conn->commit();
  }
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal));
  const auto r = testkit::run_browser_script(
      "phone", QUILLET_BROWSER_TEST,
      {"http://10.0.10.1", testkit::build_path(QUILLET_SCREENSHOT_DIR), std::to_string(lock_end)});
  EXPECT_TRUE(r.ok()) << r.out << r.err << r.error;
  // The form's code went to the portal as JSON.
  EXPECT_NE(portal.output().find("10.0.10.25:"), std::string::npos) << portal.output();
  EXPECT_NE(portal.output().find("\"POST /api/voucher/connect HTTP/1.1\""), std::string::npos) << portal.output();
  EXPECT_EQ(portal.stop(), 0);
}

// A phone holding two codes its customer paused: the login page offers
// both by their codes' ends, resumes one by its row, and the status page
// names the one not running; once the running code's time is up, before a
// billing pass ends it, the page says so and resumes the other, which ends
// the one whose time is up.
TEST_F(Program, ABrowserOnThePhoneIsOfferedEveryPausedCode) {
  if (browser_skipped()) GTEST_SKIP() << "browser cases run in the plain build";
  add_voucher("PAUSEDA2", phone_mac(), "paused");
  add_voucher("PAUSEDB3", phone_mac(), "paused");
  {
    auto conn = db::open_db(false);
    conn->execute("UPDATE vouchers SET manual_pause = 1, first_used_at = 1, last_seen_at = 2");
    conn->execute("UPDATE vouchers SET minutes_used = 40 WHERE code = 'PAUSEDB3'");
    conn->execute("UPDATE vouchers SET minutes_used = 10 WHERE code = 'PAUSEDA2'");
    conn->commit();
  }
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal));
  const auto r = testkit::run_browser_script("phone", QUILLET_BROWSER_WAITING_TEST,
                                             {"http://10.0.10.1", testkit::build_path(QUILLET_SCREENSHOT_DIR)});
  EXPECT_TRUE(r.ok()) << r.out << r.err << r.error << portal.output();
  EXPECT_EQ(r.out, "offered DA2 DB3\n");
  const auto conn = db::open_db(true);
  EXPECT_EQ(conn->execute("SELECT group_concat(code || ' ' || status, ', ') AS s FROM (SELECT code, status FROM "
                          "vouchers ORDER BY code)")
                .fetchone()
                ->get_text("s"),
            "PAUSEDA2 active, PAUSEDB3 expired");
  EXPECT_EQ(portal.stop(), 0);
}

// A phone that holds a code saved for it earlier buys again: it waits in
// line behind another customer (the phone's second address), its page goes
// quiet with coins in and the box saves the purchase for the device. Done
// opens the code that page bought, not the older one, and asks to note it;
// the older code, started from the login page later, is noted too.
TEST_F(Program, ABrowserOpensTheSavedPurchaseItBought) {
  if (browser_skipped()) GTEST_SKIP() << "browser cases run in the plain build";
  testkit::FakeCoinDaemon coin;
  settings_store::set_value("device_role", "vendo");
  // The page's own countdown never ends the purchase before the box does.
  settings_store::set_value("portal_coin_countdown_secs", 300);
  {
    auto conn = db::open_db(false);
    conn->execute(
        "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, shelf_life_minutes, created_at, "
        "expires_at, status, source, paid_pesos, paid_coins) VALUES ('OLDSAV23', ?, 60, 120, 60, ?, ?, 'pending', "
        "'vend', 5, 5)",
        {phone_mac(), clock::now() - 600, clock::now() + 3000});
    conn->commit();
  }
  tool({"ip", "-n", "phone", "addr", "add", "10.0.10.26/24", "dev", "phone0"});
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal));
  const auto r = testkit::run_browser_script(
      "phone", QUILLET_BROWSER_SAVED_TEST,
      {"http://10.0.10.1", testkit::build_path(QUILLET_SCREENSHOT_DIR), "OLDSAV23", "10.0.10.26"});
  EXPECT_TRUE(r.ok()) << r.out << r.err << r.error << portal.output();
  EXPECT_NE(portal.output().find("watchdog finished the purchase of 10.0.10.25"), std::string::npos)
      << portal.output();
  const auto conn = db::open_db(true);
  EXPECT_EQ(conn->execute("SELECT group_concat(status, ' ') AS s FROM (SELECT status FROM vouchers WHERE "
                          "source = 'vend' ORDER BY code = 'OLDSAV23')")
                .fetchone()
                ->get_text("s"),
            "paused active");
  EXPECT_EQ(portal.stop(), 0);
}

// The status page as its codes change under it: a tap the box refuses
// shows its words beside the button and the page shows at once the code
// another page of the phone started; the Pause card says when a pause
// loses its length; the notice of a paused code goes once nothing runs.
TEST_F(Program, ABrowserSeesARefusalBesideItsTapAndTheDevicesStateAtOnce) {
  if (browser_skipped()) GTEST_SKIP() << "browser cases run in the plain build";
  {
    auto conn = db::open_db(false);
    // Validity as the admin's form issues it: far past the minutes, the
    // same as the minutes, none at all (the use-by stays the end).
    for (const auto& [code, minutes, validity] : std::vector<std::tuple<std::string, int, int>>{
             {"LNGVAL23", 60, 1440}, {"SAMEVA45", 30, 30}, {"LASTVA67", 60, 0}})
      conn->execute("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, "
                    "status, source, paid_pesos, paid_coins) VALUES (?, '', ?, ?, ?, ?, 'pending', 'custom', 0, 0)",
                    {code, minutes, validity, clock::now(), clock::now() + 86400});
    conn->commit();
  }
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal));
  const auto r = testkit::run_browser_script("phone", QUILLET_BROWSER_REFUSAL_TEST,
                                             {"http://10.0.10.1", testkit::build_path(QUILLET_SCREENSHOT_DIR),
                                              "LNGVAL23", "SAMEVA45", "LASTVA67"});
  EXPECT_TRUE(r.ok()) << r.out << r.err << r.error << portal.output();
  std::cout << r.out;
  EXPECT_EQ(portal.stop(), 0);
}

// While another process holds the database's write lock past every wait,
// a logout cannot be written: it is answered as the box being busy, with
// words for the customer, and the voucher is not paused behind the page's
// back. Once the lock is free, the logout pauses it.
TEST_F(Program, ALogoutThatCannotBeWrittenIsAnsweredAsFailed) {
  add_voucher("LOCK2345", "", "pending");
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal));
  ASSERT_EQ(phone_json("POST", "/api/voucher/connect", nlohmann::json{{"code", "LOCK2345"}}.dump())["ok"], true);
  const auto status = [] {
    return db::open_db(true)->execute("SELECT status FROM vouchers WHERE code = 'LOCK2345'").fetchone()->get_text(
        "status");
  };

  auto holder = db::open_db(false);
  holder->execute("UPDATE vouchers SET last_seen_at = last_seen_at WHERE code = 'LOCK2345'");
  // Its turn in the portal and then the lock: both within one wait.
  const auto wait = std::chrono::seconds(db::BUSY_TIMEOUT_MS / 1000 + 15);
  const std::string failed = phone_request("POST", "/api/voucher/logout", "", "", "", wait);
  holder->rollback();
  EXPECT_EQ(failed.rfind("503 ", 0), 0u) << failed;
  const auto body = nlohmann::json::parse(failed.substr(failed.find('\n') + 1), nullptr, false);
  EXPECT_EQ(body["ok"], false) << failed;
  EXPECT_EQ(body["message"], "The hotspot is busy just now. Nothing was changed: try again in a moment.") << failed;
  EXPECT_EQ(status(), "active");
  EXPECT_NE(portal.output().find("logout DB update failed: database is locked"), std::string::npos)
      << portal.output();

  EXPECT_EQ(phone_json("POST", "/api/voucher/logout")["ok"], true);
  EXPECT_EQ(status(), "paused");
  EXPECT_EQ(portal.stop(), 0);
}

// A page of another site, opened on the phone, posts to the portal in the
// phone's name (the portal knows it by address alone): both posts are
// refused before their handlers, so the phone's voucher runs on and the
// slot stays off. The portal's own page still pauses the voucher.
TEST_F(Program, AnotherSitesPageCannotPauseTheVoucherOrTakeTheSlot) {
  if (browser_skipped()) GTEST_SKIP() << "browser cases run in the plain build";
  testkit::FakeCoinDaemon coin;
  settings_store::set_value("device_role", "vendo");
  add_voucher("CROSS234", "", "pending");
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_TRUE(portal.wait_for("active grants")) << portal.output();
  ASSERT_EQ(phone_json("POST", "/api/voucher/connect", nlohmann::json{{"code", "CROSS234"}}.dump())["ok"], true);
  const auto browse = [](const std::string& phase) {
    return testkit::run_browser_script("phone", QUILLET_BROWSER_CROSS_SITE_TEST,
                                       {"http://10.0.10.1", testkit::build_path(QUILLET_SCREENSHOT_DIR), phase});
  };
  const auto voucher_status = [] {
    return db::open_db(true)->execute("SELECT status FROM vouchers WHERE code = 'CROSS234'").fetchone()->get_text(
        "status");
  };

  const auto hostile = browse("hostile");
  ASSERT_TRUE(hostile.ok()) << hostile.out << hostile.err << hostile.error << portal.output();
  EXPECT_EQ(hostile.out, "hostile answered\n");
  // Still running, not paused (the firewall's 30 s lease is the session
  // service's to renew, which does not run here).
  EXPECT_EQ(voucher_status(), "active");
  // Only the start-up's switch-off and the watchdog's status checks: the
  // slot never came on.
  const auto commands = coin.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "slot on"), 0);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "slot off"), 1);
  for (const char* path : {"/api/voucher/logout", "/api/insert-coin/start"})
    EXPECT_EQ(occurrences(portal.output(), std::string("\"POST ") + path + " HTTP/1.1\" 403"), 1u)
        << path << portal.output();

  const auto own = browse("own");
  ASSERT_TRUE(own.ok()) << own.out << own.err << own.error << portal.output();
  EXPECT_EQ(own.out, "own pause ok\n");
  EXPECT_EQ(voucher_status(), "paused");
  EXPECT_EQ(portal.stop(), 0);
}

}  // namespace program_test
}  // namespace quillet::quillet_portal
