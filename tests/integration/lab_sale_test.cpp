// A sale end to end over the lab: scripts/lab brings the whole box up in
// namespaces of this sandbox, and the test acts as the customer's phone,
// drops coins through the feeder and watches the firewall, the shaper and
// the session service do their part.
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lab_fixture.h"
#include "tree_paths.h"

namespace quillet {
namespace {

using lab_test::Http;
using lab_test::in_box;
using lab_test::lab;
using lab_test::LAB_DIR;
using lab_test::LOOK_PERIOD;
using lab_test::phone;
using lab_test::PHONE_MAC;
using lab_test::phone_of;
using lab_test::PORTAL;
using lab_test::sql;
using lab_test::WAN_PAGE;
using testkit::wait_until;

// A coin dropped with no coin session open: the acceptor is off, and
// scripts/lab says what the customer must do first.
void expect_slot_off() {
  const auto refused = lab({"coins", "1"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find(R"(The customer must tap "Insert Coin")"), std::string::npos) << refused.err;
}

std::string authorized_macs() { return in_box({"nft", "list", "set", "inet", "quillet", "authorized_macs"}); }

// Bytes sent so far through the phone's HTB class on the LAN side.
long long class_bytes(const std::string& classid) {
  const std::string out = in_box({"tc", "-s", "class", "show", "dev", "eth1", "classid", classid});
  const auto at = out.find("Sent ");
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + 5));
}

// A billed minute of the lab's box: long enough for what a test checks
// while its one-minute voucher runs, short enough to see it run out.
constexpr int MINUTE_S = 20;

// A pass takes the MAC out of the set before it commits the voucher's end,
// and sqlite3 reads the last commit without waiting: the row is read until
// it shows the end, a few seconds at most.
std::string row_once_ended(const std::string& statement, const std::string& ended) {
  std::string row;
  wait_until([&] { return (row = sql(statement)) == ended; }, std::chrono::seconds(10), LOOK_PERIOD);
  return row;
}

// The whole lab with short session timings: a pass every 5 s.
class LabSale : public lab_test::Lab {
 protected:
  void SetUp() override {
    up("session_tick_interval_s=" + std::to_string(MINUTE_S) + " session_idle_timeout_s=15", with_unit());
    if (HasFatalFailure() || IsSkipped()) return;

    // One rate: five coins buy ten minutes, time enough for the checks
    // on a busy machine; run_out then leaves a voucher its last minute.
    sql("UPDATE rates SET active = 0 WHERE coins <> 5; "
        "UPDATE rates SET minutes = 10, validity_minutes = 20 WHERE coins = 5");
  }

  virtual bool with_unit() const { return false; }

  // The phone's class on the LAN: its address's last octet in hex.
  static std::string phone_class() {
    const std::string address = read_file(LAB_DIR + "/quillet-phone-address");
    const int octet = std::stoi(address.substr(address.rfind('.') + 1));
    char id[16];
    std::snprintf(id, sizeof id, "1:%x", octet);
    return id;
  }

  // Connects code at the portal and checks the phone is let through.
  static void connect_and_browse(const std::string& code) {
    const Http connected = phone(PORTAL + "/api/voucher/connect", nlohmann::json{{"code", code}});
    ASSERT_EQ(connected.status, 200) << connected.body;
    EXPECT_EQ(connected.json()["mac"], PHONE_MAC);
    EXPECT_NE(authorized_macs().find(PHONE_MAC), std::string::npos);
    const Http page = phone(WAN_PAGE);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "hello from the lab internet\n");
  }

