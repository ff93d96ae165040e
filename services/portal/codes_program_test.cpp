// The portal program against devices that type codes, each device in a
// namespace of its own with its own address and MAC on the box's LAN
// bridge: guessers at full speed and in a crowd, and the codes that remote
// units wrote as they liked.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "box_fixture.h"
#include "client_grants/client_grants.h"
#include "fw_conf/fw_conf.h"
#include "netns.h"
#include "portal/wrong_codes.h"
#include "platform/command.h"
#include "platform/db.h"
#include "remote_units/remote_units.h"
#include "running_program.h"
#include "sandbox.h"
#include "state_db/state_db.h"
#include "tree_paths.h"
#include "write_lock.h"

namespace quillet::quillet_portal {
namespace {

using namespace std::chrono_literals;
using testkit::occurrences;
using testkit::RunningProgram;

struct Answer {
  int status = 0;
  std::string head;  // the status line and the header fields
  std::string body;
};

// One request from the device in netns on a connection of its own; no
// answer within timeout is status 0.
Answer http(const std::string& netns, const std::string& method, const std::string& path,
            const std::string& body = "", std::chrono::seconds timeout = 10s) {
  const int fd = testkit::connect_from_netns(netns, "10.0.10.1", 80);
  const timeval limit{.tv_sec = timeout.count(), .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 10.0.10.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      method, path, body.size(), body);
  std::string reply;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  Answer answer;
  const auto head_end = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return answer;
  answer.status = std::stoi(reply.substr(9, 3));
  answer.head = reply.substr(0, head_end);
  answer.body = reply.substr(head_end + 4);
  return answer;
}

// Posts code to the connect route from the device in netns.
Answer post_code(const std::string& netns, const std::string& code, std::chrono::seconds timeout = 60s) {
  Answer answer = http(netns, "POST", "/api/voucher/connect", nlohmann::json{{"code", code}}.dump(), timeout);
  if (answer.status == 0) ADD_FAILURE() << "no HTTP answer from " << netns << " for " << code;
  return answer;
}

// Posts each code in turn, as fast as the answers come.
std::vector<Answer> post_codes(const std::string& netns, const std::vector<std::string>& codes) {
  std::vector<Answer> answers;
  for (const auto& code : codes) answers.push_back(post_code(netns, code));
  return answers;
}

// Posts code as a customer would: once more after the wait a refusal
// names, when it names one of at most a few seconds.
std::vector<Answer> post_code_as_told(const std::string& netns, const std::string& code) {
  std::vector<Answer> answers{post_code(netns, code)};
  if (answers.back().status != 429) return answers;
  const auto wait = nlohmann::json::parse(answers.back().body, nullptr, false).value("seconds_remaining", 0);
  if (wait < 1 || wait > 2) return answers;
  std::this_thread::sleep_for(std::chrono::seconds(wait));
  answers.push_back(post_code(netns, code));
  return answers;
}

std::vector<int> statuses(const std::vector<Answer>& answers) {
  std::vector<int> out;
  for (const auto& a : answers) out.push_back(a.status);
  return out;
}

std::string bodies(const std::vector<Answer>& answers) {
  std::string out;
  for (const auto& a : answers) out += a.body + "\n";
  return out;
}

// count codes that no voucher or grant has, distinct from every earlier call's.
std::vector<std::string> wrong_codes(std::size_t count) {
  static std::atomic<int> drawn = 0;
  std::vector<std::string> codes;
  for (std::size_t i = 0; i < count; ++i) codes.push_back(fmt::format("W{:07d}", ++drawn));
  return codes;
}

void sql(const std::string& statement, const db::Params& params = {}) {
  auto conn = db::open_db(false);
  conn->execute(statement, params);
  conn->commit();
}

void add_pending_voucher(const std::string& code) {
  sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source, "
      "paid_pesos, paid_coins) VALUES (?, '', 60, 1440, 1, 4102444800, 'pending', 'vend', 5, 5)",
      {code});
}

std::string authorized_macs() {
  const auto r = command::run({"/usr/sbin/nft", "list", "set", "inet", "quillet", "authorized_macs"}, 10s);
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

// The box's LAN eth1 as a bridge at 10.0.10.1/24 that devices join.
class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db();
    client_grants::init();
    remote_units::init();
    // A fixed address: a bridge that took its ports' lowest would change it
    // as devices join, and the kernel empties the neighbour table each time.
    for (const command::Argv& argv : {command::Argv{"/usr/sbin/ip", "link", "add", "eth1", "address",
                                                    "02:00:00:00:10:01", "type", "bridge"},
                                      command::Argv{"/usr/sbin/ip", "addr", "add", "10.0.10.1/24", "dev", "eth1"},
                                      command::Argv{"/usr/sbin/ip", "link", "set", "eth1", "up"}}) {
      const auto r = command::run(argv, 10s);
      ASSERT_TRUE(r.ok()) << r.err;
    }
    ASSERT_TRUE(fw_conf::write_and_reload().ok);
  }

  struct Device {
    std::string name, mac, ip;  // its namespace, its MAC, its address
  };

