#include "session/vendo_bypass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/neighbour.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "platform/read_file.h"
#include "fake_commands.h"
#include "fw_conf/fw_conf.h"
#include "remote_units/unit_logins.h"
#include "session/test_fixture.h"
#include "session/unit_pins.h"

namespace quillet::quillet_session {
namespace {

using namespace testing;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Matcher;
using ::testing::StartsWith;
using testkit::LogCapture;

const std::string STALE = "10.0.99.9 . 02:00:00:00:99:09";

// The unit's MAC on a VLAN, as its logins record it.
std::string unit_mac(std::int64_t vlan) { return fmt::format("02:00:00:00:00:{:02x}", vlan); }

// A member of the set: the unit's address with its MAC.
std::string member(const std::string& ip, std::int64_t vlan) { return ip + " . " + unit_mac(vlan); }

// The members of the running set vendo_bypass ("address . MAC"), sorted.
std::vector<std::string> bypass_set() {
  std::vector<std::string> out;
  const auto doc =
      nlohmann::json::parse(nft({"--json", "list", "set", "inet", "quillet", "vendo_bypass"}), nullptr, false);
  if (doc.is_discarded()) return {"<no set>"};
  for (const auto& entry : doc["nftables"])
    if (entry.contains("set") && entry["set"].contains("elem"))
      for (const auto& e : entry["set"]["elem"]) {
        const auto& parts = e["concat"];
        out.push_back(parts[0].get<std::string>() + " . " + parts[1].get<std::string>());
      }
  std::sort(out.begin(), out.end());
  return out;
}

// A unit's recorded address: a real one as the router API records it at a
// login, with the login's record; a blank or null one written directly (the
// API never records those).
void unit_at(std::int64_t vlan, const std::optional<std::string>& esp_ip) {
  if (esp_ip && !text::strip(*esp_ip).empty()) {
    remote_units::set_esp_ip(vlan, *esp_ip);
    remote_units::record_login({text::strip(*esp_ip), unit_mac(vlan), vlan, clock::now(), false});
  } else {
    sql("UPDATE remote_units SET esp_ip = ? WHERE vlan = ?", {esp_ip ? db::Value(*esp_ip) : db::Value(), vlan});
  }
}

Matcher<std::string> pool_message(const std::string& ip, std::int64_t vlan) {
  return AllOf(StartsWith("INFO vendo_bypass: ESP " + ip + " on vlan " + std::to_string(vlan) +
                          " is a dynamic POOL IP — NOT bypassed ("),
               EndsWith(")"));
}

Matcher<std::string> check_failed(const std::string& ip, std::int64_t vlan) {
  return Eq("DEBUG vendo_bypass: pool check failed for " + ip + " (vlan " + std::to_string(vlan) +
            "); not bypassing: '" + ip + "' does not appear to be an IPv4 address");
}

// The real set of the loaded rule file, holding an address from before.
class VendoBypass : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    remote_units::init();
    load_rule_file();
    clear_warned();
    stale_member();
  }
  void TearDown() override {
    clear_warned();
    StateDbTest::TearDown();
  }
  static void clear_warned() {
    _bypass_skip_warned.clear();
    _bypass_no_mac_warned.clear();
    _bypass_other_device_warned.clear();
    _pin_heard.clear();
  }
  static void stale_member() {
    run("/usr/sbin/nft", {"flush", "set", "inet", "quillet", "vendo_bypass"});
    run("/usr/sbin/nft", {"add", "element", "inet", "quillet", "vendo_bypass", "{ " + STALE + " }"});
    ASSERT_EQ(bypass_set(), std::vector<std::string>{STALE});
  }
};