  // The voucher is left its last minute, and the phone keeps browsing, so
  // the session service sees it present and bills it, until the voucher
  // has run out and the wan host is blocked.
  static void browse_until_blocked(const std::string& code) {
    sql("UPDATE vouchers SET minutes_total = minutes_used + 1 WHERE code = '" + code + "'");
    const bool ended = wait_until(
        [&] {
          const Http page = phone(WAN_PAGE);
          return page.status == 302;
        },
        std::chrono::seconds(180), LOOK_PERIOD);
    ASSERT_TRUE(ended) << sql("SELECT * FROM vouchers");
    EXPECT_EQ(row_once_ended("SELECT status, minutes_used = minutes_total FROM vouchers WHERE code = '" + code + "'",
                             "expired|1\n"),
              "expired|1\n");
    EXPECT_EQ(authorized_macs().find(PHONE_MAC), std::string::npos);
    const Http again = phone(WAN_PAGE);
    EXPECT_NE(again.head.find("Location: " + PORTAL + "/\r\n"), std::string::npos) << again.head;

    // The portal shows the phone as a customer without time: no voucher,
    // the status page sends it to the login page, which sells again.
    EXPECT_EQ(phone(PORTAL + "/api/session").json()["voucher"], nullptr);
    const Http status = phone(PORTAL + "/status");
    EXPECT_EQ(status.status, 302);
    EXPECT_NE(status.head.find("Location: /login"), std::string::npos) << status.head;
    const Http login = phone(PORTAL + "/login");
    EXPECT_EQ(login.status, 200);
    EXPECT_NE(login.body.find("id=\"rates\""), std::string::npos);
  }

};

TEST_F(LabSale, CoinPurchaseBrowsesThroughItsClassUntilTheVoucherRunsOut) {
  // DHCP gave the phone a LAN address, and dnsmasq recorded its lease.
  EXPECT_TRUE(read_file(LAB_DIR + "/quillet-phone-address").starts_with("10.0.10."));
  EXPECT_NE(in_box({"cat", "/var/lib/misc/dnsmasq.leases"}).find(PHONE_MAC), std::string::npos);

  const Http captive = phone(WAN_PAGE);
  EXPECT_EQ(captive.status, 302);
  // Sent on to the box's own address, where the portal's pages can act.
  EXPECT_NE(captive.head.find("Location: " + PORTAL + "/\r\n"), std::string::npos) << captive.head;
  const Http login = phone(PORTAL + "/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find(R"(<li data-coins="5" data-minutes="10" data-validity="20"><span class="r-price">₱5</span>)"
                            R"(<span class="r-main"><span class="r-time">10 min</span>)"),
            std::string::npos)
      << login.body;

  // The slot is powered only while a customer is paying: a coin before
  // that is refused by the acceptor and never counted.
  expect_slot_off();
  const Http start = phone(PORTAL + "/api/insert-coin/start", nlohmann::json::object());
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.json()["ok"], true);
  const std::string token = start.json()["token"];
  const auto fed = lab({"coins", "5"});
  EXPECT_EQ(fed.out, "ok 5\n") << fed.err;
  ASSERT_TRUE(
      wait_until([&] { return phone(PORTAL + "/api/status", std::nullopt, token).json()["coins_in_session"] == 5; },
                 std::chrono::seconds(10), LOOK_PERIOD));
  const Http done = phone(PORTAL + "/api/insert-coin/done", nlohmann::json::object(), token);
  ASSERT_EQ(done.status, 200) << done.body;
  const nlohmann::json voucher = done.json()["voucher"];
  EXPECT_EQ(voucher["minutes"], 10);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM coin_events"), "5\n");

  const std::string code = voucher["code"];
  connect_and_browse(code);
  const std::string classid = phone_class();
  const long long before = class_bytes(classid);
  ASSERT_GE(before, 0) << "no HTB class " << classid;
  EXPECT_EQ(phone(WAN_PAGE).status, 200);
  EXPECT_GT(class_bytes(classid), before);

  browse_until_blocked(code);
}

TEST_F(LabSale, VoucherTypedAtThePortalConnects) {
  sql("INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, shelf_life_minutes, created_at, "
      "expires_at, status, source, paid_pesos, paid_coins) "
      "VALUES ('LAB23456', '', 10, 20, 1440, strftime('%s'), strftime('%s') + 86400, 'pending', 'custom', 5, 0)");
  EXPECT_EQ(phone(WAN_PAGE).status, 302);
  connect_and_browse("lab23456");
  EXPECT_EQ(sql("SELECT status, mac FROM vouchers WHERE code = 'LAB23456'"), "active|" + PHONE_MAC + "\n");
  browse_until_blocked("LAB23456");
}