  // Devices join the LAN, each a namespace with a veth port of the bridge.
  // Few processes: one ip batch for the box's side, one per device.
  static void join(const std::vector<Device>& devices) {
    const std::size_t before = forwarding_ports();
    std::string box;
    for (const auto& d : devices)
      box += fmt::format(
          "netns add {0}\nlink add lp-{0} type veth peer name wlan0 address {1} netns {0}\n"
          "link set lp-{0} master eth1 up\n",
          d.name, d.mac);
    ASSERT_NO_FATAL_FAILURE(ip_batch("", box));
    for (const auto& d : devices)
      ASSERT_NO_FATAL_FAILURE(
          ip_batch(d.name, fmt::format("link set lo up\naddr add {}/24 dev wlan0\nlink set wlan0 up\n", d.ip)));
    ASSERT_TRUE(testkit::wait_until([&] { return forwarding_ports() == before + devices.size(); }))
        << forwarding_ports();
  }

  static void ip_batch(const std::string& netns, const std::string& commands) {
    const std::string path = "/run/codes-program-test.batch";
    std::ofstream(path) << commands;
    command::Argv argv{"/usr/sbin/ip"};
    if (!netns.empty()) argv.insert(argv.end(), {"-n", netns});
    argv.insert(argv.end(), {"-batch", path});
    const auto r = command::run(argv, 60s);
    ASSERT_TRUE(r.ok()) << r.err << commands;
  }

  static std::size_t forwarding_ports() {
    const auto r = command::run({"/usr/sbin/ip", "-d", "-j", "link", "show", "master", "eth1"}, 10s);
    std::size_t n = 0;
    for (const auto& port : nlohmann::json::parse(r.out, nullptr, false))
      if (port.contains("linkinfo") && port["linkinfo"].value("info_slave_data", nlohmann::json::object())
                                               .value("state", "") == "forwarding")
        ++n;
    return n;
  }

  // The start-up's rebuild is done and the portal answers the device.
  static void wait_serving(RunningProgram& portal, const std::string& device) {
    ASSERT_TRUE(testkit::wait_until([&] { return portal.output().find("active grants") != std::string::npos; }, 120s))
        << portal.output();
    ASSERT_TRUE(testkit::reachable_from_netns(device, "10.0.10.1", 80)) << portal.output();
  }
};

// A device takes a customer's address, then the MAC another customer's
// phone uses, and guesses ten codes under each, refused at once beyond
// the room there is; it goes back to its own, and each customer, never
// seen paying, connects its right code.
TEST_F(Devices, AGuesserOnACustomersAddressOrMacDoesNotKeepItsRightCodeOut) {
  add_pending_voucher("RIGHTA23");
  add_pending_voucher("RIGHTB23");
  const std::string THIEF_MAC = "02:00:00:00:05:01", A_MAC = "02:00:00:00:05:0a", B_MAC = "02:00:00:00:05:0b";
  ASSERT_NO_FATAL_FAILURE(join({{"thief", THIEF_MAC, "10.0.10.25"}}));
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal, "thief"));

  const auto looked_up_or_refused = [](const std::vector<Answer>& answers) {
    for (const auto& a : answers)
      if (a.status != 404 && a.status != 429) return false;
    return true;
  };
  // On customer A's address.
  const auto on_a = post_codes("thief", wrong_codes(10));
  EXPECT_TRUE(looked_up_or_refused(on_a)) << bodies(on_a);
  ASSERT_NO_FATAL_FAILURE(ip_batch("thief", "addr del 10.0.10.25/24 dev wlan0\naddr add 10.0.10.27/24 dev wlan0\n"));
  // The box forgets the thief at that address, as it does once it is gone.
  ASSERT_NO_FATAL_FAILURE(ip_batch("", "neigh del 10.0.10.25 dev eth1\n"));
  ASSERT_NO_FATAL_FAILURE(join({{"customer-a", A_MAC, "10.0.10.25"}}));
  // The guesses just made may have spent the box's allowance for a moment:
  // the customer is then told to try again in a second, and connects.
  const auto a = post_code_as_told("customer-a", "RIGHTA23");
  EXPECT_EQ(a.back().status, 200) << bodies(a);

  // With customer B's MAC.
  ASSERT_NO_FATAL_FAILURE(ip_batch("thief", fmt::format("link set wlan0 address {}\n", B_MAC)));
  const auto as_b = post_codes("thief", wrong_codes(10));
  EXPECT_TRUE(looked_up_or_refused(as_b)) << bodies(as_b);
  ASSERT_NO_FATAL_FAILURE(ip_batch("thief", fmt::format("link set wlan0 address {}\n", THIEF_MAC)));
  ASSERT_NO_FATAL_FAILURE(join({{"customer-b", B_MAC, "10.0.10.41"}}));
  const auto b = post_code_as_told("customer-b", "RIGHTB23");
  EXPECT_EQ(b.back().status, 200) << bodies(b);

  EXPECT_NE(authorized_macs().find(A_MAC), std::string::npos);
  EXPECT_NE(authorized_macs().find(B_MAC), std::string::npos);
  EXPECT_EQ(authorized_macs().find(THIEF_MAC), std::string::npos);
  EXPECT_EQ(portal.stop(), 0);
}

