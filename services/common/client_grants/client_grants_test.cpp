/*
 * Checks the grant store end to end against a real SQLite file: tests call the public functions,
 * then read the grants back and compare whole records or single fields. The GrantStore fixture
 * puts its own counter behind the clock before init() builds the tables, so a test moves time by
 * changing now and can expect exact timestamps. Raw SQL from exec() sets up states the public
 * calls do not offer, such as an old table layout or a trigger that refuses updates. The tests
 * share one fixed database path, and expectations about row ids and counts need tables without
 * earlier rows.
 */
#include "client_grants/client_grants.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "state_db/state_db.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/db.h"

namespace quillet::client_grants {
namespace {

using db::Value;
using testkit::LogCapture;

// A directory at the database path makes every later open fail. Removing the file alone would not
// do, because init() would simply create a new one.
void break_database() {
  std::filesystem::remove("/var/lib/quillet/state.db");
  std::filesystem::create_directory("/var/lib/quillet/state.db");
}

// Uses a connection of its own and commits, so the change is visible to the connections the store
// functions open afterwards.
void exec(const std::string& sql, const db::Params& params = {}) {
  auto conn = db::open_db(false);
  conn->execute(sql, params);
  conn->commit();
}

class GrantStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads the fixture's member at each call, so a test that changes now changes the
    // time the store sees from then on.
    clock::set_now_source([this] { return now; });
    init();
  }
  // The time source holds a pointer to this fixture and must be dropped before the fixture is
  // destroyed.
  void TearDown() override { clock::set_now_source({}); }
  std::int64_t now = 1'700'000'000;
};

// ---- Tables -------------------------------------------------------------------

TEST_F(GrantStore, InitCreatesBothTablesAndIndexesQuietlyAndIsIdempotent) {
  auto conn = db::open_db(true);
  // Names starting with sqlite_ are left out because SQLite makes those itself, for AUTOINCREMENT
  // counters and UNIQUE constraints.
  const auto names = conn->execute("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE "
                                   "'sqlite_%' ORDER BY name");
  std::vector<std::string> got;
  for (const auto& row : names.fetchall()) got.push_back(*row[0].as_text());
  EXPECT_EQ(got, (std::vector<std::string>{"client_grants", "idx_client_grants_vlan_rosid",
                                           "idx_rosapi_profiles_vlan_rosid", "rosapi_profiles"}));
  // SetUp() has already run init() once, so the call below finds everything in place and must log
  // nothing.
  LogCapture log;
  init();
  EXPECT_TRUE(log.lines().empty());
}

// Columns as "cid name type notnull default pk", then each index with its columns.
std::vector<std::string> table_shape(const std::string& table) {
  auto conn = db::open_db(true);
  std::vector<std::string> out;
  // A value with no text form is written as NULL, so each line keeps one entry per field and stays
  // comparable.
  const auto row_text = [](const db::Row& row) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += row[i].as_text().value_or("NULL") + " ";
    return line;
  };
  const auto info = conn->execute("SELECT * FROM pragma_table_info(?)", {table});
  for (const auto& row : info.fetchall()) out.push_back(row_text(row));
  // Sorting by name makes the result independent of the order in which the indexes were created.
  // The column name is quoted because UNIQUE is an SQL keyword.
  const auto indexes = conn->execute("SELECT name, \"unique\" FROM pragma_index_list(?) ORDER BY name", {table});
  for (const auto& index : indexes.fetchall()) {
    out.push_back(row_text(index));
    // The order of columns within an index is part of its meaning, so it is kept by seqno and not
    // sorted by name.
    const auto cols = conn->execute("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {*index[0].as_text()});
    for (const auto& col : cols.fetchall()) out.push_back("  " + row_text(col));
  }
  return out;
}

// Two places create these tables, state_db::init_db() and init(), and their layouts must stay
// equal. It uses no fixture because init_db() has to create the tables before init() first runs.
TEST(GrantSchema, MatchesTheStateDatabaseSchema) {
  state_db::init_db();
  const auto grants = table_shape("client_grants");
  const auto profiles = table_shape("rosapi_profiles");
  ASSERT_GT(grants.size(), 18u);
  ASSERT_GT(profiles.size(), 8u);
  LogCapture log;
  init();  // nothing to add to the state database's tables
  EXPECT_TRUE(log.lines().empty());
  // The -wal and -shm files belong to the database being removed and go with it, so that init()
  // starts from nothing.
  std::filesystem::remove("/var/lib/quillet/state.db");
  std::filesystem::remove("/var/lib/quillet/state.db-wal");
  std::filesystem::remove("/var/lib/quillet/state.db-shm");
  init();
  EXPECT_EQ(table_shape("client_grants"), grants);
  EXPECT_EQ(table_shape("rosapi_profiles"), profiles);
}