// The phone's customer taps Done right after the last coins while another
// writer holds the state database: Done answers once the coin service has
// recorded them, and the voucher is paid with every coin dropped.
TEST_F(LabSale, AnImpatientDoneDuringALockCountsEveryCoin) {
  const Http start = phone(PORTAL + "/api/insert-coin/start", nlohmann::json::object());
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string token = start.json()["token"];
  ASSERT_EQ(lab({"coins", "2"}).out, "ok 2\n");
  ASSERT_TRUE(
      wait_until([&] { return phone(PORTAL + "/api/status", std::nullopt, token).json()["coins_in_session"] == 2; },
                 std::chrono::seconds(10), LOOK_PERIOD));

  // Another writer in the box holds the database for 5 s.
  const std::string marker = "/run/quillet/lab-locked";
  std::thread locker([&] {
    lab({"box", "sqlite3", "/var/lib/quillet/state.db", "BEGIN EXCLUSIVE;", ".shell touch " + marker + "; sleep 5",
         "COMMIT;"});
  });
  ASSERT_TRUE(wait_until(
      [&] {
        return lab({"box", "test", "-e", marker}).exit_code == 0;
      },
      std::chrono::seconds(10), LOOK_PERIOD));
  EXPECT_EQ(lab({"coins", "3"}).out, "ok 3\n");
  const Http done = phone(PORTAL + "/api/insert-coin/done", nlohmann::json::object(), token);
  locker.join();
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string code = done.json()["voucher"]["code"];
  EXPECT_EQ(sql("SELECT paid_coins, minutes_total FROM vouchers WHERE code = '" + code + "'"), "5|10\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM coin_events"), "5\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM vouchers"), "1\n");
}

// A phone that locks its screen with coins in stops polling: the box
// finishes the purchase as Done would, bound to the phone, and the phone
// finds its time when it next opens the portal, saved and not yet running
// until the page connects it.
TEST_F(LabSale, APhoneThatStopsPollingWithCoinsInFindsItsTimeLater) {
  ASSERT_EQ(phone(PORTAL + "/api/insert-coin/start", nlohmann::json::object()).status, 200);
  ASSERT_EQ(lab({"coins", "5"}).out, "ok 5\n");
  // Counted, without a poll that would keep the session alive.
  ASSERT_TRUE(wait_until([] { return sql("SELECT COUNT(*) FROM coin_events") == "5\n"; }, std::chrono::seconds(10),
                         LOOK_PERIOD));
  ASSERT_TRUE(
      wait_until([] { return !sql("SELECT code FROM vouchers").empty(); }, std::chrono::seconds(40), LOOK_PERIOD));
  EXPECT_EQ(sql("SELECT mac, status, paid_coins FROM vouchers"), PHONE_MAC + "|pending|5\n");
  expect_slot_off();

  // The phone wakes up and opens the portal: its time is there, saved.
  const Http login = phone(PORTAL + "/login");
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_NE(login.body.find("saved for you"), std::string::npos) << login.body;
  EXPECT_EQ(sql("SELECT status FROM vouchers"), "pending\n");
  const nlohmann::json waiting = phone(PORTAL + "/api/session").json()["waiting"];
  ASSERT_EQ(waiting.size(), 1u) << waiting.dump();
  const Http resumed = phone(PORTAL + "/api/voucher/resume", nlohmann::json{{"resume", waiting[0]["resume"]}});
  EXPECT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(sql("SELECT status FROM vouchers"), "active\n");
  EXPECT_NE(authorized_macs().find(PHONE_MAC), std::string::npos);
  const Http page = phone(WAN_PAGE);
  EXPECT_EQ(page.status, 200);
}