// Two made-up devices guess as fast as the portal answers: each try is
// answered at once, looked up while the box's allowance or the device's
// address has room and refused otherwise, and a first-time customer's
// right code connects meanwhile, as does a device's that paid before.
TEST_F(Devices, GuessersAreAnsweredAtOnceAndCustomersRightCodesConnectMeanwhile) {
  constexpr std::size_t GUESSES = 12;
  add_pending_voucher("FIRST234");
  add_pending_voucher("RIGHT234");
  sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source, "
      "paid_pesos, paid_coins) VALUES ('SPENT234', '02:00:00:00:02:02', 60, 1440, 1, 2, 'expired', 'vend', 5, 5)");
  ASSERT_NO_FATAL_FAILURE(join({{"phone", "02:00:00:00:02:01", "10.0.10.25"},
                                {"paid", "02:00:00:00:02:02", "10.0.10.26"},
                                {"g0", "02:00:00:00:03:00", "10.0.10.100"},
                                {"g1", "02:00:00:00:03:01", "10.0.10.101"}}));
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal, "phone"));

  const auto began = std::chrono::steady_clock::now();
  const std::vector<std::vector<std::string>> codes{wrong_codes(GUESSES), wrong_codes(GUESSES)};
  std::vector<std::vector<Answer>> guessed(codes.size());
  std::vector<Answer> customer, paid;
  {
    std::vector<std::jthread> guessers;
    for (std::size_t n = 0; n < codes.size(); ++n)
      guessers.emplace_back([&, n] { guessed[n] = post_codes(fmt::format("g{}", n), codes[n]); });
    // Once the few saved tries are gone.
    ASSERT_TRUE(testkit::wait_until(
        [&] { return occurrences(portal.output(), "\"POST /api/voucher/connect HTTP/1.1\" 404") >= 6; }));
    customer = post_codes("phone", {"FIRST234"});
    paid = post_codes("paid", {"RIGHT234"});
  }
  EXPECT_EQ(statuses(customer), std::vector<int>{200}) << bodies(customer);
  EXPECT_EQ(statuses(paid), std::vector<int>{200}) << bodies(paid);
  EXPECT_NE(authorized_macs().find("02:00:00:00:02:01"), std::string::npos);
  EXPECT_NE(authorized_macs().find("02:00:00:00:02:02"), std::string::npos);
  std::size_t looked_up = 0;
  for (const auto& answers : guessed)
    for (const auto& a : answers) {
      EXPECT_TRUE(a.status == 404 || a.status == 429) << a.body;
      if (a.status == 404) ++looked_up;
    }
  // The allowance hands out a minute's wrong codes over the minute, each
  // address its few and three a minute.
  const auto minutes =
      static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began).count());
  EXPECT_LE(looked_up, SHARED_WRONG_CODES_PER_MINUTE * (minutes + 1) + codes.size() * (ADDRESS_LOOKUPS_SAVED + 3 * (minutes + 1)));
  // A closing answer's access line follows its connection's end.
  const auto logged_404s = [&] { return occurrences(portal.output(), "\"POST /api/voucher/connect HTTP/1.1\" 404"); };
  testkit::wait_until([&] { return logged_404s() >= looked_up; });
  EXPECT_EQ(logged_404s(), looked_up) << portal.output();
  EXPECT_EQ(portal.stop(), 0);
}

// A crowd of first-time customers types right codes at the same moment
// while the firewall is slow to let devices through: a right code is known
// as soon as it is looked up, so none of them is told of wrong codes.
TEST_F(Devices, ACrowdOfFirstTimeCustomersWithRightCodesIsNeverToldOfWrongCodes) {
  // Fewer than the portal's workers, so every device's try is in at once.
  constexpr int CROWD = 14;
  std::vector<Device> crowd;
  for (int i = 0; i < CROWD; ++i) {
    crowd.push_back({fmt::format("c{}", i), fmt::format("02:00:00:00:06:{:02x}", i), fmt::format("10.0.10.{}", 60 + i)});
    add_pending_voucher(fmt::format("CROWD{:03d}", i));
  }
  ASSERT_NO_FATAL_FAILURE(join(crowd));
  // Devices are let through only once the test opens the gate.
  const std::string gate = testkit::scratch_dir() + "/let-through";
  box_fixture::wrap_tool("/usr/sbin/nft",
                         "[ \"$1 $2\" = 'add element' ] && until [ -e " + gate + " ]; do sleep 0.02; done");
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal, crowd[0].name));

  std::vector<Answer> answers(CROWD);
  {
    std::vector<std::jthread> devices;
    for (int i = 0; i < CROWD; ++i)
      devices.emplace_back([&, i] { answers[i] = post_code(crowd[i].name, fmt::format("CROWD{:03d}", i)); });
    // Every code is written or refused before anyone is let through.
    const auto written = [] {
      return db::open_db(true)->execute("SELECT count(*) AS n FROM vouchers WHERE status = 'active'").fetchone()->get_int("n").value_or(0);
    };
    ASSERT_TRUE(testkit::wait_until(
        [&] { return written() + static_cast<std::int64_t>(occurrences(portal.output(), "\" 429")) == CROWD; }, 60s))
        << portal.output();
    std::ofstream(gate).put('\n');
  }
  EXPECT_EQ(statuses(answers), std::vector<int>(CROWD, 200)) << bodies(answers);
  EXPECT_EQ(portal.stop(), 0);
}

