// The router API program and the session service's upkeep of the units'
// pins, run in this process: a unit logs in through the one, and the other
// pins its address to the MAC of that login while the unit's own MAC
// answers, whatever other devices on its segment send.
#include <gtest/gtest.h>
#include <linux/neighbour.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/test_client.h"
#include "fw_rules/fw_rules.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/db.h"
#include "remote_units/remote_units.h"
#include "remote_units/unit_logins.h"
#include "running_program.h"
#include "sandbox.h"
#include "session/vendo_bypass.h"
#include "settings_store/settings_store.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_api::testing {
namespace {

// The MAC of the box's interface on segment 11.
const std::string BOX_11_MAC = "02:00:00:00:11:01";

class UnitPins : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db();
    settings_store::set_value("rosapi_pass", PASSWORD);
  }

  static std::unique_ptr<testkit::RunningProgram> start_api() {
    return std::make_unique<testkit::RunningProgram>(testkit::build_path(QUILLET_API_PROGRAM));
  }
};

// Segment 11 as a bridge of the box at 10.0.11.1, its unit's record
// without an address yet.
void segment_11() {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"link", "add", "eth0.11", "address", BOX_11_MAC,
                                                                        "type", "bridge"},
                                               {"addr", "add", "10.0.11.1/24", "dev", "eth0.11"},
                                               {"link", "set", "eth0.11", "up"}}) {
    command::Argv argv{"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(command::run(argv, std::chrono::seconds(10)).ok());
  }
  remote_units::_insert_row(11);
}

// The session service's upkeep, run in this process once a minute of a
// monotonic clock that the test moves on (the real one in between stands
// still for it).
class UpkeepMinutes {
 public:
  UpkeepMinutes() {
    clock::set_monotonic_source([this] { return start_ + elapsed_; });
  }
  ~UpkeepMinutes() { clock::set_monotonic_source({}); }
  // A minute later, one pass.
  void pass() {
    elapsed_ += std::chrono::minutes(1);
    quillet_session::reconcile_vendo_bypass();
  }

 private:
  const std::chrono::nanoseconds start_ = clock::monotonic();
  std::chrono::nanoseconds elapsed_{0};
};

// The MAC the box's entry for ip on eth0.11 is pinned to; empty when it
// is not pinned.
std::string pinned_to(const std::string& ip) {
  const auto entry = fw_rules::neighbour(ip, "eth0.11");
  return entry && (entry->state & NUD_PERMANENT) != 0 ? entry->lladdr : "";
}

// A customer of segment 11 takes the address of the segment's unit, with
// its own MAC (an ARP request from there, as it sends whenever the box asks
// who holds it). Once the session service's upkeep has pinned the unit's
// entry from its login record, the box's answers to that address still go
// to the unit, and its logins go on; ten minutes of upkeep passes later
// too, the unit being there to answer.
TEST_F(UnitPins, ACustomerHoldingAUnitsAddressLeavesItsLoginsWorking) {
  const std::string UNIT_MAC = "02:00:00:00:11:02", UNIT_IP = "10.0.11.2";
  const std::string TAKER_MAC = "02:00:00:00:11:60", TAKER_IP = "10.0.11.60";
  ASSERT_NO_FATAL_FAILURE(segment_11());
  testkit::join_bridge("unit11", UNIT_MAC, UNIT_IP + "/24", "eth0.11");
  testkit::join_bridge("taker", TAKER_MAC, TAKER_IP + "/24", "eth0.11");
  auto api = start_api();
  ASSERT_TRUE(api->wait_for("listening")) << api->output();
  {
    Client unit = Client::from_netns("unit11", "10.0.11.1");
    ASSERT_TRUE(unit.login()) << api->output();
  }
  UpkeepMinutes upkeep;
  upkeep.pass();

  ASSERT_EQ(testkit::run_in_netns("taker", {"ip", "addr", "add", UNIT_IP + "/24", "dev", "wlan0"}), 0);
  testkit::send_arp_request("taker", "wlan0", TAKER_MAC, TAKER_MAC, UNIT_IP, "10.0.11.1");
  // Its ARP request from its own address, sent behind: once the box has
  // learnt from that, it has taken in the one before it too.
  ASSERT_TRUE(command::run({"/usr/sbin/ip", "neigh", "flush", "to", TAKER_IP, "dev", "eth0.11"}, std::chrono::seconds(10)).ok());
  testkit::send_arp_request("taker", "wlan0", TAKER_MAC, TAKER_MAC, TAKER_IP, "10.0.11.1");
  ASSERT_TRUE(testkit::wait_until([&] { return fw_rules::lookup_mac_for_ip(TAKER_IP, "eth0.11").has_value(); }));
  ASSERT_EQ(fw_rules::lookup_mac_for_ip(UNIT_IP, "eth0.11").value_or(""), UNIT_MAC);

  for (int minute = 0; minute < 10; ++minute) {
    upkeep.pass();
    testkit::send_arp_request("taker", "wlan0", TAKER_MAC, TAKER_MAC, UNIT_IP, "10.0.11.1");
  }
  EXPECT_EQ(pinned_to(UNIT_IP), UNIT_MAC);
  int logged_in = 0;
  for (int i = 0; i < 8; ++i) {
    Client unit = Client::from_netns("unit11", "10.0.11.1");
    if (unit.login()) ++logged_in;
  }
  EXPECT_EQ(logged_in, 8) << api->output();
}