// When the box logged the first line of its log that contains text: the
// seconds of the day, with milliseconds (the box's services share one clock
// and time zone).
std::optional<double> logged_at(const std::string& log, const std::string& text) {
  const std::string lines = read_file(LAB_DIR + "/logs/" + log);
  const auto at = lines.find(text);
  if (at == std::string::npos) return std::nullopt;
  const std::string line = lines.substr(lines.rfind('\n', at) + 1);
  // "YYYY-MM-DD HH:MM:SS,mmm LEVEL message"
  return std::stoi(line.substr(11, 2)) * 3600 + std::stoi(line.substr(14, 2)) * 60 + std::stoi(line.substr(17, 2)) +
         std::stoi(line.substr(20, 3)) / 1000.0;
}

// A voucher is served the minutes paid, and the portal's clock agrees with
// the box. With the lab's minutes of 20 s and a pass every 5 s, a
// two-minute voucher connected at the portal is forwarded for 40 s from
// its connect, as the box's logs time it: never less, and late by no more
// than the ending pass takes. All along /api/session counts down to that
// same end (so its clock reaches 0 as the box cuts the phone off), and its
// balance is never more than its clock.
TEST_F(LabSale, VoucherIsServedTheMinutesPaidAndTheClockEndsWithIt) {
  sql("INSERT INTO vouchers(code, mac, minutes_total, validity_minutes, shelf_life_minutes, created_at, "
      "expires_at, status, source, paid_pesos, paid_coins) "
      "VALUES ('TWO23456', '', 2, 10, 1440, strftime('%s'), strftime('%s') + 86400, 'pending', 'custom', 10, 0)");
  connect_and_browse("TWO23456");
  const std::int64_t paid_until = std::stoll(sql("SELECT first_used_at FROM vouchers WHERE code = 'TWO23456'")) +
                                  2 * MINUTE_S;

  // The phone browses (so it stays present) and watches its clock.
  int clock_reads = 0;
  const bool cut_off = wait_until(
      [&] {
        const nlohmann::json session = phone(PORTAL + "/api/session").json();
        const nlohmann::json& voucher = session["voucher"];
        if (!voucher.is_null()) {
          ++clock_reads;
          // The minute runs from the moment access was granted, in
          // milliseconds; whole seconds shown may round either way.
          EXPECT_NEAR(voucher["effective_ends_at_unix"].get<std::int64_t>(), paid_until, 1) << session.dump();
          const int seconds = voucher["seconds_remaining_validity"];
          EXPECT_EQ(voucher["minutes_remaining"], (seconds + MINUTE_S - 1) / MINUTE_S) << session.dump();
        }
        return phone(WAN_PAGE).status == 302;
      },
      std::chrono::seconds(120), LOOK_PERIOD);
  ASSERT_TRUE(cut_off) << sql("SELECT * FROM vouchers");
  EXPECT_GT(clock_reads, 0);
  EXPECT_EQ(row_once_ended("SELECT status, minutes_used FROM vouchers WHERE code = 'TWO23456'", "expired|2\n"),
            "expired|2\n");

  const auto connected = logged_at("quillet-portal.log", "voucher TWO23456 → MAC");
  const auto ended = logged_at("quillet-session.log", "voucher TWO23456 expired: usage exhausted (2/2 min)");
  ASSERT_TRUE(connected && ended);
  const double served = std::fmod(*ended - *connected + 86400, 86400);
  // The whole second of the connect and its own time, and the ending
  // pass's own time.
  EXPECT_GE(served, 2 * MINUTE_S - 2);
  EXPECT_LE(served, 2 * MINUTE_S + 5);
}

// The lab with a remote coin unit on VLAN 11, bridging a customer's phone.
class LabUnitSale : public LabSale {
 protected:
  bool with_unit() const override { return true; }
};

