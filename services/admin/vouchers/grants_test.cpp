/*
 * Runs the grant teardown, the three actions and the page context against a state database and a
 * box with three clients already let in. The teardown tests read the authorized set, the mark
 * chain and the tc classes back, and wrap or hide the tools to make single steps fail. The action
 * tests check the redirect, the audit entry and the stored row together, so that a change in one
 * without the others shows. The page tests feed queries in and compare the cleaned-up values, the
 * counts and the rows.
 */
#include "admin/vouchers/grants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/vouchers/test_fixture.h"

using namespace quillet;
using namespace quillet::quillet_admin;
using namespace quillet::quillet_admin::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// One grant row to insert. The defaults give an active grant on segment 12 that was made ten
// minutes before NOW and is bound to no client.
struct BoundGrant {
  std::int64_t vlan = 12;
  std::string name;
  std::string status = "active";
  std::string mac;
  std::string client_ip;
  std::int64_t created_at = NOW - 600;
};

// created_at is stored as updated_at too, so a later updated_at shows that an action wrote to the
// row. The uptime limit is always an hour.
void put_grant(const BoundGrant& g) {
  sql("INSERT INTO client_grants (vlan, ros_id, name, mac, client_ip, status, limit_uptime_s, created_at, "
      "updated_at) VALUES (?, '*1', ?, ?, ?, ?, 3600, ?, ?)",
      {g.vlan, g.name, g.mac, g.client_ip, g.status, g.created_at, g.created_at});
}

// Gives an empty value when the row does not exist, so a comparison with a real status fails
// instead of crashing.
db::Value grant_column(std::int64_t vlan, const std::string& name, const std::string& column) {
  auto conn = db::open_db(true);
  const auto row = conn->execute("SELECT * FROM client_grants WHERE vlan = ? AND name = ?", {vlan, name}).fetchone();
  return row ? (*row)[column] : db::Value();
}

// The MACs without their timeouts, in the order authorized_macs gives them; the ElementsAre checks
// rely on that order.
std::vector<std::string> macs_in_set() {
  std::vector<std::string> out;
  for (const auto& [mac, timeout] : authorized_macs()) out.push_back(mac);
  return out;
}

// The box with a customer on the LAN and one on segment 12, each with its
// pass, mark rule and shaping class, and a bystander on the LAN.
class Grants : public StateDbTest {
 protected:
  // The base set-up and the started box come first, since each client is at once added to the
  // firewall and to tc.
  void SetUp() override {
    StateDbTest::SetUp();
    started_box();
    client("aa:00:00:00:00:0a", "10.0.10.25", "eth1", std::nullopt);
    client("aa:00:00:00:00:0c", "10.0.12.50", "eth0.12", 12);
    client("aa:00:00:00:00:0b", "10.0.10.26", "eth1", std::nullopt);
  }
  static void client(const std::string& mac, const std::string& ip, const std::string& iface,
                     std::optional<std::int64_t> vlan) {
    fw_rules::add_authorized_mac(mac, 30);
    fw_rules::add_client_mark(ip, mac, shaper::class_minor_for_ip(ip, vlan), iface);
    shaper::add_client_class(ip, 5000, 2000, vlan);
  }
};

}  // namespace

// The first grant has blanks and capitals in its MAC and a blank after its address, and must still
// hit the client. The second says vlan 10 although its class was added without a segment, which
// works because the teardown takes the segment from the address and not from the grant.
TEST_F(Grants, TeardownTakesPassMarkAndClassOfTheSegmentOfTheAddress) {
  testkit::LogCapture log;
  EXPECT_TRUE(_deauth_grant({.vlan = 12, .name = "G1", .mac = " AA:00:00:00:00:0C ", .client_ip = "10.0.12.50 "}));
  EXPECT_TRUE(_deauth_grant({.vlan = 10, .name = "G2", .mac = "aa:00:00:00:00:0a", .client_ip = "10.0.10.25"}));

  EXPECT_THAT(macs_in_set(), ElementsAre("aa:00:00:00:00:0b"));
  // Of the three mark rules only the bystander's is left.
  EXPECT_EQ(chain_rules("client_mark").size(), 1u);
  EXPECT_THAT(chain_rules("client_mark")[0], ::testing::HasSubstr("10.0.10.26"));
  // Each class sits on the client's download interface and on eth0, so both are checked, along
  // with the bystander's that must stay.
  EXPECT_FALSE(tc_classes("eth0.12").count("1:232"));
  EXPECT_FALSE(tc_classes("eth1").count("1:19"));
  EXPECT_TRUE(tc_classes("eth1").count("1:1a"));
  EXPECT_FALSE(tc_classes("eth0").count("1:232"));
  EXPECT_FALSE(tc_classes("eth0").count("1:19"));
  EXPECT_TRUE(tc_classes("eth0").count("1:1a"));
  EXPECT_THAT(at_level(log, "DEBUG"), ::testing::Not(::testing::Contains(::testing::HasSubstr("deauth"))));
  // What is gone already is no failure.
  EXPECT_TRUE(_deauth_grant({.vlan = 12, .name = "G1", .mac = "aa:00:00:00:00:0c", .client_ip = "10.0.12.50"}));
}