// Remote units keep their codes as they wrote them; the box's own codes may
// be typed in groups.
TEST_F(Devices, CodesAsTheUnitWroteThemAndABoxCodeTypedInGroupsConnect) {
  add_pending_voucher("P2NWQTVB");
  add_pending_voucher("CD 34");
  sql("UPDATE vouchers SET source = 'esp', source_vlan = 11 WHERE code = 'CD 34'");
  sql("INSERT INTO client_grants (vlan, ros_id, name, mac, status, limit_uptime_s, used_s, created_at, updated_at) "
      "VALUES (10, '*1', 'ab-12', '', 'idle', 3600, 0, 1, 1)");
  struct Case {
    Device device;
    std::string typed, code;
  };
  const Case cases[] = {
      {{"unitgrant", "02:00:00:00:04:01", "10.0.10.41"}, "ab-12", "AB-12"},
      {{"central", "02:00:00:00:04:02", "10.0.10.42"}, "cd 34", "CD 34"},
      {{"grouped", "02:00:00:00:04:03", "10.0.10.43"}, "p2nw-qtvb", "P2NWQTVB"},
  };
  std::vector<Device> devices;
  for (const auto& c : cases) devices.push_back(c.device);
  ASSERT_NO_FATAL_FAILURE(join(devices));
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal, cases[0].device.name));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto answers = post_codes(c.device.name, {c.typed});
    ASSERT_EQ(statuses(answers), std::vector<int>{200}) << bodies(answers);
    const auto reply = nlohmann::json::parse(answers.front().body);
    EXPECT_EQ(reply["voucher"]["code"], c.code);
    EXPECT_EQ(reply["mac"], c.device.mac);
    EXPECT_NE(authorized_macs().find(c.device.mac), std::string::npos);
  }
  const auto grant = client_grants::get_grant_by_name(10, "ab-12");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->mac, "02:00:00:00:04:01");
  const auto conn = db::open_db(true);
  for (const auto& [code, mac] : {std::pair{"CD 34", "02:00:00:00:04:02"}, std::pair{"P2NWQTVB", "02:00:00:00:04:03"}}) {
    const auto row = conn->execute("SELECT mac FROM vouchers WHERE code = ? AND status = 'active'", {code}).fetchone();
    EXPECT_EQ(row ? row->get_text("mac") : std::nullopt, std::optional<std::string>(mac)) << code;
  }
  EXPECT_EQ(portal.stop(), 0);
}


std::string status_of(const std::string& code) {
  const auto row = db::open_db(true)->execute("SELECT status FROM vouchers WHERE code = ?", {code}).fetchone();
  return row ? row->get_text("status").value_or("") : "";
}

// A crowd of made-up devices, each with its own MAC and address, guesses
// codes as fast as the portal answers, one connection each. Meanwhile
// another customer's login page, coin poll and right code are answered
// while the crowd still guesses (it gives up after CROWD_GUESSES_FOR, far
// longer than any of them takes), and a refused guess says when to come
// back.
TEST_F(Devices, ACrowdOfMadeUpDevicesGuessingCodesHoldsNoOtherCustomer) {
  constexpr int CROWD = 96;
  constexpr auto CROWD_GUESSES_FOR = 20s;
  add_pending_voucher("FIRST234");
  std::vector<Device> devices{{"buyer", "02:00:00:00:07:01", "10.0.10.25"}};
  for (int i = 0; i < CROWD; ++i)
    devices.push_back({fmt::format("m{}", i), fmt::format("02:00:00:00:08:{:02x}", i), fmt::format("10.0.10.{}", 100 + i)});
  ASSERT_NO_FATAL_FAILURE(join(devices));
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal, "buyer"));

  const auto crowd_until = std::chrono::steady_clock::now() + CROWD_GUESSES_FOR;
  std::atomic<bool> customer_done = false;
  std::mutex refused_mutex;
  std::optional<Answer> refused;
  Answer login, poll, connected;
  bool answered_while_crowd_guessed = false;
  {
    std::vector<std::jthread> crowd;
    for (int i = 1; i <= CROWD; ++i)
      crowd.emplace_back([&, i] {
        while (!customer_done && std::chrono::steady_clock::now() < crowd_until) {
          Answer a;
          try {
            a = http(devices[i].name, "POST", "/api/voucher/connect",
                     nlohmann::json{{"code", wrong_codes(1).front()}}.dump());
          } catch (const std::exception&) {
            continue;
          }
          std::lock_guard lock(refused_mutex);
          if (a.status == 429 && !refused) refused = a;
        }
      });
    // The few saved tries are gone: every guess now meets the allowance.
    ASSERT_TRUE(testkit::wait_until(
        [&] { return occurrences(portal.output(), "\"POST /api/voucher/connect HTTP/1.1\" 404") > SHARED_TRIES_SAVED; }));
    login = http("buyer", "GET", "/login");
    poll = http("buyer", "GET", "/api/status");
    connected = post_code("buyer", "FIRST234", 60s);
    answered_while_crowd_guessed = std::chrono::steady_clock::now() < crowd_until;
    customer_done = true;
  }
  EXPECT_EQ(login.status, 200) << login.head;
  EXPECT_EQ(poll.status, 200) << poll.head;
  EXPECT_EQ(connected.status, 200) << connected.body;
  EXPECT_TRUE(answered_while_crowd_guessed);
  EXPECT_EQ(status_of("FIRST234"), "active");
  EXPECT_NE(authorized_macs().find("02:00:00:00:07:01"), std::string::npos);
  ASSERT_TRUE(refused) << "the crowd was never refused";
  EXPECT_NE(refused->head.find("\r\nRetry-After: "), std::string::npos) << refused->head;
  EXPECT_NE(refused->body.find("Too many wrong codes on this hotspot just now. Try again in "), std::string::npos)
      << refused->body;
  EXPECT_EQ(portal.stop(), 0);
}