TEST_F(GrantStore, InitUpgradesAnOldGrantTable) {
  exec("DROP TABLE client_grants");
  // The earlier layout: 13 columns, without the five that init() is expected to add.
  exec("CREATE TABLE client_grants (id INTEGER PRIMARY KEY AUTOINCREMENT, vlan INTEGER NOT NULL, ros_id TEXT NOT "
       "NULL, name TEXT NOT NULL, password TEXT NOT NULL DEFAULT '', profile TEXT NOT NULL DEFAULT '', server TEXT "
       "NOT NULL DEFAULT '', limit_uptime_s INTEGER NOT NULL DEFAULT 0, comment TEXT NOT NULL DEFAULT '', mac TEXT "
       "NOT NULL DEFAULT '', expires_at INTEGER, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
       "UNIQUE(vlan, name))");
  // A row written before the upgrade shows that existing grants survive and receive the defaults
  // of the new columns.
  exec("INSERT INTO client_grants(vlan, ros_id, name, created_at, updated_at) VALUES (11, '*1', 'OLD', 5, 5)");
  LogCapture log;
  init();
  // The comparison is exact, so the order in which init() adds the columns is fixed here as well
  // as the wording.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO client_grants: migrated — added column status",
                                                   "INFO client_grants: migrated — added column used_s",
                                                   "INFO client_grants: migrated — added column client_ip",
                                                   "INFO client_grants: migrated — added column last_seen_at",
                                                   "INFO client_grants: migrated — added column manual_pause"}));
  auto g = get_grant_by_name(11, "OLD");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, "idle");
  EXPECT_EQ(g->used_s, 0);
  EXPECT_EQ(g->client_ip, "");
  // Of the five added columns, this one has no default value: a grant that was never seen reads as
  // an empty optional, not as 0.
  EXPECT_FALSE(g->last_seen_at);
  EXPECT_EQ(g->manual_pause, 0);
}

TEST_F(GrantStore, InitLogsWhenTheDatabaseCannotBeOpened) {
  break_database();
  LogCapture log;
  init();
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind() with position 0 tests for a prefix. The rest of the line is the database's own error
  // text and is printed if the check fails.
  EXPECT_EQ(log.lines()[0].rfind("WARNING client_grants.init failed: ", 0), 0u) << log.lines()[0];
}

// ---- Comment and identifiers ------------------------------------------------

TEST(GrantComment, Readers) {
  struct Case {
    std::string comment;
    std::int64_t coins, minutes;
  };
  // Fields are separated by "|": the second holds the coins and the fourth the minutes, with
  // spaces and trailing m's dropped in either case, so "120mm" gives 120. Coins take no unit, so
  // "5m" gives 0, as do negative and unreadable numbers. In "60m|5|Shop|2|120m" the fourth field
  // is 2 and the fifth is ignored.
  const std::vector<Case> cases = {
      {"60m|5|Shop 2|120m", 5, 120}, {"60m|5", 5, 0},        {"", 0, 0},
      {"60m| 10 |Shop| 30M ", 10, 30}, {"1|2|3| 45 m", 2, 45}, {"1|2|3|120mm", 2, 120},
      {"1|2|3|m", 2, 0},            {"60m|5m|Shop|30m", 0, 30}, {"60m|-3|Shop|-5m", 0, 0},
      {"60m|0|Shop|0m", 0, 0},      {"60m|5|Shop|2|120m", 5, 2}, {"60m|5||120m", 5, 120},
      {"60m|abc|x|ten", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coins_paid_from_comment(c.comment), c.coins) << c.comment;
    EXPECT_EQ(validity_minutes_from_comment(c.comment), c.minutes) << c.comment;
    // With a start of 1000, 120 minutes end at 1000 + 7200 = 8200. Zero minutes give no expiry at
    // all, not an expiry at the start time.
    const auto end = expires_from_comment(c.comment, 1000);
    if (c.minutes > 0)
      EXPECT_EQ(end, 1000 + c.minutes * 60) << c.comment;
    else
      EXPECT_FALSE(end) << c.comment;
  }
  // A fraction of a second is cut before the minutes are added.
  EXPECT_EQ(expires_from_comment("60m|5|Shop 2|120m", 1000.9), 1000 + 7200);
}