TEST_F(Grants, TeardownTouchesOnlyWhatTheGrantIsBoundTo) {
  // A MAC without an address: only the pass goes.
  EXPECT_TRUE(_deauth_grant({.vlan = 10, .name = "G", .mac = "aa:00:00:00:00:0a"}));
  EXPECT_THAT(macs_in_set(), ElementsAre("aa:00:00:00:00:0b", "aa:00:00:00:00:0c"));
  // Without an address neither the class nor one of the three mark rules can be picked, so they
  // stay.
  EXPECT_TRUE(tc_classes("eth1").count("1:19"));
  EXPECT_EQ(chain_rules("client_mark").size(), 3u);
  // Never bound: no tool is run at all.
  fw_test::hide_sbin();
  testkit::LogCapture log;
  // The blank MAC strips to nothing. With the tools hidden an attempt to run one would fail and be
  // logged, so the empty log shows that none was tried.
  EXPECT_TRUE(_deauth_grant({.vlan = 12, .name = "G", .mac = " ", .client_ip = ""}));
  EXPECT_THAT(log.lines(), IsEmpty());
}

// The pass and the mark rule both need nft and fail, yet the class must be gone at the end.
TEST_F(Grants, TeardownReportsEachFailedStepAndRunsTheRest) {
  // nft refuses every change; tc still works.
  wrap_tool("/usr/sbin/nft", "case \"$1\" in delete) echo 'Error: Operation not permitted' >&2; exit 1;; esac");
  testkit::LogCapture log;
  EXPECT_FALSE(_deauth_grant({.vlan = 10, .name = "G", .mac = "aa:00:00:00:00:0a", .client_ip = "10.0.10.25"}));
  EXPECT_FALSE(tc_classes("eth1").count("1:19"));
  EXPECT_THAT(at_level(log, "DEBUG"),
              ::testing::Contains("DEBUG deauth nft auth aa:00:00:00:00:0a: nft failed: Error: Operation not permitted"));
}

// The shaper swallows the failed delete, so only reading the class list back can reveal it.
TEST_F(Grants, TeardownCountsAClassLeftBehindAsAFailure) {
  // tc cannot delete anything, but lists what is there.
  wrap_tool("/usr/sbin/tc", "case \"$2\" in del) echo 'RTNETLINK answers: Device or resource busy' >&2; exit 2;; esac");
  testkit::LogCapture log;
  EXPECT_FALSE(_deauth_grant({.vlan = 10, .name = "G", .mac = "aa:00:00:00:00:0a", .client_ip = "10.0.10.25"}));
  // The nft side has worked: the pass is gone although the teardown as a whole returns false.
  EXPECT_THAT(macs_in_set(), ElementsAre("aa:00:00:00:00:0b", "aa:00:00:00:00:0c"));
  // eth1 is named because the download interface is checked before the WAN.
  EXPECT_THAT(at_level(log, "DEBUG"), ::testing::Contains("DEBUG deauth tc 10.0.10.25: class 1:19 still on eth1"));
}