TEST_F(VendoBypass, OnlyAnAddressProvenOutsideItsPoolIsLetThrough) {
  struct Case {
    std::optional<std::string> esp_ip;
    std::optional<std::pair<int, int>> pool;  // the segment's own octets
    std::vector<std::string> let_through;
    std::vector<Matcher<std::string>> logged;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}, {}},
      {"", std::nullopt, {}, {}},
      {"   ", std::nullopt, {}, {}},
      // The default pool .100 to .250, both ends inside.
      {"10.0.11.100", std::nullopt, {}, {pool_message("10.0.11.100", 11)}},
      {"10.0.11.250", std::nullopt, {}, {pool_message("10.0.11.250", 11)}},
      {"10.0.11.99", std::nullopt, {"10.0.11.99"}, {}},
      {"10.0.11.251", std::nullopt, {"10.0.11.251"}, {}},
      {"10.0.11.253", std::nullopt, {"10.0.11.253"}, {}},
      {" 10.0.11.253\t", std::nullopt, {"10.0.11.253"}, {}},
      // The segment's own pool .20 to .60.
      {"10.0.11.100", {{20, 60}}, {"10.0.11.100"}, {}},
      {"10.0.11.20", {{20, 60}}, {}, {pool_message("10.0.11.20", 11)}},
      {"10.0.11.60", {{20, 60}}, {}, {pool_message("10.0.11.60", 11)}},
      {"10.0.11.61", {{20, 60}}, {"10.0.11.61"}, {}},
      // Not an address: never let through.
      {"10.0.11.256", std::nullopt, {}, {check_failed("10.0.11.256", 11)}},
      {"esp-unit", std::nullopt, {}, {check_failed("esp-unit", 11)}},
      {"10.0.11.07", std::nullopt, {}, {check_failed("10.0.11.07", 11)}},
      {"10.0.11", std::nullopt, {}, {check_failed("10.0.11", 11)}},
      // Outside the pool, though not on the segment at all.
      {"192.168.1.5", std::nullopt, {"192.168.1.5"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.esp_ip.value_or("<null>") + (c.pool ? " own pool" : ""));
    sql("DELETE FROM remote_units");
    sql("DELETE FROM unit_logins");
    clear_warned();
    stale_member();
    remote_units::_insert_row(11);
    if (c.pool) remote_units::set_pool(11, c.pool->first, c.pool->second);
    unit_at(11, c.esp_ip);
    LogCapture log(logging::Level::Debug, SESSION);
    reconcile_vendo_bypass();
    std::vector<std::string> members;
    for (const auto& ip : c.let_through) members.push_back(member(ip, 11));
    EXPECT_EQ(bypass_set(), members);
    EXPECT_THAT(own(log), ElementsAreArray(c.logged));
  }
}

TEST_F(VendoBypass, ThePoolMessageComesOncePerVlanAndAddress) {
  remote_units::_insert_row(11);
  struct Step {
    std::optional<std::string> esp_ip;
    std::vector<std::string> let_through;
    std::vector<Matcher<std::string>> logged;
  };
  const Step steps[] = {
      {"10.0.11.120", {}, {pool_message("10.0.11.120", 11)}},
      {"10.0.11.120", {}, {}},
      {"10.0.11.121", {}, {pool_message("10.0.11.121", 11)}},
      {"10.0.11.121", {}, {}},
      // A failed check leaves the record of the message alone...
      {"10.0.11.256", {}, {check_failed("10.0.11.256", 11)}},
      {"10.0.11.256", {}, {check_failed("10.0.11.256", 11)}},
      {"10.0.11.121", {}, {}},
      // ... a move out of the pool clears it ...
      {"10.0.11.253", {member("10.0.11.253", 11)}, {}},
      {"10.0.11.121", {}, {pool_message("10.0.11.121", 11)}},
      // ... and so does a unit without an address.
      {"", {}, {}},
      {"10.0.11.121", {}, {pool_message("10.0.11.121", 11)}},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("step " + std::to_string(++n) + ": " + step.esp_ip.value_or("<null>"));
    unit_at(11, step.esp_ip);
    LogCapture log(logging::Level::Debug, SESSION);
    reconcile_vendo_bypass();
    EXPECT_EQ(bypass_set(), step.let_through);
    EXPECT_THAT(own(log), ElementsAreArray(step.logged));
  }
}

TEST_F(VendoBypass, UnitsOfSeveralSegmentsGoInVlanOrderInOneCommand) {
  for (const auto& [vlan, esp_ip] : {std::pair{13, "10.0.13.150"}, {12, "10.0.12.5"}, {11, "10.0.11.253"}}) {
    remote_units::_insert_row(vlan);
    unit_at(vlan, esp_ip);
  }
  const std::string calls = testkit::scratch_dir() + "/nft-calls";
  wrap_tool("/usr/sbin/nft", "echo \"$*\" >> " + calls);
  LogCapture log(logging::Level::Debug, SESSION);
  reconcile_vendo_bypass();
  EXPECT_EQ(read_file(calls),
            "flush set inet quillet vendo_bypass ; add element inet quillet vendo_bypass { 10.0.11.253 . " +
                unit_mac(11) + ", 10.0.12.5 . " + unit_mac(12) + " }\n");
  EXPECT_EQ(bypass_set(), (std::vector<std::string>{member("10.0.11.253", 11), member("10.0.12.5", 12)}));
  EXPECT_THAT(own(log), ElementsAre(pool_message("10.0.13.150", 13)));
  EXPECT_EQ(_bypass_skip_warned, (std::map<std::int64_t, std::string>{{13, "10.0.13.150"}}));
}