TEST(GrantRouterIdentifier, UpperCaseHexOfTheRowId) {
  EXPECT_EQ(_ros_id_for(1), "*1");
  EXPECT_EQ(_ros_id_for(26), "*1A");
  EXPECT_EQ(_ros_id_for(255), "*FF");
  // 300 is 1*256 + 2*16 + 12, hence 12C; there is no padding to a fixed width.
  EXPECT_EQ(_ros_id_for(300), "*12C");
}

// ---- Grant store ----------------------------------------------------------------

TEST_F(GrantStore, CreateGrantStoresAndReturnsTheNewRecord) {
  const auto g = create_grant(11, "ABC123",
                              {.password = "pw", .profile = "default", .server = "hs1", .limit_uptime_s = 3600,
                               .comment = "60m|5|Shop 2|1440m"});
  // Decimal and hexadecimal text agree only for ids up to 9, so this needs a nearly empty id
  // sequence.
  EXPECT_EQ(g.ros_id, "*" + std::to_string(g.id));
  EXPECT_EQ(g.vlan, 11);
  // The fourth comment field, 1440m, is 1440 * 60 = 86400 seconds, counted from the creation time.
  EXPECT_EQ(g.expires_at, now + 86400);
  EXPECT_EQ(g.status, "idle");
  EXPECT_EQ(g.created_at, now);
  EXPECT_EQ(g.updated_at, now);
  const auto stored = get_grant_by_name(11, "ABC123");
  ASSERT_TRUE(stored);
  // Compares the whole record, so what create_grant() returns may not differ in any compared field
  // from what a later read finds.
  EXPECT_EQ(*stored, g);
  EXPECT_EQ(stored->password, "pw");
  EXPECT_EQ(stored->limit_uptime_s, 3600);
}

TEST_F(GrantStore, IdentifierIsUpperCaseHexOfTheRowIdAndMatchedExactly) {
  // A removed grant leaves its row id used up: the next grant is row 26.
  exec("INSERT INTO client_grants(id, vlan, ros_id, name, created_at, updated_at) VALUES (25, 11, '*19', 'OLD', 0, 0)");
  // AUTOINCREMENT remembers the highest id even after its row is gone. Id 26 suits the test
  // because its hexadecimal form, 1A, differs from the decimal one and contains a letter.
  exec("DELETE FROM client_grants WHERE id = 25");
  const auto g = create_grant(11, "NEW");
  EXPECT_EQ(g.id, 26);
  EXPECT_EQ(g.ros_id, "*1A");
  const auto stored = get_grant_by_ros_id(11, "*1A");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "NEW");
  EXPECT_FALSE(get_grant_by_ros_id(11, "*1a"));
  // The digits after the star are hexadecimal: "*26" would belong to row 38, not row 26.
  EXPECT_FALSE(get_grant_by_ros_id(11, "*26"));
}

TEST_F(GrantStore, CreateGrantDefaults) {
  // The VLAN may be given as text; it is stored so that a lookup by the number 11 finds it.
  const auto g = create_grant("11", "CODE");
  const auto stored = get_grant_by_ros_id(11, g.ros_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->password, "");
  EXPECT_EQ(stored->profile, "");
  EXPECT_EQ(stored->server, "");
  EXPECT_EQ(stored->limit_uptime_s, 0);
  EXPECT_EQ(stored->status, "idle");
  EXPECT_EQ(stored->mac, "");
  EXPECT_FALSE(stored->expires_at);
  EXPECT_FALSE(stored->last_seen_at);
}

TEST_F(GrantStore, CommentsWithoutUsableValidityGiveNoExpiry) {
  // The comment is also part of the name, which keeps the four names distinct and avoids a
  // duplicate error.
  for (const std::string comment : {"", "60m|5|Shop", "60m|5|Shop|0m", "60m|5|Shop|soon"})
    EXPECT_FALSE(create_grant(11, "C" + comment, {.comment = comment}).expires_at) << comment;
}

TEST_F(GrantStore, DuplicateNamePerVlan) {
  const auto first = create_grant(11, "DUP", {.comment = "a"});
  // A try block is used because the message matters as well as the type: it is the bare name of
  // the grant.
  try {
    create_grant(11, "DUP", {.comment = "b"});
    FAIL() << "no error";
  } catch (const GrantExists& e) {
    EXPECT_STREQ(e.what(), "DUP");
  }
  // The refused call must leave the first grant as it was. Uniqueness covers the pair of VLAN and
  // name, so the same name is accepted in VLAN 12 below.
  EXPECT_EQ(get_grant_by_name(11, "DUP")->comment, "a");
  const auto other = create_grant(12, "DUP");
  EXPECT_NE(other.id, first.id);
  EXPECT_EQ(list_grants(11).size(), 1u);
  EXPECT_EQ(list_grants(12).size(), 1u);
}