// Checks the end state of both halves. In the action itself the revoke is stored before the
// teardown runs.
TEST_F(Grants, DisconnectTearsDownThenRevokesAndAudits) {
  put_grant({.vlan = 12, .name = "Ab12", .status = "active", .mac = "aa:00:00:00:00:0c", .client_ip = "10.0.12.50"});
  // Half a minute later than NOW, so that updated_at proves when the revoke was written.
  clock::set_now_source([] { return NOW + 30; });
  const auto outcome = grant_disconnect(12, "Ab12");
  EXPECT_EQ(outcome.location(), "/esp-vouchers?flash=grant_disconnected");
  ASSERT_TRUE(outcome.audit);
  EXPECT_EQ(outcome.audit->action, "network.grant.disconnect");
  EXPECT_EQ(outcome.audit->target_kind, "grant");
  EXPECT_EQ(outcome.audit->target_id, db::Value("Ab12"));
  EXPECT_EQ(details(outcome), R"({"vlan":"12","mac":"aa:00:00:00:00:0c"})");
  EXPECT_EQ(grant_column(12, "Ab12", "status"), db::Value("revoked"));
  EXPECT_EQ(grant_column(12, "Ab12", "updated_at"), db::Value(NOW + 30));
  EXPECT_THAT(macs_in_set(), ElementsAre("aa:00:00:00:00:0a", "aa:00:00:00:00:0b"));
  EXPECT_FALSE(tc_classes("eth0.12").count("1:232"));

  // Again, already revoked: revoked anew, audited, answered alike.
  clock::set_now_source([] { return NOW + 60; });
  EXPECT_EQ(grant_disconnect(12, "Ab12").location(), "/esp-vouchers?flash=grant_disconnected");
  EXPECT_EQ(grant_column(12, "Ab12", "updated_at"), db::Value(NOW + 60));
}

// An idle grant has neither MAC nor address: it is revoked and audited with an empty MAC, and the
// three passes stay.
TEST_F(Grants, DisconnectOfAnUnboundGrantAuditsAnEmptyMac) {
  put_grant({.vlan = 12, .name = "IDLE", .status = "idle"});
  const auto outcome = grant_disconnect(12, "IDLE");
  EXPECT_EQ(outcome.location(), "/esp-vouchers?flash=grant_disconnected");
  EXPECT_EQ(details(outcome), R"({"vlan":"12","mac":""})");
  EXPECT_EQ(macs_in_set().size(), 3u);
}

// The customer sees no difference in the row: it is revoked and audited although nft refused, and
// the redirect carries the success and the error side by side.
TEST_F(Grants, DisconnectSaysWhenTheTeardownFailed) {
  put_grant({.vlan = 10, .name = "LAN1", .mac = "aa:00:00:00:00:0a", .client_ip = "10.0.10.25"});
  wrap_tool("/usr/sbin/nft", "case \"$1\" in delete) echo 'Error: busy' >&2; exit 1;; esac");
  const auto outcome = grant_disconnect(10, "LAN1");
  EXPECT_EQ(outcome.location(), "/esp-vouchers?flash=grant_disconnected&error=grant_teardown_failed");
  EXPECT_TRUE(outcome.audit);
  EXPECT_EQ(grant_column(10, "LAN1", "status"), db::Value("revoked"));
}

// Names are matched with their case and within their segment: "AB12" on 12 and "Ab12" on 13 both
// miss the stored "Ab12" on 12. A miss leaves no audit entry and touches neither the row nor the
// passes.
TEST_F(Grants, UnknownGrantsAreNotFound) {
  put_grant({.vlan = 12, .name = "Ab12"});
  for (const auto& [vlan, name] : {std::pair<std::int64_t, const char*>{12, "AB12"}, {13, "Ab12"}}) {
    const auto disconnect = grant_disconnect(vlan, name);
    EXPECT_EQ(disconnect.location(), "/esp-vouchers?error=grant_not_found");
    EXPECT_FALSE(disconnect.audit);
    const auto deleted = grant_delete(vlan, name);
    EXPECT_EQ(deleted.location(), "/esp-vouchers?error=grant_not_found");
    EXPECT_FALSE(deleted.audit);
  }
  EXPECT_EQ(grant_column(12, "Ab12", "status"), db::Value("active"));
  EXPECT_EQ(macs_in_set().size(), 3u);
}

