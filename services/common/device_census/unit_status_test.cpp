// The fleet view against remote units that are real listeners on port 80 of
// their own addresses in a peer network namespace behind eth0.11.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "client_grants/client_grants.h"
#include "device_census/device_census.h"
#include "netns.h"
#include "platform/db.h"
#include "remote_units/remote_units.h"
#include "sandbox.h"

namespace quillet::device_census {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The peer namespace that holds the units' end of the veth pair and their listeners.
const std::string UNIT_NS = "units";

// Content-Length counts the bytes of the body, and Connection: close matches FakeUnit, which
// closes each connection after one reply.
std::string http_reply(const std::string& status_line, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
std::string ok(const std::string& body) { return http_reply("200 OK", body); }

// A unit's HTTP interface: answers every request with the scripted bytes and
// records each request's head.
class FakeUnit {
 public:
  // The listener is opened before the thread starts, so a client can connect as soon as the
  // constructor returns.
  FakeUnit(const std::string& ip, std::string reply)
      : reply_(std::move(reply)),
        fd_(testkit::listen_in_netns(UNIT_NS, ip, ESP_API_PORT)),
        thread_([this] { serve(); }) {}
  // The thread must have ended before the descriptor is closed, since serve polls and accepts on
  // it. The poll timeout in serve lets it notice the flag.
  ~FakeUnit() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  // Returns a copy made under the lock, because serve may append at the same time.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Handles one connection at a time and one request per connection.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 50 ms, so that stop_ is looked at again even when no client comes.
      if (poll(&p, 1, 50) <= 0) continue;
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string head;
      char buf[1024];
      // The blank line ends a GET request, which has no body. A client that stays quiet for two
      // seconds or closes ends the wait, and whatever arrived is still recorded and answered.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn, POLLIN, 0};
        if (poll(&c, 1, 2000) <= 0) break;
        const ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the reply is sent, so a test that has received its answer also finds the
        // request in the list.
        std::lock_guard lock(mutex_);
        requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      // Without MSG_NOSIGNAL, a client that has already closed its end could kill the test process
      // with SIGPIPE.
      send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      close(conn);
    }
  }

  const std::string reply_;
  const int fd_;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  // Declared last because members are initialised in this order: the thread uses all the others as
  // soon as it starts.
  std::thread thread_;
};

class UnitStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespaces and links below need the sandbox, so the test is skipped before any of them
    // is made.
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    remote_units::init();
    client_grants::init();
    // The namespace has to exist before the veth pair can put its far end into it.
    testkit::make_peer_netns(UNIT_NS);
    testkit::add_veth("eth0.11", "unit0", UNIT_NS);
    testkit::set_address("eth0.11", "10.0.11.1/24");
    testkit::link_up("eth0.11");
    for (int host = 50; host <= 60; ++host)
      in_units({"ip", "addr", "add", "10.0.11." + std::to_string(host) + "/24", "dev", "unit0"});
    in_units({"ip", "link", "set", "unit0", "up"});
  }

  // ASSERT_EQ leaves only this function, which must return void for it; the failure is still
  // recorded, but the caller goes on.
  static void in_units(const std::vector<std::string>& argv) { ASSERT_EQ(testkit::run_in_netns(UNIT_NS, argv), 0); }

  // A registered segment whose unit last connected from esp_ip (stored as given).
  static void add_segment(int vlan, db::Value esp_ip = nullptr, db::Value seen_at = nullptr) {
    // The registry's own insert makes the row, and the update then sets just the two columns that
    // describe the unit's last contact.
    remote_units::_insert_row(vlan);
    auto conn = db::open_db(false);
    conn->execute("UPDATE remote_units SET esp_ip=?, esp_seen_at=? WHERE vlan=?", {esp_ip, seen_at, vlan});
    conn->commit();
  }
  // Times are in seconds, and a limit of 0 stands for a grant without a limit. The ros_id is built
  // from the name, so grants with different names also differ there.
  static void add_grant(int vlan, const std::string& name, const std::string& status, std::int64_t used,
                        std::int64_t limit, const std::string& mac = "", const std::string& ip = "") {
    auto conn = db::open_db(false);
    conn->execute(
        "INSERT INTO client_grants(vlan, ros_id, name, status, mac, client_ip, used_s, limit_uptime_s, created_at,"
        " updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 1)",
        {vlan, "*" + name, name, status, mac, ip, used, limit});
    conn->commit();
  }
};