TEST_F(VendoBypass, NoUnitsOrAnUnreadableRegistryEmptyTheSet) {
  {
    LogCapture log(logging::Level::Debug, SESSION);
    reconcile_vendo_bypass();
    EXPECT_THAT(bypass_set(), IsEmpty());
    EXPECT_THAT(own(log), IsEmpty());
  }
  remote_units::_insert_row(11);
  unit_at(11, "10.0.11.253");
  reconcile_vendo_bypass();
  ASSERT_EQ(bypass_set(), std::vector<std::string>{member("10.0.11.253", 11)});
  break_database();
  LogCapture log(logging::Level::Debug, SESSION);
  reconcile_vendo_bypass();
  EXPECT_THAT(bypass_set(), IsEmpty());
  // The registry reports its own failure; nothing is let through meanwhile.
  EXPECT_THAT(own(log), IsEmpty());
  EXPECT_THAT(log.lines(), Contains(StartsWith("WARNING ")));
}

// The unit's address goes into the set only with the MAC the unit logged in
// from: no login recorded for that address (a record of the previous
// release, or a login from another address) lets nothing through, and says
// so once; another device seen at the address is logged once, and the set
// keeps the unit's MAC.
TEST_F(VendoBypass, TheAddressPassesOnlyWithTheMacOfTheUnitsLogin) {
  testkit::add_veth("eth0.11", "p11");
  testkit::link_up("eth0.11");
  remote_units::_insert_row(11);
  const Matcher<std::string> no_mac = Eq("INFO vendo_bypass: ESP 10.0.11.2 on vlan 11 has no MAC recorded at a login "
                                         "— NOT bypassed until it logs in to the router API again");
  remote_units::set_esp_ip(11, "10.0.11.2");
  for (int run = 0; run < 2; ++run) {
    LogCapture log(logging::Level::Debug, SESSION);
    reconcile_vendo_bypass();
    EXPECT_THAT(bypass_set(), IsEmpty());
    EXPECT_THAT(own(log), ElementsAreArray(run == 0 ? std::vector{no_mac} : std::vector<Matcher<std::string>>{}));
  }
  remote_units::record_login({"10.0.11.3", unit_mac(11), 11, clock::now(), false});
  reconcile_vendo_bypass();
  EXPECT_THAT(bypass_set(), IsEmpty()) << "a login from another address";

  unit_at(11, "10.0.11.2");
  testkit::plant_neighbour("10.0.11.2", "02:00:00:00:99:99", "eth0.11", "reachable");
  const Matcher<std::string> other = Eq("WARNING vendo_bypass: 10.0.11.2 on vlan 11 is used by MAC "
                                        "02:00:00:00:99:99, not the unit's " + unit_mac(11) +
                                        " — that device gets the portal like any customer");
  for (int run = 0; run < 2; ++run) {
    LogCapture log(logging::Level::Debug, SESSION);
    reconcile_vendo_bypass();
    EXPECT_EQ(bypass_set(), std::vector<std::string>{member("10.0.11.2", 11)});
    EXPECT_THAT(own(log), ElementsAreArray(run == 0 ? std::vector{other} : std::vector<Matcher<std::string>>{}));
  }
}