// Both rows go, but only the active grant takes its client's pass and class with it. The paused
// one is bound to the bystander, whose access must survive the delete.
TEST_F(Grants, DeleteTearsDownOnlyAnActiveGrant) {
  put_grant({.vlan = 10, .name = "ACT", .status = "active", .mac = "aa:00:00:00:00:0a", .client_ip = "10.0.10.25"});
  put_grant({.vlan = 10, .name = "PAU", .status = "paused", .mac = "aa:00:00:00:00:0b", .client_ip = "10.0.10.26"});
  const auto paused = grant_delete(10, "PAU");
  EXPECT_EQ(paused.location(), "/esp-vouchers?flash=grant_deleted");
  EXPECT_EQ(details(paused), R"({"vlan":"10"})");
  EXPECT_THAT(macs_in_set(), ::testing::Contains("aa:00:00:00:00:0b"));
  EXPECT_TRUE(tc_classes("eth1").count("1:1a"));

  const auto active = grant_delete(10, "ACT");
  EXPECT_EQ(active.location(), "/esp-vouchers?flash=grant_deleted");
  EXPECT_EQ(active.audit->action, "network.grant.delete");
  EXPECT_THAT(macs_in_set(), ::testing::Not(::testing::Contains("aa:00:00:00:00:0a")));
  EXPECT_FALSE(tc_classes("eth1").count("1:19"));
  EXPECT_EQ(count_rows("client_grants"), 0);
}

TEST_F(Grants, ClearInactiveKeepsActiveGrantsAndCountsTheRest) {
  // An empty table is no error: the action still answers with its message and audits a count of 0.
  const auto none = grants_clear_inactive();
  EXPECT_EQ(none.location(), "/esp-vouchers?flash=grants_cleared");
  EXPECT_EQ(none.audit->target_id, db::Value("*"));
  EXPECT_EQ(details(none), R"({"count":"0"})");
  // One grant for each status, all bound to the same client that is let in, so a teardown by
  // mistake would shrink the set of three.
  for (const char* status : {"active", "idle", "paused", "expired", "revoked"})
    put_grant({.name = std::string("G-") + status, .status = status, .mac = "aa:00:00:00:00:0c"});
  EXPECT_EQ(details(grants_clear_inactive()), R"({"count":"4"})");
  EXPECT_EQ(count_rows("client_grants WHERE status = 'active'"), 1);
  EXPECT_EQ(count_rows("client_grants"), 1);
  EXPECT_EQ(macs_in_set().size(), 3u);
}

// Of the 120 grants, G000 to G099 are active and G100 to G119 idle. Each is a second newer than
// the one before and the page lists the newest first, so an unfiltered page begins with G119.
TEST_F(Grants, PageNormalisesItsQueryAndClampsTheOffset) {
  for (int i = 0; i < 120; ++i)
    put_grant({.name = fmt::format("G{:03d}", i), .status = i < 100 ? "active" : "idle", .created_at = NOW - 1000 + i});
  // A query and what the page must make of it; first is the code in the top row and stays empty
  // when no row is expected.
  struct Case {
    std::map<std::string, std::string> query;
    std::string status_filter, search;
    std::int64_t offset, total;
    std::size_t rows;
    std::string first;
  };
  // Offset 500 comes down to 100, where the last 20 rows start with G019, while 7 is kept as it is
  // and not rounded to a page. " g11" loses its blank and finds G110 to G119. With no match offset
  // 100 stays, and a search of 40 characters is cut to 32.
  const Case cases[] = {
      {{}, "all", "", 0, 120, 50, "G119"},
      {{{"status", "ACTIVE"}}, "active", "", 0, 100, 50, "G099"},
      {{{"status", ""}}, "all", "", 0, 120, 50, "G119"},
      {{{"status", "nonsense"}, {"offset", "abc"}}, "all", "", 0, 120, 50, "G119"},
      {{{"offset", "-5"}}, "all", "", 0, 120, 50, "G119"},
      {{{"offset", "500"}}, "all", "", 100, 120, 20, "G019"},
      {{{"offset", "120"}}, "all", "", 100, 120, 20, "G019"},
      {{{"offset", "7"}}, "all", "", 7, 120, 50, "G112"},
      {{{"q", " g11"}}, "all", "g11", 0, 10, 10, "G119"},
      {{{"q", "nothing"}, {"offset", "100"}}, "all", "nothing", 100, 0, 0, ""},
      {{{"q", std::string(40, 'x')}}, "all", std::string(32, 'x'), 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.query).dump());
    const auto context = esp_vouchers_context(query_of(c.query), GRANT_FLASH_MESSAGES, GRANT_ERROR_MESSAGES);
    EXPECT_EQ(context["status_filter"], c.status_filter);
    EXPECT_EQ(context["search"], c.search);
    EXPECT_EQ(context["offset"], c.offset);
    EXPECT_EQ(context["total"], c.total);
    ASSERT_EQ(context["rows"].size(), c.rows);
    // An empty page has no row 0 to look at.
    if (c.rows > 0) {
      EXPECT_EQ(context["rows"][0]["code"], c.first);
    }
  }
  const auto page = esp_vouchers_context(query_of({{"q", "G11"}}), GRANT_FLASH_MESSAGES, GRANT_ERROR_MESSAGES);
  // The ten hits are all idle. Comparing the dumped text also fixes the order of the counts.
  EXPECT_EQ(page["counts"].dump(), R"({"all":10,"active":0,"idle":10,"paused":0,"expired":0,"revoked":0})");
  std::vector<std::string> keys;
  // The context keeps its insertion order, so this pins the exact keys as well as their sequence.
  for (const auto& [key, value] : page.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("title", "current_page", "rows", "counts", "status_filter", "search", "offset",
                                "page_size", "total", "flash_msg", "error_msg"));
  EXPECT_EQ(page["title"], "ESP Vouchers — Quillet Admin");
  EXPECT_EQ(page["current_page"], "esp_vouchers");
  EXPECT_EQ(page["page_size"], 50);
}

