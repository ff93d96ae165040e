/*
 * Exercises the router profile functions against a real state database with a clock the cases move
 * by hand. A profile is usually created through get_or_create_profile, changed by identifier, and
 * read back as a whole record, so an unwanted write shows up as a changed updated_at. The later
 * cases damage the database itself to separate errors that pass through unchanged from those
 * wrapped as GrantError.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "client_grants/client_grants.h"
#include "platform/clock.h"
#include "platform/db.h"

namespace quillet::client_grants {
namespace {

// The clock source reads the member now through this, so adding to now moves time for the library
// at once. TearDown has to take the source out again, since it would otherwise refer to a
// destroyed fixture.
class GrantRouterProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::set_now_source([this] { return now; });
    init();
  }
  void TearDown() override { clock::set_now_source({}); }
  std::int64_t now = 1'700'000'000;
};

TEST_F(GrantRouterProfiles, FirstLookupCreatesAnEmptyProfileAndLaterOnesReadIt) {
  const auto p = get_or_create_profile(11, "default");
  // Decimal and hexadecimal agree only for ids below 10, which is enough for a first row; the next
  // case covers larger ids.
  EXPECT_EQ(p.ros_id, "*" + std::to_string(p.id));
  EXPECT_EQ(p.vlan, 11);
  EXPECT_EQ(p.name, "default");
  EXPECT_EQ(p.rate_limit, "");
  EXPECT_EQ(p.keepalive_timeout, "");
  EXPECT_EQ(p.created_at, now);
  EXPECT_EQ(p.updated_at, now);
  // Time moves on before the second lookup, so comparing whole records proves that reading leaves
  // both timestamps alone.
  now += 60;
  EXPECT_EQ(get_or_create_profile(11, "default"), p);
  EXPECT_EQ(get_profile_by_ros_id(11, p.ros_id), p);
  EXPECT_EQ(list_profiles(11).size(), 1u);
}

TEST_F(GrantRouterProfiles, NewProfileIdentifierIsUpperCaseHexOfItsOwnRowId) {
  create_grant(11, "G");  // grants count their own row ids
  auto conn = db::open_db(false);
  // Inserting and deleting row 299 pushes the id sequence forward, so the next profile gets 300.
  // In hexadecimal that is 12C (256 + 32 + 12), which shows both the base and the upper case.
  conn->execute("INSERT INTO rosapi_profiles(id, vlan, ros_id, name, created_at, updated_at) VALUES (299, 11, '', 'x', 0, 0)");
  conn->execute("DELETE FROM rosapi_profiles WHERE id = 299");
  conn->commit();
  conn->close();
  const auto p = get_or_create_profile(11, "default");
  EXPECT_EQ(p.id, 300);
  EXPECT_EQ(p.ros_id, "*12C");
  EXPECT_EQ(get_profile_by_ros_id(11, "*12C"), p);
}

// The empty name is a key like any other, and the same name in two VLANs gives two rows. An
// identifier is found only together with its own VLAN.
TEST_F(GrantRouterProfiles, AnyNameIsAcceptedAndVlansStayApart) {
  const auto empty = get_or_create_profile(11, "");
  EXPECT_EQ(get_profile_by_name(11, ""), empty);
  const auto other = get_or_create_profile(12, "");
  EXPECT_NE(other.id, empty.id);
  EXPECT_FALSE(get_profile_by_ros_id(12, empty.ros_id));
}

TEST_F(GrantRouterProfiles, UpdateWritesOnlyTheGivenWhitelistedFields) {
  const auto p = get_or_create_profile(11, "default");
  // Sets the other field first, so that the second update can be seen to leave it as it was.
  ASSERT_TRUE(update_profile_by_ros_id(11, p.ros_id, {{"keepalive_timeout", "2m"}}));
  now += 10;
  EXPECT_TRUE(update_profile_by_ros_id(11, p.ros_id, {{"rate_limit", "1M/2M"}}));
  auto after = get_profile_by_ros_id(11, p.ros_id);
  EXPECT_EQ(after->rate_limit, "1M/2M");
  EXPECT_EQ(after->keepalive_timeout, "2m");
  EXPECT_EQ(after->updated_at, now);
  EXPECT_EQ(after->name, "default");
  // Unchanged values still count as a match.
  EXPECT_TRUE(update_profile_by_ros_id(11, p.ros_id, {{"rate_limit", "1M/2M"}}));
}

TEST_F(GrantRouterProfiles, UpdateWithoutUsableFieldsWritesNothing) {
  const auto p = get_or_create_profile(11, "default");
  now += 10;
  EXPECT_TRUE(update_profile_by_ros_id(11, p.ros_id, {}));
  // One name is a real column outside the whitelist, the other an SQL fragment posing as a column
  // name. Both are dropped, which leaves the same empty update as above: true for a known profile,
  // with the record unchanged.
  EXPECT_TRUE(update_profile_by_ros_id(11, p.ros_id, {{"name", "other"}, {"rate_limit = 'x', name", "y"}}));
  EXPECT_EQ(get_profile_by_ros_id(11, p.ros_id), p);
  EXPECT_FALSE(update_profile_by_ros_id(11, "*99", {}));
  EXPECT_FALSE(update_profile_by_ros_id(11, "*99", {{"name", "x"}}));
}

TEST_F(GrantRouterProfiles, AnotherVlansIdentifierMatchesNothing) {
  const auto p = get_or_create_profile(11, "default");
  EXPECT_FALSE(update_profile_by_ros_id(12, p.ros_id, {{"rate_limit", "9M"}}));
  EXPECT_EQ(get_profile_by_ros_id(11, p.ros_id), p);
}

// The names are created in reverse alphabetical order, so a list sorted by name would fail here.
TEST_F(GrantRouterProfiles, ListIsOldestFirstPerVlan) {
  EXPECT_TRUE(list_profiles(11).empty());
  const auto a = get_or_create_profile(11, "zeta");
  get_or_create_profile(12, "x");
  const auto b = get_or_create_profile(11, "alpha");
  const auto listed = list_profiles(11);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], a);
  EXPECT_EQ(listed[1], b);
}

TEST_F(GrantRouterProfiles, DatabaseErrorsReachTheCaller) {
  // A directory in place of the database file makes opening it fail. get_or_create_profile also
  // throws plain DbError, because its first lookup fails before the insert's handler is reached.
  std::filesystem::remove("/var/lib/quillet/state.db");
  std::filesystem::create_directory("/var/lib/quillet/state.db");
  EXPECT_THROW(get_profile_by_name(11, "a"), db::DbError);
  EXPECT_THROW(get_profile_by_ros_id(11, "*1"), db::DbError);
  EXPECT_THROW(list_profiles(11), db::DbError);
  EXPECT_THROW(update_profile_by_ros_id(11, "*1", {{"rate_limit", "1M"}}), db::DbError);
  EXPECT_THROW(get_or_create_profile(11, "a"), db::DbError);
}

TEST_F(GrantRouterProfiles, FailedInsertIsAGrantError) {
  // A table without the profile columns makes the insert itself fail.
  auto conn = db::open_db(false);
  // The replacement table keeps the columns the lookup filters on, so the lookup succeeds with no
  // row and the insert is the first statement to fail. The message names the missing column and
  // not a uniqueness conflict, so it ends as a GrantError.
  conn->execute("DROP TABLE rosapi_profiles");
  conn->execute("CREATE TABLE rosapi_profiles (id INTEGER PRIMARY KEY, vlan INTEGER, ros_id TEXT, name TEXT)");
  conn->commit();
  conn->close();
  try {
    get_or_create_profile(11, "a");
    FAIL() << "no error";
  } catch (const GrantError& e) {
    EXPECT_NE(std::string(e.what()).find("rate_limit"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quillet::client_grants