TEST_F(UnitStatus, StatusAnswersDecoded) {
  struct Case {
    const char* what;
    std::string reply;
    std::optional<json> expected;
  };
  // The expected value json() is a present JSON null, while std::nullopt means that no answer was
  // usable. The error replies carry valid JSON, so it is the status code that rejects them.
  for (const Case& c : {
           Case{"object", ok(R"({"vendoName":"A","busy":true})"), json{{"vendoName", "A"}, {"busy", true}}},
           Case{"empty body", ok(""), json::object()},
           Case{"array", ok("[1,2]"), json::array({1, 2})},
           Case{"number", ok("42"), json(42)},
           Case{"null literal", ok("null"), json()},
           Case{"not found", http_reply("404 Not Found", R"({"a":1})"), std::nullopt},
           Case{"server error", http_reply("500 Internal Server Error", "{}"), std::nullopt},
           Case{"garbage", ok("<html>oops"), std::nullopt},
           Case{"truncated json", ok(R"({"vendoName":)"), std::nullopt},
           Case{"invalid utf-8", ok("{\"vendoName\":\"\xff\xfe\"}"), std::nullopt},
           Case{"not http at all", "SSH-2.0-dropbear\r\n", std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    // Lives for one round of the loop, so its listener is closed before the next case binds the
    // same address and port.
    FakeUnit unit("10.0.11.50", c.reply);
    EXPECT_EQ(_esp_status("10.0.11.50"), c.expected);
    const auto requests = unit.requests();
    // A single request even for the failing replies: nothing is retried.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("GET /api/status HTTP/1.1\r\n")) << requests[0];
  }
}

TEST_F(UnitStatus, NoAddressOrNoListenerGivesNothing) {
  EXPECT_EQ(_esp_status(""), std::nullopt);
  const auto started = Clock::now();
  EXPECT_EQ(_esp_status("10.0.11.51"), std::nullopt);  // address up, nothing on port 80
  // The address exists but has no listener, so the connection is refused at once and no timeout is
  // waited out.
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(_esp_status("not an address"), std::nullopt);
}

TEST_F(UnitStatus, FleetEntriesPerSegment) {
  // The wifi member is not one of the summary's keys and must be missing from the expected entry.
  FakeUnit full("10.0.11.50", ok(R"({"vendoName":"Shop A","firmware":"1.2","uptime":3600,)"
                                 R"("currentCoins":5,"busy":false,"wifi":-60})"));
  // Tells an absent key from a null one: vendoName falls back to an empty string, while firmware
  // stays null.
  FakeUnit sparse("10.0.11.51", ok(R"({"firmware":null,"extra":1})"));
  FakeUnit garbage("10.0.11.52", ok("not json"));
  FakeUnit empty_body("10.0.11.53", ok(""));
  FakeUnit array("10.0.11.54", ok("[1]"));
  FakeUnit null_literal("10.0.11.55", ok("null"));
  FakeUnit failing("10.0.11.56", http_reply("500 Internal Server Error", R"({"vendoName":"x"})"));
  FakeUnit empty_object("10.0.11.57", ok("{}"));
  // Registered out of order: the fleet is in VLAN order.
  add_segment(12, "10.0.11.51");
  // The spaces must be gone from the entry's esp_ip as well as from the address that is connected
  // to.
  add_segment(11, " 10.0.11.50 ", 1'700'000'123);
  // No address is stored here and VLAN 20 has an empty one; both must give an unreachable entry.
  // The other units all sit in 10.0.11.x, the one network this fixture sets up, whatever their
  // VLAN.
  add_segment(13);
  add_segment(14, "10.0.11.52");
  add_segment(15, "10.0.11.53");
  add_segment(16, "10.0.11.54");
  add_segment(17, "10.0.11.55");
  add_segment(18, "10.0.11.56");
  add_segment(19, "10.0.11.57");
  add_segment(20, "");

  // 100 s used is 1 whole minute, and the 3500 s left are 58.
  add_grant(11, "FIRST1", "active", 100, 3600, "aa:bb:cc:00:00:01", "10.0.11.120");
  // 4000 s used is 66 minutes, and being past the limit leaves 0, not a negative number.
  add_grant(12, "OVER22", "active", 4000, 3600);
  add_grant(11, "IDLE33", "idle", 0, 3600);
  // 125 s used is 2 minutes, and without a limit the remaining time shows as 0.
  add_grant(12, "NOLIM4", "active", 125, 0, "aa:bb:cc:00:00:04", "10.0.12.7");
  // Negative use rounds down to -1 minute, and 60 - (-30) = 90 s leaves 1 minute.
  add_grant(11, "SECND5", "active", -30, 60);
  // Together with the idle grant above, these states must not show up in the fleet.
  for (const char* status : {"paused", "expired", "revoked"}) add_grant(12, status, status, 0, 600);
  // Active, but VLANs 10 and 99 have no registered segment, so both grants are dropped.
  add_grant(10, "OWNLAN", "active", 0, 600);
  add_grant(99, "NOSEG9", "active", 0, 600);

  auto entry = [](int vlan, std::string esp_ip, bool reachable, std::optional<ordered_json> esp,
                  std::vector<FleetGrant> grants = {}, std::optional<std::int64_t> seen = std::nullopt) {
    const std::string net = "10.0." + std::to_string(vlan);
    return FleetEntry{vlan, net + ".0/24", net + ".1", std::move(esp_ip), seen, reachable, std::move(esp),
                      std::move(grants)};
  };
  ordered_json shop_a = ordered_json::object();
  shop_a["vendoName"] = "Shop A";
  shop_a["firmware"] = "1.2";
  shop_a["uptime"] = 3600;
  shop_a["currentCoins"] = 5;
  shop_a["busy"] = false;
  // What the sparse unit's answer becomes, without its extra member.
  ordered_json defaults = ordered_json::object();
  defaults["vendoName"] = "";
  defaults["firmware"] = nullptr;
  defaults["uptime"] = nullptr;
  defaults["currentCoins"] = nullptr;
  defaults["busy"] = nullptr;

  // VLAN 15, 16 and 19 are reachable without a summary, since an empty body, an array and an empty
  // object each decode to something other than null. The null literal on 17 counts as unreachable.
  const std::vector<FleetEntry> expected = {
      entry(11, "10.0.11.50", true, shop_a,
            {{"FIRST1", "aa:bb:cc:00:00:01", "10.0.11.120", 1, 58}, {"SECND5", "", "", -1, 1}}, 1'700'000'123),
      entry(12, "10.0.11.51", true, defaults,
            {{"OVER22", "", "", 66, 0}, {"NOLIM4", "aa:bb:cc:00:00:04", "10.0.12.7", 2, 0}}),
      entry(13, "", false, std::nullopt),
      entry(14, "10.0.11.52", false, std::nullopt),
      entry(15, "10.0.11.53", true, std::nullopt),
      entry(16, "10.0.11.54", true, std::nullopt),
      entry(17, "10.0.11.55", false, std::nullopt),
      entry(18, "10.0.11.56", false, std::nullopt),
      entry(19, "10.0.11.57", true, std::nullopt),
      entry(20, "", false, std::nullopt),
  };
  const auto fleet = sub_vendo_fleet();
  // Stops here on a mismatch, because the loop indexes both lists by the same position.
  ASSERT_EQ(fleet.size(), expected.size());
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    EXPECT_EQ(fleet[i], expected[i]) << "vlan " << expected[i].vlan << " esp "
                                     << (fleet[i].esp ? fleet[i].esp->dump() : "null");
    if (fleet[i].esp) {
      EXPECT_EQ(fleet[i].esp->dump(), expected[i].esp->dump());  // member order too
    }
  }
  // One request per unit, with the trimmed address in the Host header.
  for (const FakeUnit* unit : {&full, &sparse, &garbage, &empty_body, &array, &null_literal, &failing, &empty_object})
    EXPECT_EQ(unit->requests().size(), 1u);
  // FakeUnit cuts the head before the final blank line, so this match also needs another header
  // after Host.
  EXPECT_NE(full.requests().at(0).find("\r\nHost: 10.0.11.50\r\n"), std::string::npos) << full.requests().at(0);
}

TEST_F(UnitStatus, SilentUnitCostsOneTimeOutAndSparesTheOthers) {
  // The unit's kernel takes the connection and the request; nothing answers.
  const int silent = testkit::listen_in_netns(UNIT_NS, "10.0.11.50", ESP_API_PORT);
  FakeUnit answering("10.0.11.51", ok(R"({"vendoName":"B"})"));
  // The silent unit has the lower VLAN and is asked first, so the second one is reached only after
  // the wait.
  add_segment(11, "10.0.11.50");
  add_segment(12, "10.0.11.51");
  const auto started = Clock::now();
  const auto fleet = sub_vendo_fleet();
  const auto waited = Clock::now() - started;
  close(silent);
  ASSERT_EQ(fleet.size(), 2u);
  EXPECT_FALSE(fleet[0].reachable);
  EXPECT_EQ(fleet[0].esp, std::nullopt);
  EXPECT_TRUE(fleet[1].reachable);
  ASSERT_TRUE(fleet[1].esp);
  EXPECT_EQ((*fleet[1].esp)["vendoName"], "B");
  // The connection itself succeeds, so the time goes into waiting for the reply. The 300 ms allow
  // for a timer that ends slightly early.
  EXPECT_GE(waited, std::chrono::seconds(_ESP_STATUS_TIMEOUT_S) - 300ms);
  // Staying under two timeouts shows that the connect and read limits are not both used up and
  // that the request is not sent a second time.
  EXPECT_LT(waited, std::chrono::seconds(2 * _ESP_STATUS_TIMEOUT_S));
}

TEST_F(UnitStatus, NoSegmentsNoFleet) {
  // The grant is active, but grants alone create no entry: the fleet is built from the registry's
  // rows.
  add_grant(11, "ORPHAN", "active", 0, 600);
  EXPECT_EQ(sub_vendo_fleet(), std::vector<FleetEntry>{});
}

}  // namespace
}  // namespace quillet::device_census