// Another process holds the database's write lock: a login page of a
// device with nothing to resume reads, and never waits for the lock.
TEST_F(Devices, ALoginPageDuringAnotherProcesssWriteLockIsAnsweredAtOnce) {
  ASSERT_NO_FATAL_FAILURE(join({{"visitor", "02:00:00:00:09:01", "10.0.10.25"}}));
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal, "visitor"));
  testkit::WriteLockElsewhere lock;
  const Answer login = http("visitor", "GET", "/login", "", 60s);
  lock.release();
  EXPECT_EQ(login.status, 200) << login.head;
  EXPECT_EQ(portal.output().find("database is locked"), std::string::npos) << portal.output();
  EXPECT_EQ(portal.stop(), 0);
}

// Another process holds the write lock for a while. Customers' connects
// and pauses meanwhile are each answered before it lets go, saying the box
// is busy, and nothing of theirs changed.
TEST_F(Devices, CustomersChangesDuringAnotherProcesssLockAreAnsweredBusyBeforeItGoes) {
  constexpr int CUSTOMERS = 6;
  // Longer than one wait for the lock, shorter than two.
  constexpr auto HELD = 9s;
  std::vector<Device> customers;
  for (int i = 0; i < CUSTOMERS; ++i) {
    customers.push_back({fmt::format("lk{}", i), fmt::format("02:00:00:00:0a:{:02x}", i), fmt::format("10.0.10.{}", 60 + i)});
    add_pending_voucher(fmt::format("LOCKD{:03d}", i));
    // Every other customer's code runs, to be paused.
    if (i % 2) sql("UPDATE vouchers SET status = 'active', mac = ?, first_used_at = 1 WHERE code = ?",
                   {customers.back().mac, fmt::format("LOCKD{:03d}", i)});
  }
  ASSERT_NO_FATAL_FAILURE(join(customers));
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal, customers[0].name));

  std::vector<Answer> answers(CUSTOMERS);
  bool answered_while_held = false;
  {
    testkit::WriteLockElsewhere lock(HELD);
    {
      std::vector<std::jthread> changes;
      for (int i = 0; i < CUSTOMERS; ++i)
        changes.emplace_back([&, i] {
          answers[i] = i % 2 ? http(customers[i].name, "POST", "/api/voucher/logout", "", 60s)
                             : post_code(customers[i].name, fmt::format("LOCKD{:03d}", i), 60s);
        });
    }
    answered_while_held = lock.held();
  }
  EXPECT_TRUE(answered_while_held);
  for (int i = 0; i < CUSTOMERS; ++i) {
    SCOPED_TRACE(customers[i].name);
    EXPECT_EQ(answers[i].status, 503) << answers[i].body;
    EXPECT_NE(answers[i].body.find("The hotspot is busy just now. Nothing was changed: try again in a moment."),
              std::string::npos)
        << answers[i].body;
    EXPECT_EQ(status_of(fmt::format("LOCKD{:03d}", i)), i % 2 ? "active" : "pending");
  }
  EXPECT_EQ(portal.stop(), 0);
}

// A customer types the code already running on the device again while the
// firewall's tools are slow: it is answered at once, without their work,
// whether the code is the box's own or a grant of the segment's unit.
TEST_F(Devices, ARetypedRunningCodeIsAnsweredWithoutFirewallWork) {
  add_pending_voucher("AGAIN234");
  sql("INSERT INTO client_grants (vlan, ros_id, name, mac, status, limit_uptime_s, used_s, created_at, updated_at) "
      "VALUES (10, '*1', 'ab-12', '', 'idle', 3600, 0, 1, 1)");
  struct Case {
    Device device;
    std::string first, again, code;
    std::function<std::string()> status;
  };
  const Case cases[] = {
      {{"retyper", "02:00:00:00:0b:01", "10.0.10.25"}, "AGAIN234", "again234", "AGAIN234",
       [&] { return status_of("AGAIN234"); }},
      {{"granted", "02:00:00:00:0b:02", "10.0.10.26"}, "ab-12", "AB-12", "AB-12",
       [] { return client_grants::get_grant_by_name(10, "ab-12").value_or(client_grants::GrantRecord{}).status; }},
  };
  std::vector<Device> devices;
  for (const auto& c : cases) devices.push_back(c.device);
  ASSERT_NO_FATAL_FAILURE(join(devices));
  const std::string gate = testkit::scratch_dir() + "/let-through";
  box_fixture::wrap_tool("/usr/sbin/nft",
                         "[ \"$1 $2\" = 'add element' ] && until [ -e " + gate + " ]; do sleep 0.02; done");
  std::ofstream(gate).put('\n');
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal, cases[0].device.name));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::ofstream(gate).put('\n');
    ASSERT_EQ(post_code(c.device.name, c.first).status, 200);
    std::filesystem::remove(gate);
    std::atomic<bool> answered = false;
    Answer again;
    std::jthread retyping([&] {
      again = post_code(c.device.name, c.again, 120s);
      answered = true;
    });
    const bool while_held = testkit::wait_until([&] { return answered.load(); }, 60s);
    std::ofstream(gate).put('\n');
    retyping.join();
    EXPECT_TRUE(while_held) << "the retyped code waited for the firewall";
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(nlohmann::json::parse(again.body, nullptr, false)["voucher"]["code"], c.code) << again.body;
    EXPECT_EQ(c.status(), "active");
  }
  EXPECT_EQ(portal.stop(), 0);
}

