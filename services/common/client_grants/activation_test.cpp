/*
 * Tests portal activation, customer pause, resume lookup, revoke, delete and active listing
 * against a real database file. A typical test plants a row in a chosen state through the
 * fixture's helper, calls one library function, then compares the returned value with the row read
 * back. Time comes from the fixture's own counter, so expiry and billing are exact to the second.
 * Failure tests swap the database file for a directory or store bad data, then check both the
 * neutral result and the warning that was logged.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "client_grants/client_grants.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/db.h"

namespace quillet::client_grants {
namespace activation_test {

using db::Value;
using testkit::LogCapture;

// Lower-case colon form, the form activation is expected to store. Tests pass upper-case or padded
// spellings and compare the stored value with this one.
const std::string MAC = "aa:bb:cc:dd:ee:01";
const std::string OTHER_MAC = "aa:bb:cc:dd:ee:02";

// The clock source is installed before the tables are created, so every timestamp a test sees
// comes from the same counter. Tests move time by adding to that counter, since the source reads
// it afresh on each call.
class GrantActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::set_now_source([this] { return now; });
    init();
  }
  // The installed source captures this fixture, so it has to be replaced before the object is
  // destroyed, or a later clock read would use a dead pointer.
  void TearDown() override { clock::set_now_source({}); }

  // A grant in the given state, written the way the session service and
  // the router API leave it.
  GrantRecord grant(std::int64_t vlan, const std::string& name, const std::string& status = "idle",
                    const std::string& mac = "", std::int64_t limit = 0, std::int64_t used = 0,
                    std::optional<std::int64_t> expires_at = std::nullopt, int manual_pause = 0) {
    // Creation accepts neither status, device, used seconds nor a direct expiry, so the row is
    // created first and then overwritten with SQL. Without a comment, creation leaves the expiry
    // empty.
    const auto g = create_grant(vlan, name, {.limit_uptime_s = limit});
    auto conn = db::open_db(false);
    conn->execute("UPDATE client_grants SET status=?, mac=?, used_s=?, expires_at=?, manual_pause=? WHERE id=?",
                  {status, mac, used, expires_at, manual_pause, g.id});
    // Commit comes before the re-read because the lookup opens its own connection and would not
    // see uncommitted changes.
    conn->commit();
    return *get_grant_by_name(vlan, name);
  }
  // The grant must exist: the optional is dereferenced without a check.
  static GrantRecord stored(std::int64_t vlan, const std::string& name) { return *get_grant_by_name(vlan, name); }

  std::int64_t now = 1'700'000'000;
};

// Puts a directory where the database file was, so that later attempts to open it fail. The file
// has to go first, since a directory cannot be created over it.
void break_database() {
  std::filesystem::remove("/var/lib/quillet/state.db");
  std::filesystem::create_directory("/var/lib/quillet/state.db");
}

TEST_F(GrantActivation, BindsTheNormalizedMacAndReturnsTheActiveRecord) {
  const auto before = grant(11, "CODE", "idle", "", 3600, 0, now + 600);
  // Moving five seconds past creation lets the checks below tell the activation time from the
  // creation time.
  now += 5;
  const auto g = activate_grant(11, "CODE", "  AA:BB:CC:DD:EE:01 ", "10.0.11.57");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, "active");
  EXPECT_EQ(g->mac, MAC);
  EXPECT_EQ(g->client_ip, "10.0.11.57");
  EXPECT_EQ(g->last_seen_at, now);
  EXPECT_EQ(g->limit_uptime_s, 3600);
  EXPECT_EQ(g->expires_at, before.expires_at);  // activation never moves the validity
  const auto row = stored(11, "CODE");
  EXPECT_EQ(row.status, "active");
  EXPECT_EQ(row.mac, MAC);
  EXPECT_EQ(row.client_ip, "10.0.11.57");
  EXPECT_EQ(row.last_seen_at, now);
  EXPECT_EQ(row.updated_at, now);
  EXPECT_EQ(row.expires_at, before.expires_at);
}

TEST_F(GrantActivation, BlankMacEndsBeforeTheDatabase) {
  break_database();
  LogCapture log;
  EXPECT_FALSE(activate_grant(11, "CODE", "   "));
  EXPECT_FALSE(activate_grant(11, "CODE", ""));
  EXPECT_EQ(manual_pause_grant(" "), 0);
  EXPECT_FALSE(find_resumable_grant(""));
  // With the database broken, any attempt to open it would log a warning, so an empty log shows
  // that all four calls returned before reaching it.
  EXPECT_TRUE(log.lines().empty());
}

// Each row plants one grant and activates it with MAC. A limit of 0 means unlimited, so 999999
// used seconds still pass, while with a limit of 600 a use of 599 passes and 600 is refused. A
// grant active on another device is refused, but a paused one may move to the new device.
TEST_F(GrantActivation, Rules) {
  struct Case {
    const char* what;
    std::string status, mac;
    std::int64_t limit, used;
    // Seconds relative to the current test time, empty for no expiry. 0 gives an expiry equal to
    // now, which already counts as ended; 1 is the smallest value that still activates.
    std::optional<std::int64_t> expires_in;
    int manual_pause;
    bool activates;
  };
  const std::vector<Case> cases = {
      {"idle, no limits, much used", "idle", "", 0, 999999, {}, 0, true},
      {"validity ends this second", "idle", "", 0, 0, 0, 0, false},
      {"validity ends next second", "idle", "", 0, 0, 1, 0, true},
      {"validity already past", "paused", MAC, 0, 0, -10, 0, false},
      {"used equals limit", "idle", "", 600, 600, {}, 0, false},
      {"used below limit", "idle", "", 600, 599, {}, 0, true},
      {"active on another device", "active", OTHER_MAC, 0, 0, {}, 0, false},
      {"active on this device, upper case stored", "active", "AA:BB:CC:DD:EE:01", 0, 0, {}, 0, true},
      {"active without a device", "active", "", 0, 0, {}, 0, true},
      {"paused on another device", "paused", OTHER_MAC, 0, 0, {}, 0, true},
      {"paused by the customer", "paused", MAC, 0, 0, {}, 1, true},
      {"expired", "expired", "", 0, 0, {}, 0, false},
      {"revoked", "revoked", MAC, 0, 0, {}, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Numbered names keep the rows apart, since a VLAN and name pair may be stored only once.
    const std::string name = "C" + std::to_string(n++);
    const auto expires = c.expires_in ? std::optional<std::int64_t>(now + *c.expires_in) : std::nullopt;
    const auto before = grant(11, name, c.status, c.mac, c.limit, c.used, expires, c.manual_pause);
    const auto got = activate_grant(11, name, MAC, "10.0.11.9");
    EXPECT_EQ(got.has_value(), c.activates) << c.what;
    if (c.activates) {
      const auto row = stored(11, name);
      EXPECT_EQ(row.status, "active") << c.what;
      EXPECT_EQ(row.mac, MAC) << c.what;
      EXPECT_EQ(row.manual_pause, 0) << c.what;
    } else {
      // A refusal leaves the row as it was: the grant whose validity has passed, for example,
      // stays paused and is not turned into an expired one here.
      EXPECT_EQ(stored(11, name), before) << c.what;
    }
  }
}

// Typing the running grant's code again moves its address but not its
// billed moment: a script retyping it before each pass would otherwise pay
// next to nothing.
TEST_F(GrantActivation, SameDeviceRefreshesAddressAndKeepsItsBilling) {
  grant(11, "CODE");
  ASSERT_TRUE(activate_grant(11, "CODE", MAC, "10.0.11.9"));
  const std::int64_t activated = now;
  now += 300;
  ASSERT_TRUE(activate_grant(11, "CODE", MAC, "10.0.11.10"));
  EXPECT_EQ(stored(11, "CODE").client_ip, "10.0.11.10");
  EXPECT_EQ(stored(11, "CODE").last_seen_at, activated);
  ASSERT_TRUE(activate_grant(11, "CODE", MAC));
  EXPECT_EQ(stored(11, "CODE").client_ip, "");
}

TEST_F(GrantActivation, RaisedLimitsDoNotRevive) {
  grant(11, "OLD", "expired", MAC, 600, 600, now - 10);
  auto conn = db::open_db(false);
  // Puts the limit far above the 600 used seconds and the expiry ahead of now, so the stored
  // expired status is the only reason left to refuse.
  conn->execute("UPDATE client_grants SET limit_uptime_s=99999, expires_at=? WHERE name='OLD'", {now + 99999});
  conn->commit();
  conn->close();
  EXPECT_FALSE(activate_grant(11, "OLD", MAC));
}

TEST_F(GrantActivation, TwoGrantsOfOneDeviceBothActivateAndBothPause) {
  grant(11, "A");
  grant(12, "B");
  ASSERT_TRUE(activate_grant(11, "A", MAC));
  ASSERT_TRUE(activate_grant("12", "B", MAC));
  EXPECT_EQ(list_active_grants().size(), 2u);
  // 50 seconds stays below the 60-second billing cap, so the whole span is billed to both grants.
  now += 50;
  EXPECT_EQ(manual_pause_grant("AA:BB:CC:DD:EE:01"), 2);
  for (const auto& [vlan, name] : {std::pair{11, "A"}, std::pair{12, "B"}}) {
    const auto row = stored(vlan, name);
    EXPECT_EQ(row.status, "paused");
    EXPECT_EQ(row.manual_pause, 1);
    EXPECT_EQ(row.last_seen_at, now);
    EXPECT_EQ(row.used_s, 50);  // the seconds served since the activation
  }
  EXPECT_FALSE(find_resumable_grant(MAC));  // the customer paused them
  // Both grants are paused by now, so a second pause finds nothing active and counts 0.
  EXPECT_EQ(manual_pause_grant(MAC), 0);
  EXPECT_EQ(manual_pause_grant(OTHER_MAC), 0);
}

// The customer's pause bills what was served since the running period
// began (its last pass or activation), never more than a client holds
// access without a pass renewing it; a row without that start bills nothing.
TEST_F(GrantActivation, PauseBillsTheSecondsServedSinceTheLastPass) {
  struct Case {
    const char* what;
    // Seconds before now; a negative value puts the last pass in the future, and empty stores
    // NULL. With -2 the start is now + 2, and the negative span bills 0 instead of giving time
    // back.
    std::optional<std::int64_t> last_seen_ago;
    std::int64_t billed;
  };
  const Case cases[] = {
      {"7 s since the last pass", 7, 7},
      {"just resumed", 0, 0},
      {"resumed after the pause read its clock", -2, 0},
      {"last seen long ago", 100000, PAUSE_BILL_MAX_S},
      {"no start stored", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto g = grant(11, "CODE", "active", MAC, 600, 100);
    auto conn = db::open_db(false);
    std::optional<std::int64_t> seen;
    if (c.last_seen_ago) seen = now - *c.last_seen_ago;
    conn->execute("UPDATE client_grants SET last_seen_at=? WHERE id=?", {seen, g.id});
    conn->commit();
    conn->close();
    EXPECT_EQ(manual_pause_grant(MAC), 1);
    // Every case starts at 100 used seconds: 7 seconds since the last pass gives 107, while 100000
    // seconds is cut to the 60-second cap and gives 160.
    EXPECT_EQ(stored(11, "CODE").used_s, 100 + c.billed);
    // Frees the VLAN and name for the next case, whose creation would otherwise fail as a
    // duplicate.
    EXPECT_TRUE(delete_grant(11, "CODE"));
  }
}

// GONE has 500 of its 600 seconds left and no customer pause, so it is offered even for an
// upper-case, padded address. USED has spent all 600, so it is neither offered nor activated when
// asked for by name.
TEST_F(GrantActivation, ResumeCandidate) {
  grant(11, "GONE", "paused", MAC, 600, 100);
  const auto found = find_resumable_grant(" AA:BB:CC:DD:EE:01");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "GONE");
  grant(11, "USED", "paused", OTHER_MAC, 600, 600);
  EXPECT_FALSE(find_resumable_grant(OTHER_MAC));
  EXPECT_FALSE(activate_grant(11, "USED", OTHER_MAC));
}

TEST_F(GrantActivation, OnlyTheNewestPausedGrantIsJudged) {
  grant(11, "OLDER", "paused", MAC, 0, 0, now + 600);
  // This later grant expires exactly now, so it can't be resumed. The older one still has 600
  // seconds but must not be offered in its place.
  grant(11, "NEWER", "paused", MAC, 0, 0, now);
  EXPECT_FALSE(find_resumable_grant(MAC));
}

TEST_F(GrantActivation, RevokeReturnsThePreviousRecord) {
  EXPECT_FALSE(revoke_grant(11, "NONE"));
  const auto before = grant(11, "X", "expired", MAC);
  now += 20;
  const auto revoked = revoke_grant(11, "X");
  ASSERT_TRUE(revoked);
  // Full equality covers the status and the update time too, so the returned record must have been
  // read before the row was changed.
  EXPECT_EQ(*revoked, before);
  EXPECT_EQ(stored(11, "X").status, "revoked");
  EXPECT_EQ(stored(11, "X").updated_at, now);
  EXPECT_FALSE(activate_grant(11, "X", MAC));
}

TEST_F(GrantActivation, DeleteAnyStatus) {
  for (const std::string status : {"idle", "active", "paused", "expired", "revoked"}) {
    // The status doubles as the grant's name, which keeps the five rows distinct.
    grant(11, status, status);
    EXPECT_TRUE(delete_grant(11, status)) << status;
  }
  EXPECT_FALSE(delete_grant(11, "idle"));
}

// Units store names as they sent them; the portal upper-cases what
// customers type.
TEST_F(GrantActivation, NameMatchesInAnyCaseExactFirst) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, std::string>> stored;  // in creation order
    std::string asked;
    std::optional<std::string> activated;
  };
  const std::vector<Case> cases = {
      {"lower case stored", {{11, "abc1"}}, "ABC1", "abc1"},
      {"mixed case stored", {{11, "AbC1"}}, "abc1", "AbC1"},
      {"same case", {{11, "ABC1"}}, "ABC1", "ABC1"},
      {"exact match beats an older one", {{11, "abc1"}, {11, "ABC1"}}, "ABC1", "ABC1"},
      {"exact match beats a newer one", {{11, "ABC1"}, {11, "abc1"}}, "abc1", "abc1"},
      {"no exact match: the oldest", {{11, "aBc1"}, {11, "abC1"}}, "ABC1", "aBc1"},
      {"another VLAN's grant", {{12, "abc1"}}, "ABC1", std::nullopt},
      {"a longer name", {{11, "abc12"}}, "ABC1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = db::open_db(false);
    // Starts each case from an empty table, so grants left by earlier cases can't match the asked
    // name.
    conn->execute("DELETE FROM client_grants");
    conn->commit();
    conn->close();
    // Creation order sets the row ids, which is what makes the first listed grant the oldest one.
    for (const auto& [vlan, name] : c.stored) grant(vlan, name);

    const auto got = activate_grant(11, c.asked, MAC);

    ASSERT_EQ(got.has_value(), c.activated.has_value());
    std::vector<std::string> active;
    // Listing what is active shows that exactly one grant changed, and not its twin that differs
    // only in case.
    for (const auto& g : list_active_grants()) active.push_back(g.name);
    if (!c.activated) {
      EXPECT_TRUE(active.empty());
      continue;
    }
    EXPECT_EQ(got->name, *c.activated);
    EXPECT_EQ(active, std::vector<std::string>{*c.activated});
    EXPECT_EQ(stored(11, *c.activated).mac, MAC);
  }
}

TEST_F(GrantActivation, VlanAsTextAndBadVlan) {
  grant(11, "CODE");
  EXPECT_TRUE(activate_grant("11", "CODE", MAC));
  // Capture begins after the successful call, so the log holds only what the three bad VLANs
  // produce.
  LogCapture log;
  EXPECT_FALSE(activate_grant("abc", "CODE", MAC));
  EXPECT_FALSE(revoke_grant("abc", "CODE"));
  EXPECT_FALSE(delete_grant("abc", "CODE"));
  const auto lines = log.lines();
  // An assertion and not an expectation, because the lines below index the first three entries.
  // Searching backwards from position 0 is a starts-with test, which leaves the rest of the error
  // text open.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("WARNING activate_grant(abc,CODE) failed: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("WARNING revoke_grant(abc,CODE) failed: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("WARNING delete_grant(abc,CODE) failed: ", 0), 0u) << lines[2];
  EXPECT_EQ(stored(11, "CODE").status, "active");
}

TEST_F(GrantActivation, DamagedStoredNumberIsAFailureNotAnActivation) {
  grant(11, "CODE");
  auto conn = db::open_db(false);
  // SQLite keeps text that doesn't look like a number as text even in an INTEGER column, so the
  // row really holds 'lots' and reading it as a number fails.
  conn->execute("UPDATE client_grants SET used_s='lots' WHERE name='CODE'");
  conn->commit();
  conn->close();
  LogCapture log;
  EXPECT_FALSE(activate_grant(11, "CODE", MAC));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("WARNING activate_grant(11,CODE) failed: ", 0), 0u) << log.lines()[0];
}

TEST_F(GrantActivation, ListActiveGrantsCoversEveryVlan) {
  grant(11, "A", "active", MAC);
  grant(12, "B", "active", OTHER_MAC);
  grant(12, "C", "paused", MAC);
  std::vector<std::string> names;
  for (const auto& g : list_active_grants()) names.push_back(g.name);
  // Sorting makes the check independent of the order in which the grants are listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
}

TEST_F(GrantActivation, DatabaseFailuresGiveNeutralResults) {
  break_database();
  LogCapture log;
  EXPECT_FALSE(activate_grant(11, "CODE", MAC));
  EXPECT_EQ(manual_pause_grant(MAC), 0);
  EXPECT_FALSE(find_resumable_grant(MAC));
  EXPECT_FALSE(revoke_grant(11, "CODE"));
  EXPECT_FALSE(delete_grant(11, "CODE"));
  EXPECT_TRUE(list_active_grants().empty());
  // One prefix per call above, in the same order, as the loop pairs them by index. Activation
  // reports the failed opening under its own wording, the others under their general failure
  // message.
  const std::vector<std::string> prefixes = {
      "WARNING activate_grant open_db failed: ", "WARNING manual_pause_grant(aa:bb:cc:dd:ee:01) failed: ",
      "WARNING find_resumable_grant(aa:bb:cc:dd:ee:01) failed: ", "WARNING revoke_grant(11,CODE) failed: ",
      "WARNING delete_grant(11,CODE) failed: ", "WARNING list_active_grants failed: "};
  const auto lines = log.lines();
  // Stops the test on a count mismatch, so that the loop can't index past the prefixes.
  ASSERT_EQ(lines.size(), prefixes.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(prefixes[i], 0), 0u) << lines[i];
}

}  // namespace activation_test
}  // namespace quillet::client_grants