// The operator swaps a broken unit for new hardware at its reserved
// address. Once the old MAC has stopped answering, the box's entry follows
// the device there with no operator action: the new unit logs in within
// ten minutes of upkeep passes, its login record and pin take its own MAC,
// the segment keeps its settings, and a warning, once, names the new MAC
// though the new unit logged in before a pass saw it in the box's table.
TEST_F(UnitPins, AUnitReplacedAtItsAddressLogsInUnderItsNewMac) {
  const std::string OLD_MAC = "02:00:00:00:11:02", NEW_MAC = "02:00:00:00:11:22", UNIT_IP = "10.0.11.2";
  ASSERT_NO_FATAL_FAILURE(segment_11());
  testkit::join_bridge("unit11", OLD_MAC, UNIT_IP + "/24", "eth0.11");
  auto api = start_api();
  ASSERT_TRUE(api->wait_for("listening")) << api->output();
  {
    Client unit = Client::from_netns("unit11", "10.0.11.1");
    ASSERT_TRUE(unit.login()) << api->output();
  }
  UpkeepMinutes upkeep;
  upkeep.pass();
  ASSERT_EQ(pinned_to(UNIT_IP), OLD_MAC);
  {
    auto conn = db::open_db(false);
    conn->execute("UPDATE remote_units SET pool_start_octet = 50, pool_end_octet = 90, bw_total_down_kbps = 8000, "
                  "centralize_vouchers = 1 WHERE vlan = 11");
    conn->commit();
  }
  // The segment's settings: its record but for when its unit was last seen.
  const auto settings = [] {
    auto rows = remote_units::list_all();
    for (auto& row : rows) row.erase("esp_seen_at");
    return rows;
  };
  const auto settings_before = settings();

  ASSERT_TRUE(command::run({"/usr/sbin/ip", "link", "del", "lp-unit11"}, std::chrono::seconds(10)).ok());
  testkit::join_bridge("unit11new", NEW_MAC, UNIT_IP + "/24", "eth0.11");
  testkit::LogCapture log(logging::Level::Info);
  // What the new unit sends while it tries to reach the box: ARP requests
  // for the box's address.
  const auto box_follows = [&] {
    testkit::send_arp_request("unit11new", "wlan0", NEW_MAC, NEW_MAC, UNIT_IP, "10.0.11.1");
    return testkit::wait_until([&] { return fw_rules::lookup_mac_for_ip(UNIT_IP, "eth0.11") == NEW_MAC; },
                               std::chrono::seconds(2));
  };
  int minutes = 0;
  while (minutes < 10 && !box_follows()) {
    upkeep.pass();
    ++minutes;
  }
  ASSERT_EQ(fw_rules::lookup_mac_for_ip(UNIT_IP, "eth0.11").value_or(""), NEW_MAC) << "after " << minutes << " min";

  // It logs in at once, before the next pass; the warning has named it.
  {
    Client unit = Client::from_netns("unit11new", "10.0.11.1");
    EXPECT_TRUE(unit.login()) << api->output();
  }
  upkeep.pass();
  EXPECT_EQ(testkit::occurrences(log.text(), "WARNING vendo_bypass: " + UNIT_IP + " on vlan 11 is used by MAC " +
                                                 NEW_MAC + ", not the unit's " + OLD_MAC),
            1u)
      << log.text();
  EXPECT_EQ(pinned_to(UNIT_IP), NEW_MAC);
  const auto logins = remote_units::read_logins().value_or(std::vector<remote_units::UnitLogin>{});
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].mac, NEW_MAC);
  EXPECT_EQ(settings(), settings_before);
  {
    Client unit = Client::from_netns("unit11new", "10.0.11.1");
    EXPECT_TRUE(unit.login()) << api->output();
  }
}