// Devices each have a connect held at the firewall and then a pause that
// waits behind it: every pause waits parked, holding no thread, and runs
// once its device's connect is done, in that order. The connects hold half
// of the portal's slow workers, so pauses waiting on threads would leave
// none; meanwhile another customer's login page and a further device's
// pause are answered, and a third change of a device whose change runs and
// another waits is answered busy at once. (All within the firewall tool's
// time-out, which ends the held connects.)
TEST_F(Devices, DevicesWaitingChangesHoldNoThreadAndRunInTurn) {
  constexpr int HELD = 8;
  std::vector<Device> held, all{{"visitor", "02:00:00:00:0c:f1", "10.0.10.25"}, {"other", "02:00:00:00:0c:f2", "10.0.10.26"}};
  for (int i = 0; i < HELD; ++i) {
    held.push_back({fmt::format("h{}", i), fmt::format("02:00:00:00:0c:{:02x}", i), fmt::format("10.0.10.{}", 60 + i)});
    all.push_back(held.back());
    add_pending_voucher(fmt::format("HELD{:04d}", i));
  }
  add_pending_voucher("OTHER234");
  sql("UPDATE vouchers SET status = 'active', mac = '02:00:00:00:0c:f2', first_used_at = 1 WHERE code = 'OTHER234'");
  ASSERT_NO_FATAL_FAILURE(join(all));
  const std::string gate = testkit::scratch_dir() + "/let-through";
  box_fixture::wrap_tool("/usr/sbin/nft",
                         "[ \"$1 $2\" = 'add element' ] && until [ -e " + gate + " ]; do sleep 0.02; done");
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM), {"QUILLET_LOG_LEVEL=DEBUG"});
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal, "visitor"));

  std::vector<Answer> connects(HELD), pauses(HELD);
  std::atomic<int> pauses_answered = 0;
  Answer login, other_pause, third;
  {
    std::vector<std::jthread> changes;
    for (int i = 0; i < HELD; ++i)
      changes.emplace_back([&, i] { connects[i] = post_code(held[i].name, fmt::format("HELD{:04d}", i), 120s); });
    const auto active = [] {
      return db::open_db(true)->execute("SELECT count(*) AS n FROM vouchers WHERE status = 'active'").fetchone()->get_int("n").value_or(0);
    };
    // Every connect has written its rows and waits for the firewall.
    ASSERT_TRUE(testkit::wait_until([&] { return active() == HELD + 1; }, 60s)) << portal.output();
    for (int i = 0; i < HELD; ++i)
      changes.emplace_back([&, i] {
        pauses[i] = http(held[i].name, "POST", "/api/voucher/logout", "", 120s);
        ++pauses_answered;
      });
    const auto waiting = [&] { return static_cast<int>(occurrences(portal.output(), "waits behind its running one")); };
    ASSERT_TRUE(testkit::wait_until([&] { return waiting() + pauses_answered == HELD; }, 60s)) << portal.output();
    EXPECT_EQ(waiting(), HELD);
    {
      std::jthread page([&] { login = http("visitor", "GET", "/login", "", 60s); });
      std::jthread pause([&] { other_pause = http("other", "POST", "/api/voucher/logout", "", 60s); });
      third = http(held[0].name, "POST", "/api/voucher/logout", "", 60s);
    }
    std::ofstream(gate).put('\n');
  }
  EXPECT_EQ(login.status, 200) << login.head;
  EXPECT_EQ(other_pause.status, 200) << other_pause.body;
  EXPECT_EQ(status_of("OTHER234"), "paused");
  EXPECT_EQ(third.status, 409) << third.body;
  EXPECT_NE(third.body.find("Still working on your last request. Try again in a moment."), std::string::npos) << third.body;
  for (int i = 0; i < HELD; ++i) {
    SCOPED_TRACE(held[i].name);
    EXPECT_EQ(connects[i].status, 200) << connects[i].body;
    EXPECT_EQ(pauses[i].status, 200) << pauses[i].body;
    EXPECT_EQ(status_of(fmt::format("HELD{:04d}", i)), "paused");
  }
  EXPECT_EQ(portal.stop(), 0);
}

bool in_set(const std::string& mac) { return authorized_macs().find(mac) != std::string::npos; }

// Whether the LAN holds the download class of the device at that address.
bool has_class(const std::string& ip) {
  const auto r = command::run({"/usr/sbin/tc", "class", "show", "dev", "eth1"}, 10s);
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out.find(fmt::format("class htb 1:{:x} ", std::stoi(ip.substr(ip.rfind('.') + 1)))) != std::string::npos;
}

void run_tool(const command::Argv& argv) {
  const auto r = command::run(argv, 10s);
  ASSERT_TRUE(r.ok()) << r.err;
}

void drop_from_set(const std::string& mac) {
  run_tool({"/usr/sbin/nft", "delete", "element", "inet", "quillet", "authorized_macs", "{ " + mac + " }"});
}

// The device's download class goes, as a tree built again without its
// clients leaves it.
void drop_class(const std::string& ip) {
  const int octet = std::stoi(ip.substr(ip.rfind('.') + 1));
  run_tool({"/usr/sbin/tc", "class", "del", "dev", "eth1", "classid", fmt::format("1:{:x}", octet)});
}

