/*
 * Runs the access lookups against a state database and a neighbour table that hold two devices,
 * one on the primary LAN and one on segment 12. Most tests walk a table of cases: each round
 * empties the tables it uses, plants the rows of one case, asks by IP address and compares the
 * whole answer. Other tests break the database or drop a table to show which lookups read it, with
 * the captured debug line as the sign of a failed resumable lookup. Times are written relative to
 * NOW, and rows that leave fields out take the fixture's defaults, which the expected values
 * include.
 */
#include "portal/access_state.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/version.h"
#include "box_fixture.h"
#include "remote_units/remote_units.h"

namespace quillet::quillet_portal {
namespace {

using namespace box_fixture;

const std::string LAN_IP = "10.0.10.25", LAN_MAC = "02:00:00:00:00:25";
// Sits behind the eth0.12 port that SetUp adds, so the pool's answer for it depends on how segment
// 12 is registered. The LAN device above does not depend on that.
const std::string SEG_IP = "10.0.12.50", SEG_MAC = "02:00:00:00:12:50";

// Keeps a missing address (null) apart from an empty one, since both are cases of their own below.
std::optional<std::string> ip(const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; }

// Counts only lines that begin with prefix: rfind from position 0 can match nowhere else, and each
// comparison adds 0 or 1.
std::size_t count_with_prefix(const testkit::LogCapture& log, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) n += line.rfind(prefix, 0) == 0;
  return n;
}

// A device on the primary LAN and one on segment 12, both in the neighbour table.
class AccessState : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    port("eth1", "10.0.10.1/24");
    port("eth0.12");
    testkit::plant_neighbour(LAN_IP, LAN_MAC, "eth1");
    testkit::plant_neighbour(SEG_IP, SEG_MAC, "eth0.12");
  }
  // Sets the flag explicitly after inserting the row, so no case depends on the flag a new row
  // starts with.
  static void segment_12(bool centralized) {
    remote_units::_insert_row(12);
    remote_units::set_centralize_vouchers(12, centralized);
  }
};

// Of all the cases only one is refused: the segment 12 address while its segment is registered
// with the flag off. The same address passes when the segment is unregistered or its flag is on.
TEST_F(AccessState, CentralPoolIsRefusedOnlyOnARegisteredIsolatedSegment) {
  struct Case {
    const char* ip;
    int segment_12;  // -1: not registered; else its flag
    bool pool;
  };
  // The first five rows keep segment 12 registered and isolated, which shows that its flag does
  // not spill over to clients that have no address or sit elsewhere. The text that is no address
  // at all is let through as well.
  const Case cases[] = {
      {nullptr, 0, true},       {"", 0, true},           {"unknown", 0, true},     {"10.0.10.25", 0, true},
      {"10.0.100.7", 0, true},  {"not an address", 0, true}, {"10.0.12.50", -1, true}, {"10.0.12.50", 0, false},
      {"10.0.12.50", 1, true},
  };
  for (const auto& c : cases) {
    // The segment row of the round before must go: the -1 case needs the segment absent, and the
    // others insert it anew.
    sql("DELETE FROM remote_units");
    if (c.segment_12 >= 0) segment_12(c.segment_12 == 1);
    EXPECT_EQ(_can_use_central_pool(ip(c.ip)), c.pool) << (c.ip ? c.ip : "(none)") << " flag " << c.segment_12;
  }
}

// The segment is isolated first, so a readable registry would answer false. The true after the
// break can therefore only come from failing open.
TEST_F(AccessState, CentralPoolFailsOpenWhenTheRegistryIsUnreadable) {
  segment_12(false);
  break_database();
  EXPECT_TRUE(_can_use_central_pool(SEG_IP));
}