// A remote unit's sale over the router API, by the python client of the
// api's own tests: argv is the client's source, then the password to log in
// with, the user to add and the box's address. The source goes over as an
// argument: the phone's private /tmp may hide the checkout. Prints the
// login's trap, the add's trap and the new user's id.
std::vector<std::string> unit_sale(const std::string& password, const std::string& user, const std::string& box) {
  const std::string script =
      "import sys, types\n"
      "client = types.ModuleType('routeros_client')\n"
      "exec(compile(sys.argv[1], 'routeros_client.py', 'exec'), client.__dict__)\n"
      "api = client.Api(sys.argv[4])\n"
      "_, _, trap = api.talk('/login', '=name=quillet', '=password=' + sys.argv[2])\n"
      "_, done, trap2 = api.talk('/ip/hotspot/user/add', '=name=' + sys.argv[3], '=password=', "
      "'=limit-uptime=1m', '=comment=1m|5|lab-unit|10m')\n"
      "print(trap, trap2, done.get('ret'))\n";
  return {"/usr/bin/python3", "-c", script, read_file(testkit::source_path("services/api/routeros_client.py")),
          password,           user, box};
}

// The factory password is published with the product: on the fresh lab box
// the phone on the LAN cannot use it to give itself time.
TEST_F(LabSale, TheFactoryRouterPasswordGivesThePhoneNoInternet) {
  std::vector<std::string> args{"phone"};
  for (auto& word : unit_sale("k7m9p2r5", "FREE1", "10.0.10.1")) args.push_back(word);
  const auto added = lab(args);
  EXPECT_EQ(added.out, "cannot log in not logged in None\n") << added.err;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM client_grants"), "0\n");
  EXPECT_NE(phone(PORTAL + "/api/voucher/connect", nlohmann::json{{"code", "FREE1"}}).status, 200);
  EXPECT_EQ(phone(WAN_PAGE).status, 302);
  const std::string own = sql("SELECT value FROM config WHERE key = 'rosapi_pass'");
  EXPECT_EQ(own.size(), 17u) << own;
  EXPECT_EQ(read_file(LAB_DIR + "/logs/quillet-api.log").find(own.substr(0, 16)), std::string::npos);
}

TEST_F(LabUnitSale, HotspotUserAddedByTheUnitConnectsItsCustomer) {
  // The unit's segment is rendered last, restarting the portal and the
  // admin: the box is ready once they answer again.
  EXPECT_EQ(answered_at_ready_, (std::map<std::string, std::string>{
                                    {"quillet-admin", "302"}, {"quillet-api", "5"}, {"quillet-portal", "200"}}));
  // The unit sells a minute and adds the hotspot user over the router API,
  // with the box's own password.
  const std::string own = sql("SELECT value FROM config WHERE key = 'rosapi_pass'");
  ASSERT_FALSE(own.empty());
  std::vector<std::string> args{"unit"};
  for (auto& word : unit_sale(own.substr(0, own.size() - 1), "UNIT2345", "10.0.11.1")) args.push_back(word);
  const auto added = lab(args);
  EXPECT_EQ(added.out, "None None *1\n") << added.err;
  EXPECT_EQ(sql("SELECT vlan, esp_ip FROM remote_units"), "11|10.0.11.2\n");

  // Its customer, on the unit's segment, got a segment address by DHCP and
  // is held at the portal until it connects with the unit's code.
  EXPECT_TRUE(read_file(LAB_DIR + "/quillet-unit-phone-address").starts_with("10.0.11."));
  EXPECT_EQ(phone_of("unit-phone", WAN_PAGE).status, 302);
  const Http connected =
      phone_of("unit-phone", "http://10.0.11.1/api/voucher/connect", nlohmann::json{{"code", "UNIT2345"}});
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(connected.json()["mac"], "02:00:00:00:11:25");
  const Http page = phone_of("unit-phone", WAN_PAGE);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "hello from the lab internet\n");
  // The LAN's phone is still held: the grant is the unit customer's alone.
  EXPECT_EQ(phone(WAN_PAGE).status, 302);
}

}  // namespace
}  // namespace quillet