// The unit's address moves onto a bridge of the unit's own with a new MAC;
// its port keeps the old one, so frames sent to the old MAC still reach
// it, and a login under the old pin still works. Its answers come from the
// new MAC: the old pin goes, and its login record and pin take the new MAC.
TEST_F(UnitPins, AUnitAnsweringFromANewMacIsRecordedUnderIt) {
  const std::string OLD_MAC = "02:00:00:00:11:02", NEW_MAC = "02:00:00:00:11:32", UNIT_IP = "10.0.11.2";
  ASSERT_NO_FATAL_FAILURE(segment_11());
  testkit::join_bridge("unit11", OLD_MAC, UNIT_IP + "/24", "eth0.11");
  auto api = start_api();
  ASSERT_TRUE(api->wait_for("listening")) << api->output();
  const auto logs_in = [&] {
    Client unit = Client::from_netns("unit11", "10.0.11.1");
    return unit.login();
  };
  ASSERT_TRUE(logs_in()) << api->output();
  UpkeepMinutes upkeep;
  upkeep.pass();
  ASSERT_EQ(pinned_to(UNIT_IP), OLD_MAC);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ip", "link", "add", "br0", "address", NEW_MAC, "type", "bridge"},
        {"ip", "addr", "del", UNIT_IP + "/24", "dev", "wlan0"},
        {"ip", "link", "set", "wlan0", "master", "br0"},
        {"ip", "addr", "add", UNIT_IP + "/24", "dev", "br0"},
        {"ip", "link", "set", "br0", "up"}})
    ASSERT_EQ(testkit::run_in_netns("unit11", args), 0);
  ASSERT_TRUE(testkit::wait_until(logs_in)) << api->output();

  int minutes = 0;
  while (minutes < 10 && pinned_to(UNIT_IP) == OLD_MAC) {
    upkeep.pass();
    ++minutes;
  }
  EXPECT_TRUE(logs_in()) << api->output();
  upkeep.pass();
  EXPECT_EQ(pinned_to(UNIT_IP), NEW_MAC) << "after " << minutes << " min";
  const auto logins = remote_units::read_logins().value_or(std::vector<remote_units::UnitLogin>{});
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].mac, NEW_MAC);
}


// A customer of the segment that sends ARP packets naming a gone unit's
// MAC and address, in frames from its own MAC, every 0.2 s: replies to the
// box's MAC and address, and requests to everyone. They keep nothing: the
// pin goes once the unit's own MAC has been silent for PIN_SILENCE.
TEST_F(UnitPins, ACustomerNamingAGoneUnitInItsOwnFramesDoesNotKeepItsPin) {
  const std::string UNIT_MAC = "02:00:00:00:11:02", UNIT_IP = "10.0.11.2";
  const std::string FORGER_MAC = "02:00:00:00:11:61", FORGER_IP = "10.0.11.61";
  ASSERT_NO_FATAL_FAILURE(segment_11());
  testkit::join_bridge("unit11", UNIT_MAC, UNIT_IP + "/24", "eth0.11");
  testkit::join_bridge("forger", FORGER_MAC, FORGER_IP + "/24", "eth0.11");
  auto api = start_api();
  ASSERT_TRUE(api->wait_for("listening")) << api->output();
  {
    Client unit = Client::from_netns("unit11", "10.0.11.1");
    ASSERT_TRUE(unit.login()) << api->output();
  }
  UpkeepMinutes upkeep;
  upkeep.pass();
  ASSERT_EQ(pinned_to(UNIT_IP), UNIT_MAC);

  ASSERT_TRUE(command::run({"/usr/sbin/ip", "link", "del", "lp-unit11"}, std::chrono::seconds(10)).ok());
  std::atomic<bool> forging{true};
  std::thread forger([&] {
    while (forging) {
      testkit::send_arp_reply("forger", "wlan0", FORGER_MAC, UNIT_MAC, UNIT_IP, BOX_11_MAC, "10.0.11.1");
      testkit::send_arp_request("forger", "wlan0", FORGER_MAC, UNIT_MAC, UNIT_IP, "10.0.11.1");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  testkit::LogCapture log(logging::Level::Info);
  // Passes a minute apart: the unit last answered at the first, so its
  // silence reaches PIN_SILENCE within four minutes of its going.
  int minutes = 0;
  while (minutes < 4 && !pinned_to(UNIT_IP).empty()) {
    upkeep.pass();
    ++minutes;
  }
  forging = false;
  forger.join();
  EXPECT_EQ(pinned_to(UNIT_IP), "") << "after " << minutes << " min";
  EXPECT_TRUE(log.contains("vendo_bypass: the unit at " + UNIT_IP + " on eth0.11 has not answered from its MAC " +
                           UNIT_MAC))
      << log.text();
  // Its forgeries named the unit's MAC, never another: nothing to warn of.
  EXPECT_FALSE(log.contains("is used by MAC")) << log.text();
}
}  // namespace
}  // namespace quillet::quillet_api::testing