// Separates the two sources of access: a voucher needs the pool to be open, a grant does not. Both
// need the active status and the device's own MAC.
TEST_F(AccessState, ActiveVoucherCountsWhereThePoolIsOpenActiveGrantEverywhere) {
  struct Case {
    const char* what;
    std::string ip, mac;
    int segment_12;  // -1: not registered; else its flag
    std::optional<Voucher> voucher;
    std::optional<Grant> grant;
    bool has_access;
  };
  // The voucher past its validity still gives access, since the lookup goes by status. In the
  // isolated case that has both rows the grant alone gives access, as the same voucher without it
  // is refused two cases earlier. The VLAN 14 grant on the LAN shows that a grant's VLAN is not
  // compared.
  const std::vector<Case> cases = {
      {"active voucher on the LAN", LAN_IP, LAN_MAC, -1, Voucher{"V1", LAN_MAC}, {}, true},
      {"active voucher past its validity", LAN_IP, LAN_MAC, -1,
       Voucher{.code = "V1", .mac = LAN_MAC, .expires_at = NOW - 600}, {}, true},
      {"paused voucher", LAN_IP, LAN_MAC, -1, Voucher{.code = "V1", .mac = LAN_MAC, .status = "paused"}, {}, false},
      {"voucher of another device", LAN_IP, LAN_MAC, -1, Voucher{"V1", SEG_MAC}, {}, false},
      {"active voucher on an isolated segment", SEG_IP, SEG_MAC, 0, Voucher{"V1", SEG_MAC}, {}, false},
      {"active voucher on a centralized segment", SEG_IP, SEG_MAC, 1, Voucher{"V1", SEG_MAC}, {}, true},
      {"active voucher, segment not registered", SEG_IP, SEG_MAC, -1, Voucher{"V1", SEG_MAC}, {}, true},
      {"active grant on an isolated segment", SEG_IP, SEG_MAC, 0, Voucher{"V1", SEG_MAC},
       Grant{.name = "G1", .mac = SEG_MAC}, true},
      {"active grant of another VLAN on the LAN", LAN_IP, LAN_MAC, -1, {},
       Grant{.vlan = 14, .name = "G1", .mac = LAN_MAC}, true},
      {"paused grant", SEG_IP, SEG_MAC, 0, {}, Grant{.name = "G1", .mac = SEG_MAC, .status = "paused"}, false},
  };
  for (const auto& c : cases) {
    // All three tables are emptied, since one active row left from an earlier case would give
    // access in a case that expects none.
    sql("DELETE FROM remote_units");
    sql("DELETE FROM vouchers");
    sql("DELETE FROM client_grants");
    if (c.segment_12 >= 0) segment_12(c.segment_12 == 1);
    if (c.voucher) add_voucher(*c.voucher);
    if (c.grant) add_grant(*c.grant);
    EXPECT_EQ(_has_active_voucher_for_client(c.ip), c.has_access) << c.what;
  }
}

// Of three grants on one MAC the middle one must win: it is newer than OLD, and PAUSED is newer
// still but not active. Its VLAN 14 differs from the client's segment.
TEST_F(AccessState, ActiveGrantIsTheNewestActiveOneOfTheMac) {
  add_grant({.vlan = 12, .name = "OLD", .mac = SEG_MAC});
  // The empty expires_at and last_seen_at must come back as no value, not as 0.
  add_grant({.vlan = 14, .name = "NEW", .mac = SEG_MAC, .limit_uptime_s = 600, .used_s = 90, .expires_at = {},
             .last_seen_at = {}, .created_at = NOW - 300});
  add_grant({.vlan = 12, .name = "PAUSED", .mac = SEG_MAC, .status = "paused"});
  EXPECT_EQ(_active_grant_for_client(SEG_IP),
            (ClientGrant{"NEW", 14, SEG_MAC, 600, 90, std::nullopt, std::nullopt, NOW - 300}));
  EXPECT_EQ(_active_grant_for_client(LAN_IP), std::nullopt);
}

// The rows would give a present device something to find, and the database is broken afterwards. A
// lookup that got as far as the resumable query would leave a debug line, so the count of lines
// shows whether it turned back in time.
TEST_F(AccessState, NoAddressOrAbsentDeviceNeverReachesTheDatabase) {
  add_voucher({"V1", LAN_MAC});
  add_grant({.name = "G1", .mac = LAN_MAC, .status = "paused"});
  break_database();
  testkit::LogCapture log;
  // The cast gives the braced list one element type; a bare nullptr beside string literals would
  // not let it be deduced.
  for (const char* client : {static_cast<const char*>(nullptr), "", "unknown", "10.0.10.99"}) {
    EXPECT_FALSE(_has_active_voucher_for_client(ip(client)));
    EXPECT_EQ(_active_grant_for_client(ip(client)), std::nullopt);
    EXPECT_EQ(_resumable_session_for_client(ip(client)), std::nullopt);
  }
  EXPECT_EQ(count_with_prefix(log, "DEBUG resumable-session lookup failed: "), 0u);
  // A present device does reach the broken database.
  EXPECT_EQ(_resumable_session_for_client(LAN_IP), std::nullopt);
  // The same capture goes from 0 to 1, which shows that the earlier 0 was not just a prefix that
  // never matches.
  EXPECT_EQ(count_with_prefix(log, "DEBUG resumable-session lookup failed: "), 1u);
}

