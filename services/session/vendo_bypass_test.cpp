#include "session/vendo_bypass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "platform/read_file.h"
#include "session/test_fixture.h"

namespace quillet::quillet_session {
namespace {

using namespace testing;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::StartsWith;
using testkit::LogCapture;

const std::string STALE = "10.0.99.9";

// The addresses in the running set vendo_bypass, sorted.
std::vector<std::string> bypass_set() {
  std::vector<std::string> out;
  const auto doc =
      nlohmann::json::parse(nft({"--json", "list", "set", "inet", "quillet", "vendo_bypass"}), nullptr, false);
  if (doc.is_discarded()) return {"<no set>"};
  for (const auto& entry : doc["nftables"])
    if (entry.contains("set") && entry["set"].contains("elem"))
      for (const auto& e : entry["set"]["elem"]) out.push_back(e.get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

// A unit's recorded address: a real one as the router API records it, a
// blank or null one written directly (the API never records those).
void unit_at(std::int64_t vlan, const std::optional<std::string>& esp_ip) {
  if (esp_ip && !text::strip(*esp_ip).empty()) {
    remote_units::set_esp_ip(vlan, *esp_ip);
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
    load_rule_file();
    _bypass_skip_warned.clear();
    stale_member();
  }
  void TearDown() override {
    _bypass_skip_warned.clear();
    StateDbTest::TearDown();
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
    _bypass_skip_warned.clear();
    stale_member();
    remote_units::_insert_row(11);
    if (c.pool) remote_units::set_pool(11, c.pool->first, c.pool->second);
    unit_at(11, c.esp_ip);
    LogCapture log(logging::Level::Debug, SESSION);
    reconcile_vendo_bypass();
    EXPECT_EQ(bypass_set(), c.let_through);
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
      {"10.0.11.253", {"10.0.11.253"}, {}},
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
            "flush set inet quillet vendo_bypass ; add element inet quillet vendo_bypass { 10.0.11.253, 10.0.12.5 }\n");
  EXPECT_EQ(bypass_set(), (std::vector<std::string>{"10.0.11.253", "10.0.12.5"}));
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
  ASSERT_EQ(bypass_set(), std::vector<std::string>{"10.0.11.253"});
  break_database();
  LogCapture log(logging::Level::Debug, SESSION);
  reconcile_vendo_bypass();
  EXPECT_THAT(bypass_set(), IsEmpty());
  // The registry reports its own failure; nothing is let through meanwhile.
  EXPECT_THAT(own(log), IsEmpty());
  EXPECT_THAT(log.lines(), Contains(StartsWith("WARNING ")));
}

}  // namespace
}  // namespace quillet::quillet_session
