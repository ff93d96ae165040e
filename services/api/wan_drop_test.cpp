/*
 * Checks that _ensure_wan_drop puts one drop rule for tcp port 8728 on eth0 into the firewall's
 * input chain, and leaves the chain alone when a fitting rule is there. The WanDrop tests work on
 * real nftables state: the fixture builds the table and chain, the helpers change and list them,
 * and the assertions compare listings and captured log lines. The recognition of a rule in listing
 * text is also tested by itself through wan_drop_in_listing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "api/service.h"
#include "log_capture.h"
#include "platform/command.h"
#include "running_program.h"
#include "sandbox.h"

namespace quillet::quillet_api {
namespace {

// Arguments go to nft one by one without a shell, so braces and semicolons need no escaping. A
// failed command marks the test as failed but does not stop it.
std::string nft(const std::vector<std::string>& args) {
  command::Argv argv{"nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = command::run(argv, std::chrono::seconds(5));
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

std::string input_chain() { return nft({"list", "chain", "inet", "quillet", "input"}); }

class WanDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so without a sandbox no nft command runs, and gtest leaves out
    // the test body.
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    nft({"add", "table", "inet", "quillet"});
    nft({"add", "chain", "inet", "quillet", "input", "{", "type", "filter", "hook", "input", "priority", "0", ";",
         "}"});
  }
};

TEST_F(WanDrop, IsInsertedAtTheHeadOnceAndNotStackedOnRestart) {
  // With a rule already in the chain, a drop that was appended instead of inserted would come
  // after it and fail the order check.
  nft({"add", "rule", "inet", "quillet", "input", "ct", "state", "established", "accept"});
  testkit::LogCapture log;
  _ensure_wan_drop();
  const std::string listing = input_chain();
  const auto drop = listing.find("iifname \"eth0\" tcp dport 8728 drop");
  ASSERT_NE(drop, std::string::npos) << listing;
  EXPECT_LT(drop, listing.find("ct state established accept")) << "not at the head of the chain";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO api: inserted WAN-side drop for tcp/8728"});

  // A fresh capture, so that the message of the first call does not count against the second.
  testkit::LogCapture again;
  _ensure_wan_drop();
  EXPECT_EQ(testkit::occurrences(input_chain(), "dport 8728"), 1u);
  EXPECT_TRUE(again.lines().empty());
}

TEST_F(WanDrop, OnlyADropOfThePortOnTheWanCounts) {
  struct Case {
    std::vector<std::string> rule;
    // True when the existing rule does not do the job and a drop must be added.
    bool inserted;
  };
  // The first two already drop the whole port. The others accept it, cover a single sender or
  // another interface, or merely contain the digits 8728 in a longer port or a comment.
  const Case cases[] = {
      {{"iifname", "eth0", "tcp", "dport", "{", "80,", "8080,", "8728", "}", "drop"}, false},
      {{"iifname", "eth0", "tcp", "dport", "8728", "counter", "drop"}, false},
      {{"iifname", "eth0", "tcp", "dport", "8728", "accept"}, true},
      {{"iifname", "eth0", "ip", "saddr", "192.0.2.1", "tcp", "dport", "8728", "drop"}, true},
      {{"iifname", "eth1", "tcp", "dport", "8728", "drop"}, true},
      {{"iifname", "eth0", "tcp", "dport", "{", "18728,", "28728", "}", "drop"}, true},
      {{"tcp", "dport", "80", "drop", "comment", "\"not 8728\""}, true},
  };
  for (const auto& c : cases) {
    // Clears both the previous case's rule and the drop that may have been inserted for it.
    nft({"flush", "chain", "inet", "quillet", "input"});
    std::vector<std::string> add{"add", "rule", "inet", "quillet", "input"};
    add.insert(add.end(), c.rule.begin(), c.rule.end());
    nft(add);
    const std::string before = input_chain();
    _ensure_wan_drop();
    EXPECT_EQ(input_chain() != before, c.inserted) << before;
  }
}

// Works on plain text, so it needs no fixture and runs without a sandbox.
TEST(ApiWanDropListing, ReadsRulesLineByLine) {
  const std::pair<const char*, bool> cases[] = {
      {"\t\tiifname \"eth0\" tcp dport 8728 drop\n", true},
      {"\t\tiifname \"eth0\" tcp dport { 80, 8080, 8728 } drop\n", true},
      {"\t\tiifname \"eth0\" tcp dport 8728 counter packets 3 bytes 180 drop\n", true},
      {"\t\tiifname \"eth0\" tcp dport 8728 drop # handle 4\n", true},
      {"\t\tiifname \"eth0\" udp dport 8728 drop\n", false},
      {"\t\tiifname \"eth0.11\" tcp dport 8728 drop\n", false},
      {"\t\tiifname \"eth0\" tcp dport 8728 accept\n", false},
      {"\t\tiifname \"eth0\" tcp dport 18728 drop\n", false},
      {"\t\t# iifname \"eth0\" tcp dport 8728 drop\n", false},
      {"", false},
  };
  for (const auto& [listing, present] : cases) EXPECT_EQ(wan_drop_in_listing(listing), present) << listing;
}

TEST_F(WanDrop, FailuresAreWarningsAndStartUpGoesOn) {
  // With no table to insert into, nft itself runs and reports an error; the second half covers nft
  // not being started at all.
  nft({"delete", "table", "inet", "quillet"});
  {
    testkit::LogCapture log;
    _ensure_wan_drop();
    // nft's own words, which run over several lines.
    const auto lines = log.lines();
    // Stops the test here when nothing was logged, since the next line reads the first element.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("WARNING api: could not insert WAN drop for 8728: Error: ")) << lines[0];
    EXPECT_FALSE(log.text().ends_with(" \n")) << "stderr not stripped";
  }
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string path = std::getenv("PATH");
  setenv("PATH", testkit::scratch_dir().c_str(), 1);
  testkit::LogCapture log;
  _ensure_wan_drop();
  // Restored before the assertions, since a failed ASSERT leaves the function and later tests
  // would not find nft.
  setenv("PATH", path.c_str(), 1);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARNING api: _ensure_wan_drop failed: ")) << lines[0];
}

}  // namespace
}  // namespace quillet::quillet_api