// Units name their grants as they like ("ab-12"): the search finds a name
// as typed first, and only when nothing matches, without blanks and dashes.
TEST_F(Grants, PageSearchFindsNamesAsTheUnitWroteThemThenCodesTypedInGroups) {
  put_grant({.vlan = 11, .name = "ab-12", .created_at = NOW - 10});
  put_grant({.vlan = 12, .name = "AB12CDEF", .created_at = NOW - 20});
  struct Case {
    std::string q, search;
    std::vector<std::string> names;
  };
  // "AB-1" already matches "ab-12" as typed, so it is left alone. "ab 12" matches nothing as typed
  // and is retried as "ab12", which finds AB12CDEF but not "ab-12". "zz-9" fails both ways and is
  // shown again as it was typed.
  const Case cases[] = {
      {"ab-12", "ab-12", {"ab-12"}},
      {"AB-1", "AB-1", {"ab-12"}},
      {"ab 12", "ab12", {"AB12CDEF"}},
      {"ab12-cd", "ab12cd", {"AB12CDEF"}},
      {"zz-9", "zz-9", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE('"' + c.q + '"');
    const auto context = esp_vouchers_context(query_of({{"q", c.q}}), GRANT_FLASH_MESSAGES, GRANT_ERROR_MESSAGES);
    EXPECT_EQ(context["search"], c.search);
    std::vector<std::string> names;
    for (const auto& row : context["rows"]) names.push_back(row["code"]);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(context["counts"]["all"], c.names.size());
  }
}

TEST_F(Grants, PageShowsBothMessagesOfARedirect) {
  const auto context = esp_vouchers_context(query_of({{"flash", "grant_disconnected"}, {"error", "grant_not_found"}}),
                                            GRANT_FLASH_MESSAGES, GRANT_ERROR_MESSAGES);
  EXPECT_EQ(context["flash_msg"], "Customer disconnected and their ESP voucher revoked — it can't be reused.");
  EXPECT_EQ(context["error_msg"], "That ESP voucher wasn't found — it may have already expired.");
  // A key that is not in the table gives null, not the raw key, so text from the query never
  // reaches the page as a message.
  const auto unknown =
      esp_vouchers_context(query_of({{"flash", "bogus"}}), GRANT_FLASH_MESSAGES, GRANT_ERROR_MESSAGES);
  EXPECT_TRUE(unknown["flash_msg"].is_null());
  EXPECT_TRUE(unknown["error_msg"].is_null());
}
