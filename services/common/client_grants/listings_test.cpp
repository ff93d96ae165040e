/*
 * Runs the listing functions over six fixed grants in three VLANs, with different statuses, MACs
 * and creation times. SetUp() builds them through create_grant() and then patches status and MAC
 * by SQL, while the fixture's clock gives each a chosen creation second, so the order of a page is
 * known in advance. The tests compare names, totals and counts, and the last one swaps the
 * database file for a directory to see what callers get on failure.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "client_grants/client_grants.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/db.h"

namespace quillet::client_grants {
namespace {

using db::Value;
using testkit::LogCapture;

class GrantListings : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::set_now_source([this] { return now; });
    init();
    // name, VLAN, status, MAC; one second apart except the last two.
    add("ALPHA1", 11, "active", "aa:bb:cc:00:00:01");
    add("BETA22", 12, "idle", "");
    add("GAMMA3", 11, "paused", "aa:bb:cc:00:00:03");
    add("XALPHA", 13, "expired", "de:ad:be:ef:00:04");
    add("A_B", 11, "revoked", "");
    // add() has moved the clock to start + 5, so this returns to start + 4. AXB and A_B then tie
    // on creation time, and the higher id puts AXB first.
    now -= 1;  // same second as A_B
    add("AXB", 12, "", "");
  }
  void TearDown() override { clock::set_now_source({}); }

  void add(const std::string& name, int vlan, const std::string& status, const std::string& mac) {
    const auto g = create_grant(vlan, name);
    auto conn = db::open_db(false);
    // Written directly because a new grant starts as idle; this also allows the empty status that
    // AXB needs.
    conn->execute("UPDATE client_grants SET status=?, mac=? WHERE id=?", {status, mac, g.id});
    conn->commit();
    // Gives the next grant a later creation second, which fixes its place in the newest-first
    // order.
    now += 1;
  }

  static std::vector<std::string> names(const std::vector<GrantRecord>& page) {
    std::vector<std::string> out;
    for (const auto& g : page) out.push_back(g.name);
    return out;
  }

  std::int64_t now = 1'700'000'000;
};

using Names = std::vector<std::string>;

TEST_F(GrantListings, PagesNewestFirstWithTheTotal) {
  auto [page, total] = query_grants();
  EXPECT_EQ(total, 6);
  EXPECT_EQ(names(page), (Names{"AXB", "A_B", "XALPHA", "GAMMA3", "BETA22", "ALPHA1"}));
  // Offset 2 skips AXB and A_B; the total still counts all six grants.
  std::tie(page, total) = query_grants("", "", 2, 2);
  EXPECT_EQ(total, 6);
  EXPECT_EQ(names(page), (Names{"XALPHA", "GAMMA3"}));
  // An offset of -5 acts as 0, so the newest grant comes back.
  std::tie(page, total) = query_grants("all", "", -5, 1);
  EXPECT_EQ(names(page), (Names{"AXB"}));
  // A page past the end is empty, but the total stays, which tells this case from a failure.
  std::tie(page, total) = query_grants("all", "", 10, 50);
  EXPECT_TRUE(page.empty());
  EXPECT_EQ(total, 6);
  EXPECT_EQ(names(list_all_grants()), (Names{"AXB", "A_B", "XALPHA", "GAMMA3", "BETA22", "ALPHA1"}));
}

TEST_F(GrantListings, SearchAndStatusFilters) {
  struct Case {
    std::string status, search;
    Names want;
  };
  // "alpha" does not find XALPHA, because a name must begin with the text. LIKE ignores ASCII case
  // while the status comparison does not, so an upper-case MAC works and "ACTIVE" finds nothing.
  const std::vector<Case> cases = {
      {"all", "  alpha ", {"ALPHA1"}},               // trimmed; code match is a prefix match
      {"all", "AA:BB:CC", {"GAMMA3", "ALPHA1"}},      // upper-case MAC fragment
      {"all", "be:ef", {"XALPHA"}},                   // inside the MAC
      {"all", "G_MMA", {"GAMMA3"}},                   // "_" is any one character
      {"all", "A_B", {"AXB", "A_B", "GAMMA3", "ALPHA1"}},  // also "a:b" inside two MACs
      {"paused", "", {"GAMMA3"}},
      {"active", "aa:bb", {"ALPHA1"}},
      {"ACTIVE", "", {}},
      {"bogus", "", {}},
  };
  for (const auto& c : cases) {
    const auto [page, total] = query_grants(c.status, c.search);
    EXPECT_EQ(names(page), c.want) << c.status << "/" << c.search;
    // Each result fits on one default page, so the total must equal the number of names.
    EXPECT_EQ(total, static_cast<std::int64_t>(c.want.size())) << c.status << "/" << c.search;
  }
}

TEST_F(GrantListings, UnreadablePagingIsAFailure) {
  LogCapture log;
  // One bad offset and one bad limit, each with a good partner. The count has already succeeded
  // when they are read, yet the total must come back as 0.
  for (const auto& [offset, limit] : {std::pair<Value, Value>{"x", 50}, std::pair<Value, Value>{0, "fifty"}}) {
    const auto [page, total] = query_grants("all", "", offset, limit);
    EXPECT_TRUE(page.empty());
    EXPECT_EQ(total, 0);
  }
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].rfind("WARNING query_grants failed: ", 0), 0u);
  // Whole numbers given as text are fine.
  EXPECT_EQ(query_grants("all", "", "1", "2").first.size(), 2u);
}

TEST_F(GrantListings, StatusCounts) {
  // The two idle grants are BETA22 and AXB, whose status is empty.
  const StatusCounts all = {{"all", 6}, {"active", 1}, {"idle", 2}, {"paused", 1}, {"expired", 1}, {"revoked", 1}};
  EXPECT_EQ(status_counts(), all);
  EXPECT_EQ(status_counts(" aa:bb:cc "),
            (StatusCounts{{"all", 2}, {"active", 1}, {"idle", 0}, {"paused", 1}, {"expired", 0}, {"revoked", 0}}));
  auto conn = db::open_db(false);
  conn->execute("UPDATE client_grants SET status='Frozen' WHERE name='BETA22'");
  conn->execute("UPDATE client_grants SET status='PAUSED' WHERE name='XALPHA'");
  conn->commit();
  // Ends the writing connection before the counts are read through a new one.
  conn->close();
  // Unknown statuses count only in "all"; case does not matter here.
  EXPECT_EQ(status_counts(),
            (StatusCounts{{"all", 6}, {"active", 1}, {"idle", 1}, {"paused", 2}, {"expired", 0}, {"revoked", 1}}));
  EXPECT_EQ(query_grants().second, 6);
}

TEST_F(GrantListings, DeleteInactiveKeepsOnlyActiveGrants) {
  // The five include AXB with its empty status. The second call finds nothing left and gives 0.
  EXPECT_EQ(delete_inactive_grants(), 5);
  EXPECT_EQ(names(list_all_grants()), (Names{"ALPHA1"}));
  EXPECT_EQ(delete_inactive_grants(), 0);
  EXPECT_EQ(names(list_all_grants()), (Names{"ALPHA1"}));
}

// The listing functions log and return empty or zero results, unlike the single-grant readers,
// which throw.
TEST_F(GrantListings, DatabaseFailuresGiveNeutralValues) {
  std::filesystem::remove("/var/lib/quillet/state.db");
  std::filesystem::create_directory("/var/lib/quillet/state.db");
  LogCapture log;
  const auto [page, total] = query_grants("all", "x");
  EXPECT_TRUE(page.empty());
  EXPECT_EQ(total, 0);
  EXPECT_EQ(status_counts("x"),
            (StatusCounts{{"all", 0}, {"active", 0}, {"idle", 0}, {"paused", 0}, {"expired", 0}, {"revoked", 0}}));
  EXPECT_TRUE(list_all_grants().empty());
  EXPECT_EQ(delete_inactive_grants(), 0);
  // In the order of the calls above, since each must log exactly one warning.
  const std::vector<std::string> prefixes = {"WARNING query_grants failed: ", "WARNING status_counts failed: ",
                                             "WARNING list_all_grants failed: ",
                                             "WARNING delete_inactive_grants failed: "};
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), prefixes.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(prefixes[i], 0), 0u) << lines[i];
}

}  // namespace
}  // namespace quillet::client_grants