// Each lookup has a row it would report if it could read. One debug line is expected for three
// lookups because the resumable one logs its failure and the other two only return their empty
// answer.
TEST_F(AccessState, UnreadableDatabaseGivesNeutralAnswers) {
  add_voucher({"V1", LAN_MAC});
  add_grant({.name = "G1", .mac = LAN_MAC});
  break_database();
  testkit::LogCapture log;
  EXPECT_FALSE(_has_active_voucher_for_client(LAN_IP));
  EXPECT_EQ(_active_grant_for_client(LAN_IP), std::nullopt);
  EXPECT_EQ(_resumable_session_for_client(LAN_IP), std::nullopt);
  EXPECT_EQ(count_with_prefix(log, "DEBUG resumable-session lookup failed: "), 1u);
}

// Compares the serialized text, so a moved key fails as well as a wrong value.
TEST_F(AccessState, GrantSessionReplyInItsFixedOrder) {
  // Limit 600 and used 90 give 10, 1 and 9 minutes. The window from NOW - 300 to NOW + 900 is 1200
  // seconds, or 20 minutes. The 510 seconds left from the presence at NOW - 100 end at NOW + 410,
  // before the validity does.
  const ClientGrant grant{"G-42", 12, SEG_MAC, 600, 90, NOW + 900, NOW - 100, NOW - 300};
  const auto reply = _grant_session_response(grant);
  EXPECT_EQ(reply.dump(),
            fmt::format(R"({{"ok":true,"version":"{}","voucher":{{"code":"G-42","mac":"{}","minutes_total":10,)"
                        R"("minutes_used":1,"minutes_remaining":9,"validity_minutes":20,"expires_at":{},)"
                        R"("first_used_at":{},"seconds_remaining_validity":410,"effective_ends_at_unix":{},)"
                        R"("status":"active","is_grant":true,"on_sub_vendo":true}},"extend":null}})",
                        SBC_VERSION, SEG_MAC, NOW + 900, NOW - 300, NOW + 410));
}