TEST_F(GrantStore, CreateGrantFailures) {
  // The GrantExists handler stands first in these blocks so that a duplicate error cannot pass for
  // a general GrantError.
  try {
    create_grant("abc", "X");
    FAIL() << "no error";
  } catch (const GrantExists&) {
    FAIL() << "not a duplicate";
  } catch (const GrantError& e) {
    EXPECT_NE(std::string(e.what()).find("'abc'"), std::string::npos) << e.what();
  }
  // An unreadable VLAN must not end up stored as 0.
  EXPECT_TRUE(list_grants(0).empty());

  // The identifier cannot be written: nothing stays.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON client_grants BEGIN SELECT RAISE(ABORT, 'no update'); END");
  // The identifier depends on the row id, so it is written by an UPDATE after the INSERT. The
  // trigger stops that second step, and the inserted row must vanish with it, or a grant without a
  // proper identifier would remain.
  try {
    create_grant(11, "X");
    FAIL() << "no error";
  } catch (const GrantExists&) {
    FAIL() << "not a duplicate";
  } catch (const GrantError& e) {
    EXPECT_EQ(std::string(e.what()), "no update");
  }
  EXPECT_TRUE(list_grants(11).empty());

  break_database();
  try {
    create_grant(11, "X");
    FAIL() << "no error";
  } catch (const GrantError& e) {
    // Here a failed open arrives as GrantError, while the readers and the update and delete calls
    // let db::DbError through.
    EXPECT_NE(std::string(e.what()).find("unable to open database file"), std::string::npos) << e.what();
  }
}

TEST_F(GrantStore, ReadersAreScopedByVlanAndOrderedById) {
  const auto a = create_grant(11, "A");
  // Lies between the two grants of VLAN 11, so a reader that ignored the VLAN would return three
  // rows.
  create_grant(12, "B");
  const auto c = create_grant(11, "C");
  const auto listed = list_grants(11);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, a.id);
  EXPECT_EQ(listed[1].id, c.id);
  EXPECT_FALSE(get_grant_by_ros_id(12, a.ros_id));
  EXPECT_FALSE(get_grant_by_name(12, "A"));
  EXPECT_FALSE(get_grant_by_name(11, "a"));  // exact, case included
  EXPECT_TRUE(list_grants(13).empty());
}

// Failures are thrown and not turned into an empty result, so a caller can tell a missing grant
// from an unreadable database.
TEST_F(GrantStore, ReadersPassDatabaseErrorsOn) {
  break_database();
  EXPECT_THROW(get_grant_by_name(11, "A"), db::DbError);
  EXPECT_THROW(get_grant_by_ros_id(11, "*1"), db::DbError);
  EXPECT_THROW(list_grants(11), db::DbError);
  EXPECT_THROW(update_grant_by_ros_id(11, "*1", {{"comment", "x"}}), db::DbError);
  EXPECT_THROW(delete_grant_by_ros_id(11, "*1"), db::DbError);
}

TEST_F(GrantStore, UpdateIgnoresNamesOutsideTheWhitelist) {
  const auto g = create_grant(11, "G");
  now += 100;
  // Neither name may be updated here, so nothing is left to write, yet the result is true because
  // the grant exists. The unknown identifier below gives false for the same kind of request.
  EXPECT_TRUE(update_grant_by_ros_id(11, g.ros_id, {{"status", "active"}, {"name", "H"}}));
  EXPECT_EQ(*get_grant_by_ros_id(11, g.ros_id), g);  // nothing written, updated_at kept
  EXPECT_FALSE(update_grant_by_ros_id(11, "*99", {{"status", "active"}}));
  // A hostile name never reaches the statement; the whitelisted one next to it does.
  EXPECT_TRUE(update_grant_by_ros_id(11, g.ros_id, {{"status='active', name", "x"}, {"password", "new"}}));
  const auto after = get_grant_by_ros_id(11, g.ros_id);
  EXPECT_EQ(after->status, "idle");
  EXPECT_EQ(after->name, "G");
  EXPECT_EQ(after->password, "new");
  EXPECT_EQ(after->updated_at, now);
}