// A code typed again where it runs, after the device lost its set entry (a
// rule file loaded again, renewals that failed) or its class, gives it
// back at once: the box's own code and a unit's grant alike, with no
// session service running to do it later.
TEST_F(Devices, ARetypedRunningCodeGivesTheDeviceBackWhatItLost) {
  struct Case {
    Device device;
    std::string code;
    bool set_entry;  // else the class is lost
  };
  const Case cases[] = {
      {{"vset", "02:00:00:00:0d:01", "10.0.10.31"}, "LOSTA234", true},
      {{"vclass", "02:00:00:00:0d:02", "10.0.10.32"}, "LOSTB234", false},
      {{"gset", "02:00:00:00:0d:03", "10.0.10.33"}, "gr-31", true},
      {{"gclass", "02:00:00:00:0d:04", "10.0.10.34"}, "gr-32", false},
  };
  std::vector<Device> devices;
  for (const auto& c : cases) {
    devices.push_back(c.device);
    if (c.code.rfind("gr-", 0) == 0)
      sql("INSERT INTO client_grants (vlan, ros_id, name, mac, status, limit_uptime_s, used_s, created_at, updated_at) "
          "VALUES (10, ?, ?, '', 'idle', 3600, 0, 1, 1)",
          {"*" + c.device.name, c.code});
    else
      add_pending_voucher(c.code);
  }
  ASSERT_NO_FATAL_FAILURE(join(devices));
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal, devices[0].name));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.name);
    ASSERT_EQ(post_code(c.device.name, c.code).status, 200);
    ASSERT_TRUE(in_set(c.device.mac));
    ASSERT_TRUE(has_class(c.device.ip));
    if (c.set_entry)
      ASSERT_NO_FATAL_FAILURE(drop_from_set(c.device.mac));
    else
      ASSERT_NO_FATAL_FAILURE(drop_class(c.device.ip));
    const Answer again = post_code(c.device.name, c.code);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_TRUE(in_set(c.device.mac));
    EXPECT_TRUE(has_class(c.device.ip));
  }
  EXPECT_EQ(portal.stop(), 0);
}

// Made-up devices with nothing active log out: each is answered from
// reads, and not one nft or tc process runs for them. A device that still
// has a set entry or a class with nothing active loses it at its logout.
TEST_F(Devices, MadeUpDevicesLogoutsWithNothingActiveRunNoTool) {
  constexpr int MADE_UP = 6;
  std::vector<Device> made_up, all{{"stale", "02:00:00:00:0e:01", "10.0.10.41"}, {"classed", "02:00:00:00:0e:02", "10.0.10.42"}};
  for (int i = 0; i < MADE_UP; ++i) {
    made_up.push_back({fmt::format("mu{}", i), fmt::format("02:00:00:00:0e:{:02x}", 0x10 + i), fmt::format("10.0.10.{}", 60 + i)});
    all.push_back(made_up.back());
  }
  add_pending_voucher("ENDED234");
  ASSERT_NO_FATAL_FAILURE(join(all));
  const std::string calls = testkit::scratch_dir() + "/tool-calls";
  for (const char* tool : {"/usr/sbin/nft", "/usr/sbin/tc"})
    box_fixture::wrap_tool(tool, fmt::format("echo \"{} $*\" >> {}", tool, calls));
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal, "stale"));
  // "stale" has only a set entry left; "classed" a set entry and its class,
  // its code ended by the session service.
  run_tool({"/usr/sbin/nft", "add", "element", "inet", "quillet", "authorized_macs", "{ 02:00:00:00:0e:01 }"});
  ASSERT_EQ(post_code("classed", "ENDED234").status, 200);
  sql("UPDATE vouchers SET status = 'expired' WHERE code = 'ENDED234'");
  ASSERT_TRUE(has_class("10.0.10.42"));

  std::filesystem::remove(calls);
  for (const auto& d : made_up) {
    SCOPED_TRACE(d.name);
    const Answer out = http(d.name, "POST", "/api/voucher/logout");
    EXPECT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(nlohmann::json::parse(out.body, nullptr, false).value("vouchers_paused", -1), 0) << out.body;
  }
  std::string ran;
  std::getline(std::ifstream(calls), ran, '\0');
  EXPECT_EQ(ran, "");

  for (const auto& d : {all[0], all[1]}) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(http(d.name, "POST", "/api/voucher/logout").status, 200);
    EXPECT_FALSE(in_set(d.mac));
    EXPECT_FALSE(has_class(d.ip));
  }
  EXPECT_EQ(portal.stop(), 0);
}

// A customer taps Resume twice while the firewall is slow, then Pause:
// the second Resume joins the first and gets its answer, and the Pause
// waits behind them and pauses.
TEST_F(Devices, ADoubleTappedResumeThenPausePauses) {
  const Device tapper{"tapper", "02:00:00:00:0f:01", "10.0.10.51"};
  add_pending_voucher("TAPPED23");
  sql("UPDATE vouchers SET status = 'paused', manual_pause = 1, mac = ?, client_ip = ?, first_used_at = 1, "
      "last_seen_at = 1 WHERE code = 'TAPPED23'",
      {tapper.mac, tapper.ip});
  const auto row = db::open_db(true)->execute("SELECT rowid FROM vouchers WHERE code = 'TAPPED23'").fetchone();
  const std::string resume = nlohmann::json{{"resume", fmt::format("v{}", row->get_int("rowid").value_or(0))}}.dump();
  ASSERT_NO_FATAL_FAILURE(join({tapper}));
  const std::string gate = testkit::scratch_dir() + "/let-through";
  box_fixture::wrap_tool("/usr/sbin/nft",
                         "[ \"$1 $2\" = 'add element' ] && until [ -e " + gate + " ]; do sleep 0.02; done");
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM), {"QUILLET_LOG_LEVEL=DEBUG"});
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal, tapper.name));

  const auto parked = [&] {
    return occurrences(portal.output(), "joins its identical running one") +
           occurrences(portal.output(), "waits behind its running one");
  };
  Answer first, second, pause;
  std::atomic<bool> paused_answered = false;
  {
    std::jthread tap1([&] { first = http(tapper.name, "POST", "/api/voucher/resume", resume, 120s); });
    // The first Resume has written its row and waits for the firewall.
    ASSERT_TRUE(testkit::wait_until([] { return status_of("TAPPED23") == "active"; }, 60s)) << portal.output();
    std::jthread tap2([&] { second = http(tapper.name, "POST", "/api/voucher/resume", resume, 120s); });
    ASSERT_TRUE(testkit::wait_until([&] { return parked() == 1; }, 60s)) << portal.output();
    std::jthread tap3([&] {
      pause = http(tapper.name, "POST", "/api/voucher/logout", "", 120s);
      paused_answered = true;
    });
    ASSERT_TRUE(testkit::wait_until([&] { return parked() == 2 || paused_answered; }, 60s)) << portal.output();
    std::ofstream(gate).put('\n');
  }
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(pause.status, 200) << pause.body;
  EXPECT_EQ(nlohmann::json::parse(pause.body, nullptr, false).value("vouchers_paused", -1), 1) << pause.body;
  EXPECT_EQ(status_of("TAPPED23"), "paused");
  EXPECT_FALSE(in_set(tapper.mac));
  EXPECT_EQ(portal.stop(), 0);
}