// Covers each way the end is chosen: uptime from the last presence, from creation or from now, the
// validity when it comes first, and now when nothing is left or nothing is set.
TEST_F(AccessState, GrantSessionTimes) {
  struct Case {
    const char* what;
    std::int64_t limit, used;
    std::optional<std::int64_t> expires_at, last_seen_at;
    std::int64_t created_at;
    std::int64_t total, minutes_used, remaining, ends_at, validity;
  };
  // In the first case 31 seconds are left, yet the minutes read 2, 1 and 1 since each is rounded
  // down. Use beyond the limit gives 10 total, 11 used and 0 remaining, never -1. A validity that
  // ended at NOW - 50 beats the uptime end at NOW + 500, so the end lies in the past, while the
  // window from NOW - 700 still counts 650 / 60 = 10 minutes.
  const Case cases[] = {
      {"minutes round down", 150, 119, {}, NOW, NOW, 2, 1, 1, NOW + 31, 0},
      {"validity ends before the uptime", 3600, 0, NOW + 120, NOW, NOW - 60, 60, 0, 60, NOW + 120, 3},
      {"no uptime limit: the validity end", 0, 500, NOW + 900, NOW, NOW - 300, 0, 8, 0, NOW + 900, 20},
      {"no uptime limit, no validity: now", 0, 0, {}, NOW, NOW - 300, 0, 0, 0, NOW, 0},
      {"uptime used up: now, whatever the validity", 600, 600, NOW + 900, NOW - 10, NOW - 700, 10, 10, 0, NOW, 26},
      {"used beyond the limit", 600, 700, NOW + 900, NOW - 10, NOW - 700, 10, 11, 0, NOW, 26},
      {"never seen: anchored on creation", 600, 0, {}, {}, NOW - 100, 10, 0, 10, NOW + 500, 0},
      {"seen at 0 counts as never seen", 600, 0, {}, 0, NOW - 100, 10, 0, 10, NOW + 500, 0},
      {"no times at all: anchored on now", 600, 0, {}, {}, 0, 10, 0, 10, NOW + 600, 0},
      {"expires_at 0 is no validity", 0, 0, 0, NOW, NOW - 300, 0, 0, 0, NOW, 0},
      {"validity already over", 600, 0, NOW - 50, NOW - 100, NOW - 700, 10, 0, 10, NOW - 50, 10},
  };
  for (const auto& c : cases) {
    const auto v = _grant_session_response({"G", 12, SEG_MAC, c.limit, c.used, c.expires_at, c.last_seen_at,
                                            c.created_at})["voucher"];
    EXPECT_EQ(v["minutes_total"], c.total) << c.what;
    EXPECT_EQ(v["minutes_used"], c.minutes_used) << c.what;
    EXPECT_EQ(v["minutes_remaining"], c.remaining) << c.what;
    EXPECT_EQ(v["effective_ends_at_unix"], c.ends_at) << c.what;
    // Derived from the expected end instead of listed per case; the end at NOW - 50 must give 0,
    // not -50.
    EXPECT_EQ(v["seconds_remaining_validity"], std::max<std::int64_t>(0, c.ends_at - NOW)) << c.what;
    EXPECT_EQ(v["validity_minutes"], c.validity) << c.what;
    // Null only for a missing value: the case with a stored 0 expects 0 in the reply, although it
    // counts as no validity.
    EXPECT_EQ(v["expires_at"], c.expires_at ? nlohmann::ordered_json(*c.expires_at) : nlohmann::ordered_json())
        << c.what;
  }
}

// What the device is offered, leaving out the row it is named by.
std::optional<ResumableSession> offered_time(const std::string& ip) {
  auto session = _resumable_session_for_client(ip);
  // Equality compares all members and the expected sessions leave resume empty, so the row's name
  // has to be cleared first. The row names have their own test below.
  if (session) session->resume.clear();
  return session;
}