TEST_F(GrantStore, CommentChangeMeasuresValidityFromCreation) {
  const auto created = now;
  const auto g = create_grant(11, "G", {.comment = "60m|5|Shop|1440m"});
  // Moves the clock away from the creation time, so that an expiry counted from now would give a
  // different number.
  now += 5000;
  EXPECT_TRUE(update_grant_by_ros_id(11, g.ros_id, {{"comment", "60m|5|Shop|30m"}}));
  // 30 minutes are 1800 seconds from creation. With 5000 seconds gone, the new expiry already lies
  // in the past, and it is stored all the same.
  EXPECT_EQ(get_grant_by_ros_id(11, g.ros_id)->expires_at, created + 1800);
  EXPECT_TRUE(update_grant_by_ros_id(11, g.ros_id, {{"comment", "60m|5"}}));
  // A comment without a validity field clears the expiry that the previous comment had set.
  EXPECT_FALSE(get_grant_by_ros_id(11, g.ros_id)->expires_at);
  // An explicit expires_at wins over the comment.
  EXPECT_TRUE(update_grant_by_ros_id(11, g.ros_id, {{"comment", "60m|5|Shop|30m"}, {"expires_at", 42}}));
  EXPECT_EQ(get_grant_by_ros_id(11, g.ros_id)->expires_at, 42);
}

TEST_F(GrantStore, UpdateOfAnotherVlansIdentifierWritesNothing) {
  const auto g = create_grant(11, "G", {.comment = "orig"});
  // The identifier exists, but in VLAN 11. The VLAN is part of the match, so the result is the
  // same as for an unknown identifier.
  EXPECT_FALSE(update_grant_by_ros_id(12, g.ros_id, {{"comment", "changed"}, {"limit_uptime_s", 60}}));
  EXPECT_EQ(*get_grant_by_ros_id(11, g.ros_id), g);
}

TEST_F(GrantStore, UpdateWithUnchangedValuesStillMatchesAndStampsTime) {
  const auto g = create_grant(11, "G", {.server = "hs1"});
  now += 7;
  // The result tells whether a grant matched, not whether a value differs, and the time stamp
  // moves in either case.
  EXPECT_TRUE(update_grant_by_ros_id(11, g.ros_id, {{"server", "hs1"}}));
  EXPECT_EQ(get_grant_by_ros_id(11, g.ros_id)->updated_at, now);
}

TEST_F(GrantStore, MacFromTheRouterIsStoredInCanonicalForm) {
  const auto g = create_grant(11, "G");
  // Colons, dashes and dotted groups of four lead to one stored form, and an empty text clears the
  // address.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AA:BB:CC:DD:EE:0F", "aa:bb:cc:dd:ee:0f"},
      {" aa-bb-cc-dd-ee-0f ", "aa:bb:cc:dd:ee:0f"},
      {"AABB.CCDD.EE0F", "aa:bb:cc:dd:ee:0f"},
      {"", ""},
  };
  for (const auto& [sent, stored] : cases) {
    EXPECT_TRUE(update_grant_by_ros_id(11, g.ros_id, {{"mac", sent}}));
    EXPECT_EQ(get_grant_by_ros_id(11, g.ros_id)->mac, stored) << sent;
  }
  update_grant_by_ros_id(11, g.ros_id, {{"mac", "aa:bb:cc:dd:ee:0f"}});
  // Five groups, a digit that is not hexadecimal, and seven groups. The valid comment beside each
  // must not be written either: one bad value refuses the whole update.
  for (const std::string bad : {"aa:bb:cc:dd:ee", "zz:bb:cc:dd:ee:0f", "aa:bb:cc:dd:ee:0f:11"})
    EXPECT_THROW(update_grant_by_ros_id(11, g.ros_id, {{"mac", bad}, {"comment", "x"}}), GrantError) << bad;
  const auto after = get_grant_by_ros_id(11, g.ros_id);
  EXPECT_EQ(after->mac, "aa:bb:cc:dd:ee:0f");
  EXPECT_EQ(after->comment, "");
}

TEST_F(GrantStore, DeleteByIdentifierIsScopedByVlan) {
  const auto g = create_grant(11, "G");
  EXPECT_FALSE(delete_grant_by_ros_id(12, g.ros_id));
  EXPECT_TRUE(delete_grant_by_ros_id(11, g.ros_id));
  // A second delete finds nothing and reports false, without an error.
  EXPECT_FALSE(delete_grant_by_ros_id(11, g.ros_id));
  // Row ids are never reused: the next grant gets a new identifier.
  EXPECT_NE(create_grant(11, "G").ros_id, g.ros_id);
}

}  // namespace
}  // namespace quillet::client_grants