// The units let through keep their addresses: the box's entry for each is
// pinned to the MAC of its login, whoever answered for the address before;
// a unit no longer let through loses its pin, and login records that
// cannot be read leave the pins as they are.
TEST_F(VendoBypass, TheUnitsLetThroughKeepTheirAddresses) {
  testkit::add_veth("eth0.11", "p11");
  testkit::link_up("eth0.11");
  remote_units::_insert_row(11);
  const auto pinned_mac = [] {
    const auto entry = fw_rules::neighbour("10.0.11.2", "eth0.11");
    return entry && (entry->state & NUD_PERMANENT) ? entry->lladdr : std::string();
  };
  unit_at(11, "10.0.11.2");
  testkit::plant_neighbour("10.0.11.2", "02:00:00:00:99:99", "eth0.11", "reachable");
  reconcile_vendo_bypass();
  EXPECT_EQ(pinned_mac(), unit_mac(11));
  reconcile_vendo_bypass();
  EXPECT_EQ(pinned_mac(), unit_mac(11));

  sql("DELETE FROM unit_logins");
  reconcile_vendo_bypass();
  EXPECT_EQ(pinned_mac(), "");

  unit_at(11, "10.0.11.2");
  reconcile_vendo_bypass();
  EXPECT_EQ(pinned_mac(), unit_mac(11));
  sql("DROP TABLE unit_logins");
  reconcile_vendo_bypass();
  EXPECT_EQ(pinned_mac(), unit_mac(11));
}

// The permanent entries the operator made on a segment's interface (a
// pinned controller, a printer) are the operator's: the pass leaves them
// whether no unit is let through, one is pinned, or its pin goes again.
TEST_F(VendoBypass, AnOperatorsOwnPermanentEntriesStay) {
  testkit::add_veth("eth0.11", "p11");
  testkit::link_up("eth0.11");
  remote_units::_insert_row(11);
  const std::map<std::string, std::string> operators = {{"10.0.11.50", "02:00:00:00:11:50"},
                                                        {"10.0.11.240", "02:00:00:00:11:f0"}};
  for (const auto& [ip, mac] : operators) testkit::plant_neighbour(ip, mac, "eth0.11", "permanent");
  const auto permanent = [] {
    std::map<std::string, std::string> out;
    for (const auto& entry : fw_rules::neighbours("eth0.11"))
      if (entry.state & NUD_PERMANENT) out.emplace(entry.dst, entry.lladdr);
    return out;
  };
  auto with_unit = operators;
  with_unit.emplace("10.0.11.2", unit_mac(11));

  reconcile_vendo_bypass();
  EXPECT_EQ(permanent(), operators) << "no unit let through";
  unit_at(11, "10.0.11.2");
  reconcile_vendo_bypass();
  EXPECT_EQ(permanent(), with_unit) << "the unit pinned";
  sql("DELETE FROM unit_logins");
  reconcile_vendo_bypass();
  EXPECT_EQ(permanent(), operators) << "the unit's pin gone";
}

// A box updated from the release before holds that release's pins, which
// carry no mark: the first pass marks the pin of each unit let through, so
// it goes like any of the box's pins once the unit is no longer let
// through.
TEST_F(VendoBypass, APinOfTheReleaseBeforeIsTakenOver) {
  testkit::add_veth("eth0.11", "p11");
  testkit::link_up("eth0.11");
  remote_units::_insert_row(11);
  unit_at(11, "10.0.11.2");
  testkit::plant_neighbour("10.0.11.2", unit_mac(11), "eth0.11", "permanent");
  reconcile_vendo_bypass();
  const auto entry = fw_rules::neighbour("10.0.11.2", "eth0.11");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->protocol, fw_rules::PIN_PROTOCOL);
  sql("DELETE FROM unit_logins");
  reconcile_vendo_bypass();
  EXPECT_EQ(fw_rules::neighbour("10.0.11.2", "eth0.11"), std::nullopt);
}