// Checks which single session is offered first: a paused voucher, then a saved one, then the
// newest grant, with the vouchers left out where the pool is closed.
TEST_F(AccessState, ResumableSession) {
  struct Case {
    const char* what;
    std::string ip, mac;
    int segment_12;  // -1: not registered; else its flag
    std::vector<Voucher> vouchers;
    std::vector<Grant> grants;
    std::optional<ResumableSession> offered;
  };
  // A voucher whose validity ends exactly at NOW is already out, so the grant follows with 600 /
  // 60 - 120 / 60 = 8 minutes. When the newest grant is used up nothing is offered, although the
  // older one still has its ten minutes. A grant without an uptime limit has 0 minutes remaining
  // and is not offered either.
  const std::vector<Case> cases = {
      {"paused voucher with time left", LAN_IP, LAN_MAC, -1,
       {{.code = "V1", .mac = LAN_MAC, .status = "paused", .minutes_total = 60, .minutes_used = 15}}, {},
       ResumableSession{"V1", 60, 15, 45, NOW + 3600}},
      {"paused by the customer: offered", LAN_IP, LAN_MAC, -1,
       {{.code = "V1", .mac = LAN_MAC, .status = "paused", .manual_pause = 1}}, {}, ResumableSession{"V1", 60, 0, 60, NOW + 3600}},
      {"most recently seen voucher wins", LAN_IP, LAN_MAC, -1,
       {{.code = "OLD", .mac = LAN_MAC, .status = "paused", .last_seen_at = NOW - 500},
        {.code = "NEW", .mac = LAN_MAC, .status = "paused", .minutes_used = 5, .last_seen_at = NOW - 100},
        {.code = "NEVER", .mac = LAN_MAC, .status = "paused", .last_seen_at = {}}},
       {}, ResumableSession{"NEW", 60, 5, 55, NOW + 3600}},
      {"voucher validity ends now: the grant follows", LAN_IP, LAN_MAC, -1,
       {{.code = "V1", .mac = LAN_MAC, .status = "paused", .expires_at = NOW}},
       {{.vlan = 14, .name = "G1", .mac = LAN_MAC, .status = "paused", .limit_uptime_s = 600, .used_s = 120}},
       ResumableSession{"G1", 10, 2, 8, NOW + 7200}},
      {"voucher minutes all used", LAN_IP, LAN_MAC, -1,
       {{.code = "V1", .mac = LAN_MAC, .status = "paused", .minutes_used = 60}}, {}, std::nullopt},
      {"active voucher is no resumable one", LAN_IP, LAN_MAC, -1, {{.code = "V1", .mac = LAN_MAC}}, {},
       std::nullopt},
      // The watchdog finished the device's purchase while its page was away.
      {"purchase finished for the device", LAN_IP, LAN_MAC, -1,
       {{.code = "BOUGHT", .mac = LAN_MAC, .status = "pending", .minutes_total = 30, .last_seen_at = {}}}, {},
       ResumableSession{"BOUGHT", 30, 0, 30, NOW + 3600, true}},
      // Just paused: the logout page shows the code the customer paused.
      {"a paused voucher comes before one saved for the device", LAN_IP, LAN_MAC, -1,
       {{.code = "BOUGHT", .mac = LAN_MAC, .status = "pending", .minutes_total = 30, .last_seen_at = {}},
        {.code = "PAUSED", .mac = LAN_MAC, .status = "paused", .last_seen_at = NOW - 10}},
       {}, ResumableSession{"PAUSED", 60, 0, 60, NOW + 3600}},
      {"isolated segment: only grants", SEG_IP, SEG_MAC, 0,
       {{.code = "V1", .mac = SEG_MAC, .status = "paused"}},
       {{.name = "G1", .mac = SEG_MAC, .status = "active", .limit_uptime_s = 600}}, ResumableSession{"G1", 10, 0, 10, NOW + 7200}},
      {"isolated segment, no grant", SEG_IP, SEG_MAC, 0, {{.code = "V1", .mac = SEG_MAC, .status = "paused"}}, {},
       std::nullopt},
      {"centralized segment: its voucher", SEG_IP, SEG_MAC, 1, {{.code = "V1", .mac = SEG_MAC, .status = "paused"}},
       {}, ResumableSession{"V1", 60, 0, 60, NOW + 3600}},
      {"newest grant used up, older one not", SEG_IP, SEG_MAC, 0, {},
       {{.name = "OLDER", .mac = SEG_MAC, .status = "paused", .limit_uptime_s = 600},
        {.name = "NEWER", .mac = SEG_MAC, .status = "paused", .limit_uptime_s = 600, .used_s = 600}},
       std::nullopt},
      {"grant without an uptime limit", SEG_IP, SEG_MAC, 0, {},
       {{.name = "G1", .mac = SEG_MAC, .status = "paused", .limit_uptime_s = 0}}, std::nullopt},
      {"expired grant", SEG_IP, SEG_MAC, 0, {}, {{.name = "G1", .mac = SEG_MAC, .status = "expired"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Rows left from one case could be offered in the next, and a leftover segment row would close
    // the pool for a case that expects it open.
    sql("DELETE FROM remote_units");
    sql("DELETE FROM vouchers");
    sql("DELETE FROM client_grants");
    if (c.segment_12 >= 0) segment_12(c.segment_12 == 1);
    for (const auto& v : c.vouchers) add_voucher(v);
    for (const auto& g : c.grants) add_grant(g);
    EXPECT_EQ(offered_time(c.ip), c.offered) << c.what;
  }
}

// Everything the device can take up, not only the first: paused vouchers
// most recently seen first, then those saved for it, the soonest deadline
// first, then its grant. Each is named by its row (a voucher's rowid, a
// grant's id), and only the device's own rows resume.
TEST_F(AccessState, ResumableSessionsListEverythingTheDeviceCanTakeUp) {
  // Rows are inserted in an order unlike the expected one, so the list cannot come out right by
  // insertion order. This order also fixes the names: the vouchers become v1 to v6 from top to
  // bottom, and the grant g1.
  add_voucher({.code = "SAVED_LATE", .mac = LAN_MAC, .status = "pending", .expires_at = NOW + 7200, .last_seen_at = {}});
  add_voucher({.code = "SAVED_SOON", .mac = LAN_MAC, .status = "pending", .expires_at = NOW + 900, .last_seen_at = {}});
  add_voucher({.code = "MINE", .mac = LAN_MAC, .status = "paused", .last_seen_at = NOW - 500, .manual_pause = 1});
  // Seen 100 seconds ago against 500 for MINE, so it comes first although it was inserted later.
  add_voucher({.code = "AWAY", .mac = LAN_MAC, .status = "paused", .minutes_used = 5, .last_seen_at = NOW - 100});
  add_voucher({.code = "RUNNING", .mac = LAN_MAC});
  add_voucher({.code = "ELSEWHERE", .mac = SEG_MAC, .status = "paused"});
  add_grant({.vlan = 14, .name = "G1", .mac = LAN_MAC, .status = "paused", .limit_uptime_s = 600});
  // RUNNING is active and ELSEWHERE belongs to the other device, so v5 and v6 are missing here.
  // The last two names show that the saved vouchers are sorted by deadline, 900 seconds before
  // 7200.
  EXPECT_EQ(_resumable_sessions_for_client(LAN_IP),
            (std::vector<ResumableSession>{{"AWAY", 60, 5, 55, NOW + 3600, false, "v4"},
                                           {"MINE", 60, 0, 60, NOW + 3600, false, "v3"},
                                           {"SAVED_SOON", 60, 0, 60, NOW + 900, true, "v2"},
                                           {"SAVED_LATE", 60, 0, 60, NOW + 7200, true, "v1"},
                                           {"G1", 10, 0, 10, NOW + 7200, false, "g1"}}));
  EXPECT_EQ(_resumable_session_for_client(LAN_IP), (ResumableSession{"AWAY", 60, 5, 55, NOW + 3600, false, "v4"}));
  EXPECT_EQ(_resumable_code(LAN_IP, "v3"), "MINE");
  EXPECT_EQ(_resumable_code(LAN_IP, "g1"), "G1");
  // Running, another device's, or no row at all.
  for (const std::string ref : {"v5", "v6", "g2", "3", "", "V3"})
    EXPECT_EQ(_resumable_code(LAN_IP, ref), std::nullopt) << ref;
  // The row v3 exists and the pool is open to this device, as segment 12 is not registered here.
  // Only the MAC keeps the other device's voucher from being found.
  EXPECT_EQ(_resumable_code(SEG_IP, "v3"), std::nullopt);
}

TEST_F(AccessState, APageShowsTheLastCharactersOfACodeAtMostHalfOfIt) {
  // The length is halved rounding down and then capped at 3: 8 gives 4 and so 3, 5 gives 2, 3
  // gives 1, and 1 gives 0, which leaves an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"K7QM2XPA", "XPA"}, {"ab-12", "12"}, {"AB12", "12"}, {"ABC", "C"}, {"A", ""}, {"", ""}};
  for (const auto& [code, end] : cases) EXPECT_EQ(_code_end(code), end) << code;
}

// With the pool refused the voucher table is not read at all: its absence
// is no failure.
TEST_F(AccessState, RefusedPoolNeverReadsTheVoucherTable) {
  segment_12(false);
  add_grant({.name = "G1", .mac = SEG_MAC, .status = "active", .limit_uptime_s = 600});
  // From here on any query on vouchers throws. That would turn the first answer below into false
  // and the second into no session, so both expectations hold only if the pool check comes before
  // the query.
  sql("DROP TABLE vouchers");
  testkit::LogCapture log;
  EXPECT_TRUE(_has_active_voucher_for_client(SEG_IP));
  EXPECT_EQ(offered_time(SEG_IP), (ResumableSession{"G1", 10, 0, 10, NOW + 7200}));
  // The resumable lookup logs when it catches an exception, so 0 lines means that the grant was
  // found on the normal path.
  EXPECT_EQ(count_with_prefix(log, "DEBUG resumable-session lookup failed"), 0u);
}

}  // namespace
}  // namespace quillet::quillet_portal
