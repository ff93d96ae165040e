#include "session/grant_pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_grants/client_grants.h"
#include "platform/clock.h"
#include "session/config.h"
#include "session/test_fixture.h"

namespace quillet::quillet_session {
namespace grant_pass_test {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testkit::LogCapture;

constexpr const char* MAC = "aa:bb:cc:00:12:01";

struct Row {
  std::string status;
  std::int64_t used_s;
  std::optional<std::int64_t> last_seen_at;
  std::int64_t updated_at;
  bool operator==(const Row&) const = default;
};

Row grant_row(const std::string& name) {
  auto conn = db::open_db(true);
  const auto r = conn->execute("SELECT status, used_s, last_seen_at, updated_at FROM client_grants WHERE name=?",
                               {name})
                     .fetchone();
  return {r->get_text("status").value_or("?"), r->get_int("used_s").value_or(-1), r->get_int("last_seen_at"),
          r->get_int("updated_at").value_or(-1)};
}

quillet_session::Presence presence_of(bool in_nft, bool in_arp, bool known = true) {
  quillet_session::Presence p;
  if (in_nft) p.authorized.insert(MAC);
  if (in_arp) p.neighbours.insert(MAC);
  p.known = known;
  return p;
}

class GrantPass : public StateDbTest {};

TEST_F(GrantPass, EachCaseOnOneGrant) {
  IDLE_TIMEOUT_S = 30;
  const std::int64_t CREATED = NOW - 600;
  const auto g = [](auto change) {
    Grant grant{.name = "G1", .mac = "AA:BB:CC:00:12:01"};
    change(grant);
    return grant;
  };
  const auto same = [](Grant&) {};
  struct Case {
    const char* what;
    Grant grant;
    quillet_session::Presence presence;
    Row after;
    GrantCounters counters;
    std::vector<std::string> log;
    std::string ending;  // "cut", "teardown", "connections" (those alone) or nothing
    bool renewed;
  };
  const Case cases[] = {
      // Billed the seconds since its last billed moment (60 s ago: passes
      // that could not run), up to the lease a device holds without one.
      {"present", g(same), presence_of(true, true), {"active", 30, NOW, NOW}, {.billed = 1}, {}, "", true},
      {"present, resumed 4 s before the pass", g([](Grant& x) { x.last_seen_at = NOW - 4; }),
       presence_of(true, true), {"active", 4, NOW, NOW}, {.billed = 1}, {}, "", true},
      {"present, billed moment ahead of the clock", g([](Grant& x) { x.last_seen_at = NOW + 300; }),
       presence_of(true, true), {"active", 0, NOW, NOW}, {.billed = 1}, {}, "", true},
      {"present, row from before the running period was kept", g([](Grant& x) { x.last_seen_at = std::nullopt; }),
       presence_of(true, true), {"active", 10, NOW, NOW}, {.billed = 1}, {}, "", true},
      {"present, no seconds limit", g([](Grant& x) { x.limit_uptime_s = 0, x.used_s = 99999; }),
       presence_of(true, true), {"active", 100029, NOW, NOW}, {.billed = 1}, {}, "", true},
      {"present, 5 s short of its limit", g([](Grant& x) { x.used_s = 3595; }), presence_of(true, true),
       {"active", 3625, NOW, NOW}, {.billed = 1}, {}, "", true},
      {"billed past its limit", g([](Grant& x) { x.used_s = 3605; }), presence_of(true, true),
       {"expired", 3605, NOW - 60, NOW}, {.to_expired = 1},
       {"INFO grant G1 (vlan 12) expired: limit-uptime exhausted (3605s/3600s)"}, "cut", false},
      {"validity ends now", g([](Grant& x) { x.expires_at = NOW; }), presence_of(true, true),
       {"expired", 0, NOW - 60, NOW}, {.to_expired = 1}, {"INFO grant G1 (vlan 12) expired: validity timeout"}, "cut",
       false},
      {"no MAC", g([](Grant& x) { x.mac = ""; }), presence_of(false, false), {"active", 0, NOW - 60, CREATED}, {},
       {}, "", false},
      {"in the set, not seen", g(same), presence_of(true, false), {"active", 0, NOW - 60, CREATED}, {}, {}, "",
       false},
      // A device still there whose entry is gone gets it back, billed
      // nothing of the time without it (a row with no entry on record
      // counts from its last billed moment).
      {"seen, not in the set", g(same), presence_of(false, true), {"active", 0, NOW, NOW}, {.billed = 1}, {}, "",
       true},
      {"lapsed, no limits at all", g([](Grant& x) { x.limit_uptime_s = 0, x.expires_at = std::nullopt; }),
       presence_of(false, false), {"paused", 0, NOW, NOW}, {.to_paused = 1},
       {"INFO grant G1 (vlan 12) → paused (disconnect, 0s used)"}, "connections", false},
      {"lapsed, 61 s of validity left", g([](Grant& x) { x.expires_at = NOW + 61; }), presence_of(false, false),
       {"paused", 0, NOW, NOW}, {.to_paused = 1}, {"INFO grant G1 (vlan 12) → paused (disconnect, 0s used)"},
       "connections", false},
      {"lapsed, 60 s of validity left", g([](Grant& x) { x.expires_at = NOW + 60; }), presence_of(false, false),
       {"expired", 0, NOW - 60, NOW}, {.to_expired = 1},
       {"INFO grant G1 (vlan 12) expired: disconnect, no time left"}, "teardown", false},
      {"presence unknown", g(same), presence_of(false, false, false), {"active", 0, NOW - 60, CREATED}, {}, {}, "",
       false},
      {"idle past its validity", g([](Grant& x) { x.status = "idle", x.mac = "", x.expires_at = NOW; }),
       presence_of(false, false), {"expired", 0, NOW - 60, NOW}, {.to_expired = 1},
       {"INFO grant G1 (vlan 12) expired: validity lapsed while idle/paused"}, "teardown", false},
      {"paused past its validity", g([](Grant& x) { x.status = "paused", x.expires_at = NOW - 1; }),
       presence_of(true, true), {"expired", 0, NOW - 60, NOW}, {.to_expired = 1},
       {"INFO grant G1 (vlan 12) expired: validity lapsed while idle/paused"}, "cut", false},
      {"paused, validity left", g([](Grant& x) { x.status = "paused"; }), presence_of(true, true),
       {"paused", 0, NOW - 60, CREATED}, {}, {}, "", false},
      {"revoked", g([](Grant& x) { x.status = "revoked", x.expires_at = NOW - 1; }), presence_of(true, true),
       {"revoked", 0, NOW - 60, CREATED}, {}, {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM client_grants");
    add_grant(c.grant);
    LogCapture log;
    auto conn = db::open_db(false);
    const auto out = settle_grants(*conn, read_grant_rows(*conn, NOW), c.presence, NOW, 10);
    conn->commit();
    conn->close();
    EXPECT_EQ(grant_row("G1"), c.after);
    EXPECT_EQ(out.counters, c.counters);
    EXPECT_EQ(log.lines(), c.log);
    std::string ending;
    if (!out.endings.empty())
      ending = out.endings[0].cut_off ? "cut" : out.endings[0].keeps_shaping ? "connections" : "teardown";
    EXPECT_EQ(ending, c.ending);
    EXPECT_EQ(out.renewals.size(), c.renewed ? 1u : 0u);
  }
}

// Another service changes the grant after the pass read it (and before its
// presence reading): its change stands, for the next pass to judge.
TEST_F(GrantPass, ChangeBetweenReadAndWriteWins) {
  for (const char* change :
       {"status='revoked'", "status='paused'", "last_seen_at = last_seen_at + 30", "client_ip = '10.0.12.99'"}) {
    SCOPED_TRACE(change);
    sql("DELETE FROM client_grants");
    add_grant({.name = "G1", .mac = MAC});
    auto conn = db::open_db(false);
    const auto rows = read_grant_rows(*conn, NOW);
    sql(std::string("UPDATE client_grants SET ") + change + " WHERE name='G1'");
    const auto before = grant_row("G1");
    const auto out = settle_grants(*conn, rows, presence_of(false, false), NOW, 10);
    conn->commit();
    EXPECT_EQ(grant_row("G1"), before);
    EXPECT_FALSE(out.counters.any());
    EXPECT_THAT(out.renewals, IsEmpty());
  }
}

// The customer types the running grant's code again and again, and a pass
// is late: every second online is billed once, whatever the typing.
TEST_F(GrantPass, TypingTheCodeAgainOrALatePassBillsEverySecondOnce) {
  IDLE_TIMEOUT_S = 30;
  std::int64_t t = NOW;
  clock::set_now_source([&] { return t; });
  add_grant({.name = "G1", .mac = MAC, .status = "idle", .last_seen_at = std::nullopt});
  const auto pass = [&] {
    auto conn = db::open_db(false);
    settle_grants(*conn, read_grant_rows(*conn, t), presence_of(true, true), t, 10);
    conn->commit();
  };
  ASSERT_TRUE(client_grants::activate_grant(12, "G1", MAC));
  for (int second = 1; second <= 60; ++second) {
    ++t;
    if (second % 2 == 0) {
      ASSERT_TRUE(client_grants::activate_grant(12, "G1", MAC));
    }
    if (second % 10 == 0) pass();
  }
  EXPECT_EQ(grant_row("G1").used_s, 60);
  // A pass that comes 25 s late (the others could not run) bills those 25 s.
  t += 25;
  pass();
  EXPECT_EQ(grant_row("G1").used_s, 85);
}

// The customer pauses just before each pass and resumes just after it:
// every second between a resume and the next pause is billed, once.
TEST_F(GrantPass, PausingBeforeEachPassStillPaysEverySecondServed) {
  std::int64_t t = NOW;
  clock::set_now_source([&] { return t; });
  add_grant({.name = "G1", .mac = MAC, .status = "paused"});
  const auto pass = [&] {
    auto conn = db::open_db(false);
    settle_grants(*conn, read_grant_rows(*conn, t), presence_of(true, true), t, 10);
    conn->commit();
  };
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(client_grants::activate_grant(12, "G1", MAC));
    t += 3;
    pass();  // 3 s served since the resume
    t += 6;
    ASSERT_EQ(client_grants::manual_pause_grant(MAC), 1);  // 6 s since the pass
    t += 1;
    pass();  // paused: nothing
  }
  EXPECT_EQ(grant_row("G1").used_s, 5 * 9);
}

// A present device found without its entry is billed only the seconds up
// to the moment it lost it, by the rule vouchers follow: an entry gone
// before its lease could run out (found so by this pass, or first by an
// earlier one that could not write or could not read the set) counts from
// its last renewal; one found gone only after its lease's end counts from
// that end; a loss on record, or a row with no record, counts from its
// stamp. The loss is on record (up to this pass, no lease) before the
// renewal, which is put on record once it happened.
TEST_F(GrantPass, ADeviceWithoutItsEntryIsBilledUpToItsLoss) {
  IDLE_TIMEOUT_S = 20;
  const std::int64_t now_ms = NOW * 1000;
  struct Case {
    const char* what;
    std::int64_t billed_at_s;
    std::optional<std::int64_t> present_at_ms;
    std::optional<std::int64_t> lease_ends_ms;
    bool in_set;
    std::int64_t used_s;
    // When an earlier pass of this process first found the entry gone, and
    // whether that pass could not read the set at all.
    std::optional<std::int64_t> found_gone_ms = std::nullopt;
    bool set_unreadable = false;
  };
  const Case cases[] = {
      {"entry there", NOW - 10, now_ms - 9000, now_ms + 11000, true, 10},
      {"entry gone within its lease", NOW - 10, now_ms - 9000, now_ms + 11000, false, 1},
      {"entry lapsed 5 s ago", NOW - 25, now_ms - 24000, now_ms - 4000, false, 20},
      {"entry first found gone within its lease by a pass that could not write", NOW - 25, now_ms - 24000,
       now_ms - 4000, false, 1, now_ms - 15000},
      {"entry first found gone within its lease by a pass that could not read the set", NOW - 25, now_ms - 24000,
       now_ms - 4000, false, 1, now_ms - 15000, true},
      {"loss on record 10 s ago", NOW - 10, now_ms - 10000, std::nullopt, false, 0},
      {"no entry on record", NOW - 10, std::nullopt, std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM client_grants");
    add_grant({.name = "G1", .mac = MAC, .last_seen_at = c.billed_at_s});
    sql("UPDATE client_grants SET present_at_ms = ?, lease_ends_ms = ? WHERE name = 'G1'",
        {c.present_at_ms, c.lease_ends_ms});
    auto conn = db::open_db(false);
    const GrantRows rows = read_grant_rows(*conn, NOW);
    GoneEntries gone("id");
    if (c.found_gone_ms)
      gone.note(rows.active,
                c.set_unreadable ? Presence{.known = false, .set_unreadable = true} : presence_of(false, true),
                *c.found_gone_ms);
    const auto out = settle_grants(*conn, rows, presence_of(c.in_set, true), NOW, 10, gone);
    conn->commit();
    const auto row = db::open_db(true)->execute("SELECT * FROM client_grants WHERE name='G1'").fetchone();
    EXPECT_EQ(row->get_int("used_s"), c.used_s);
    EXPECT_EQ(row->get_int("last_seen_at"), NOW);
    EXPECT_EQ(row->get_int("present_at_ms"), c.in_set ? c.present_at_ms : now_ms);
    EXPECT_EQ(row->get_int("lease_ends_ms"), c.in_set ? c.lease_ends_ms : std::nullopt);
    ASSERT_EQ(out.sightings.size(), 1u);
    EXPECT_EQ(out.sightings[0].written_ms, c.in_set ? c.present_at_ms : now_ms);
    EXPECT_EQ(out.sightings[0].lost_ms, c.in_set ? std::nullopt : std::optional(now_ms));
  }
}

class GrantTick : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    bridged_box();
    IDLE_TIMEOUT_S = 20;
  }
};

TEST_F(GrantTick, PresentClientOnASegmentIsBilledAndRenewed) {
  // The segment's customer sits behind eth0.12 (a plain port here).
  testkit::plant_neighbour("10.0.12.50", MAC, "eth0.12", "reachable");
  fw_rules::add_authorized_mac(MAC, 30);
  add_grant({.name = "G1", .mac = MAC});
  add_grant({.name = "G2", .mac = "aa:bb:cc:00:12:02", .expires_at = NOW - 1});
  fw_rules::add_authorized_mac("aa:bb:cc:00:12:02", 30);
  LogCapture log(logging::Level::Info, SESSION);
  tick_grants(10);
  EXPECT_EQ(grant_row("G1"), (Row{"active", 20, NOW, NOW}));
  // The renewal is on record once it happened, with the lease it gave.
  const auto renewed = db::open_db(true)->execute("SELECT * FROM client_grants WHERE name='G1'").fetchone();
  EXPECT_EQ(renewed->get_int("present_at_ms"), NOW * 1000);
  EXPECT_EQ(renewed->get_int("lease_ends_ms"), (NOW + 20) * 1000);
  EXPECT_EQ(grant_row("G2").status, "expired");
  EXPECT_EQ(authorized_macs(), (std::map<std::string, std::int64_t>{{MAC, 20}}));
  EXPECT_THAT(own(log, "INFO"), ElementsAre("INFO grant G2 (vlan 12) expired: validity timeout",
                                                 "INFO grant tick: billed=1  →paused=0  →expired=1"));
  // Revoked after the pass: the next pass neither bills nor renews it.
  sql("UPDATE client_grants SET status='revoked' WHERE name='G1'");
  fw_rules::remove_authorized_mac(MAC);
  LogCapture quiet(logging::Level::Info, SESSION);
  tick_grants(10);
  EXPECT_THAT(authorized_macs(), IsEmpty());
  EXPECT_THAT(own(quiet, "INFO"), IsEmpty());
}

// A remote unit adds seconds at the moment a pass finds the grant used up:
// the seconds added are never ended with the grant.
TEST_F(GrantTick, TimeAddedAsAPassEndsTheGrantIsNeverEndedWithIt) {
  testkit::plant_neighbour("10.0.12.50", MAC, "eth0.12", "reachable");
  fw_rules::add_authorized_mac(MAC, 30);
  add_grant({.name = "G1", .mac = MAC, .limit_uptime_s = 600, .used_s = 600});
  const std::string top_up = "UPDATE client_grants SET limit_uptime_s = limit_uptime_s + 600 "
                             "WHERE name='G1' AND status='active'";
  std::optional<std::int64_t> topped_up;
  _between_read_and_write = [&] { topped_up = write_unless_locked(top_up); };
  tick_grants(10);
  _between_read_and_write = nullptr;
  if (!topped_up) topped_up = write_unless_locked(top_up);

  ASSERT_TRUE(topped_up.has_value());
  auto conn = db::open_db(true);
  const auto row = conn->execute("SELECT status, limit_uptime_s FROM client_grants WHERE name='G1'").fetchone();
  if (*topped_up == 1) {
    EXPECT_EQ(row->get_text("status"), "active");
    EXPECT_EQ(row->get_int("limit_uptime_s"), 1200);
    EXPECT_EQ(authorized_macs().count(MAC), 1u);
  } else {
    EXPECT_EQ(row->get_text("status"), "expired");
    EXPECT_EQ(row->get_int("limit_uptime_s"), 600);
  }
}

TEST_F(GrantTick, PassThatCannotCommitStillRenewsThePresentLeases) {
  testkit::plant_neighbour("10.0.12.50", MAC, "eth0.12", "reachable");
  fw_rules::add_authorized_mac(MAC, 30);
  add_grant({.name = "G1", .mac = MAC});
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON client_grants BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  EXPECT_THROW(tick_grants(10), db::DbError);
  EXPECT_EQ(grant_row("G1"), (Row{"active", 0, NOW - 60, NOW - 600}));
  EXPECT_EQ(authorized_macs(), (std::map<std::string, std::int64_t>{{MAC, 20}}));
}

TEST_F(GrantTick, UnreadableNeighbourTablePausesNobody) {
  fw_rules::add_authorized_mac(MAC, 30);
  add_grant({.name = "G1", .mac = MAC});
  add_grant({.name = "OLD", .mac = "", .status = "idle", .expires_at = NOW - 1});
  ASSERT_TRUE(run("/usr/sbin/ip", {"link", "del", "eth1"}).ok());
  LogCapture log(logging::Level::Info);
  tick_grants(10);
  EXPECT_EQ(grant_row("G1").status, "active");
  EXPECT_EQ(grant_row("OLD").status, "expired");
  EXPECT_THAT(at_level(log, "WARNING"), ElementsAre(StartsWith("WARNING grant tick: the LAN neighbour table")));
}

TEST_F(GrantTick, UnopenableDatabase) {
  break_database();
  LogCapture log;
  tick_grants(10);
  EXPECT_THAT(at_level(log, "ERROR"), ElementsAre(StartsWith("ERROR grant tick db open failed: ")));
}

}  // namespace grant_pass_test
}  // namespace quillet::quillet_session