// A unit's pin lasts while its MAC answers; once that MAC has been silent
// for a few minutes (the unit taken away, another device at its address)
// the pin goes, which is said once, as is the other MAC answering there,
// and it comes back when the MAC answers again.
TEST_F(VendoBypass, AUnitsPinLastsWhileItsMacAnswers) {
  testkit::make_peer_netns("unit11");
  testkit::add_veth("eth0.11", "wlan0", "unit11");
  testkit::set_address("eth0.11", "10.0.11.1/24");
  testkit::link_up("eth0.11");
  const auto in_unit = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(testkit::run_in_netns("unit11", argv), 0);
  };
  in_unit({"link", "set", "wlan0", "address", unit_mac(11)});
  in_unit({"addr", "add", "10.0.11.2/24", "dev", "wlan0"});
  in_unit({"link", "set", "wlan0", "up"});
  remote_units::_insert_row(11);
  unit_at(11, "10.0.11.2");
  const auto pinned_mac = [] {
    const auto entry = fw_rules::neighbour("10.0.11.2", "eth0.11");
    return entry && (entry->state & NUD_PERMANENT) ? entry->lladdr : std::string();
  };
  const std::chrono::nanoseconds start = clock::monotonic();
  std::chrono::nanoseconds elapsed{0};
  struct RealClockAfter {
    ~RealClockAfter() { clock::set_monotonic_source({}); }
  } real_clock_after;
  clock::set_monotonic_source([&] { return start + elapsed; });
  const auto minutes_later = [&](int minutes) {
    elapsed += std::chrono::minutes(minutes);
    reconcile_vendo_bypass();
  };
  const std::string released = "WARNING vendo_bypass: the unit at 10.0.11.2 on eth0.11 has not answered from its MAC " +
                               unit_mac(11) + " for ";
  LogCapture log(logging::Level::Info, SESSION);

  minutes_later(0);
  EXPECT_EQ(pinned_mac(), unit_mac(11));
  for (int minute = 0; minute < 10; ++minute) minutes_later(1);
  EXPECT_EQ(pinned_mac(), unit_mac(11)) << "answering for ten minutes";

  in_unit({"link", "set", "wlan0", "address", "02:00:00:00:11:99"});
  minutes_later(1);
  minutes_later(1);
  EXPECT_EQ(pinned_mac(), unit_mac(11)) << "silent for two minutes";
  minutes_later(3);
  EXPECT_EQ(pinned_mac(), "") << "silent for five minutes";
  minutes_later(1);
  EXPECT_EQ(pinned_mac(), "");
  // The device now at the address answered from its own MAC: named once.
  EXPECT_THAT(own(log, "WARNING"),
              ElementsAre(StartsWith("WARNING vendo_bypass: 10.0.11.2 on vlan 11 is used by MAC 02:00:00:00:11:99, "
                                     "not the unit's " + unit_mac(11)),
                          StartsWith(released)));

  in_unit({"link", "set", "wlan0", "address", unit_mac(11)});
  minutes_later(1);
  EXPECT_EQ(pinned_mac(), unit_mac(11)) << "answering again";
}

// A box updated from a release whose rules matched a unit's address alone:
// start-up replaces that set and its two rules where they stand, in one
// transaction, and touches nothing else: the customers' entries and every
// other rule stay, and the portal is left running. With current rules it
// does nothing.
TEST_F(VendoBypass, RulesThatMatchTheAddressAloneAreReplacedWhereTheyStand) {
  const auto listing = [](const std::string& chain) { return nft({"list", "chain", "inet", "quillet", chain}); };
  const std::string prerouting = listing("prerouting"), forward = listing("forward");
  load_address_only_rules();
  run("/usr/sbin/nft", {"add", "element", "inet", "quillet", "vendo_bypass", "{ 10.0.11.253 }"});
  for (const std::string mac : {"aa:bb:cc:00:00:41", "aa:bb:cc:00:00:42"}) fw_rules::add_authorized_mac(mac, 30);
  run("/usr/sbin/nft", {"add", "element", "inet", "quillet", "walled_garden", "{ 192.0.2.7 timeout 1h }"});
  ASSERT_TRUE(fw_rules::vendo_bypass_is_address_only());

  {
    LogCapture log(logging::Level::Debug, SESSION);
    upgrade_vendo_bypass_rules();
    EXPECT_THAT(own(log),
                Contains(StartsWith("WARNING vendo_bypass: the running rules let a unit's address through")));
  }
  EXPECT_FALSE(fw_rules::vendo_bypass_is_address_only());
  EXPECT_THAT(bypass_set(), IsEmpty());
  EXPECT_EQ(listing("prerouting"), prerouting);
  EXPECT_EQ(listing("forward"), forward);
  EXPECT_THAT(authorized_macs(), ElementsAre(Key("aa:bb:cc:00:00:41"), Key("aa:bb:cc:00:00:42")));
  EXPECT_THAT(nft({"list", "set", "inet", "quillet", "walled_garden"}), HasSubstr("192.0.2.7"));
  EXPECT_THAT(testkit::fake_calls("systemctl"), IsEmpty());
  // The file on disk is the current one, for the next boot's load.
  EXPECT_EQ(read_file(fw_conf::MANAGED_PATH), fw_conf::render(std::nullopt));

  LogCapture log(logging::Level::Debug, SESSION);
  upgrade_vendo_bypass_rules();
  EXPECT_THAT(own(log), IsEmpty()) << "current rules are left alone";
}

}  // namespace
}  // namespace quillet::quillet_session