// A customer taps Pause and Connect of the same code while the firewall is
// slow, each tap sent once the one before runs or waits. A tap the same as
// the running change joins it only while nothing waits behind it; one that
// a waiting change would undo is answered busy. Each answer holds for the
// code's final state: it is as the last tap answered done says.
TEST_F(Devices, EveryAnswerToTapsOnASlowFirewallHoldsForTheCodesFinalState) {
  enum class Tap { Pause, Connect };
  struct Case {
    const char* what;
    bool starts_active;
    std::vector<Tap> taps;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {"pause, connect of the same code, pause", true, {Tap::Pause, Tap::Connect, Tap::Pause}, {200, 200, 409}},
      {"connect, pause, connect of the same code", false, {Tap::Connect, Tap::Pause, Tap::Connect}, {200, 200, 409}},
      {"pause, pause", true, {Tap::Pause, Tap::Pause}, {200, 200}},
      {"pause, pause, connect of the same code", true, {Tap::Pause, Tap::Pause, Tap::Connect}, {200, 200, 200}},
  };
  const Device tapper{"tapper", "02:00:00:00:0f:02", "10.0.10.52"};
  ASSERT_NO_FATAL_FAILURE(join({tapper}));
  const std::string reached = testkit::scratch_dir() + "/reached", gate = testkit::scratch_dir() + "/let-through";
  box_fixture::wrap_tool("/usr/sbin/nft", "case \"$1 $2\" in 'add element'|'delete element') touch " + reached +
                                              "; until [ -e " + gate + " ]; do sleep 0.02; done;; esac");
  std::ofstream(gate).put('\n');
  RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM), {"QUILLET_LOG_LEVEL=DEBUG"});
  ASSERT_NO_FATAL_FAILURE(wait_serving(portal, tapper.name));
  const auto parked = [&] {
    return occurrences(portal.output(), "joins its identical running one") +
           occurrences(portal.output(), "waits behind its running one");
  };

  char letter = 'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string code = fmt::format("TAPS{}234", letter++);
    add_pending_voucher(code);
    ASSERT_EQ(post_code(tapper.name, code).status, 200);
    if (!c.starts_active) {
      ASSERT_EQ(http(tapper.name, "POST", "/api/voucher/logout").status, 200);
    }
    std::filesystem::remove(gate);
    std::filesystem::remove(reached);

    std::vector<Answer> answers(c.taps.size());
    std::vector<std::atomic<bool>> answered(c.taps.size());
    {
      std::vector<std::jthread> taps;
      for (std::size_t i = 0; i < c.taps.size(); ++i) {
        const std::size_t before = parked();
        taps.emplace_back([&, i] {
          answers[i] = c.taps[i] == Tap::Connect ? post_code(tapper.name, code, 120s)
                                                 : http(tapper.name, "POST", "/api/voucher/logout", "", 120s);
          answered[i] = true;
        });
        // The first tap holds the firewall; each later one waits, joins or
        // is answered before the next is sent.
        const auto sent = [&] { return i == 0 ? std::filesystem::exists(reached) : parked() > before || answered[i]; };
        ASSERT_TRUE(testkit::wait_until(sent, 60s)) << portal.output();
      }
      std::ofstream(gate).put('\n');
    }

    std::vector<int> statuses;
    std::optional<Tap> last_done;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      statuses.push_back(answers[i].status);
      if (answers[i].status == 200) last_done = c.taps[i];
    }
    EXPECT_EQ(statuses, c.statuses);
    for (const Answer& a : answers) {
      if (a.status == 409) {
        EXPECT_NE(a.body.find("Still working on your last request."), std::string::npos) << a.body;
      }
    }
    ASSERT_TRUE(last_done);
    const bool active = *last_done == Tap::Connect;
    EXPECT_EQ(status_of(code), active ? "active" : "paused");
    EXPECT_EQ(in_set(tapper.mac), active);
    sql("UPDATE vouchers SET status = 'expired' WHERE code = ?", {code});
    ASSERT_EQ(http(tapper.name, "POST", "/api/voucher/logout").status, 200);
  }
  EXPECT_EQ(portal.stop(), 0);
}

}  // namespace
}  // namespace quillet::quillet_portal
