/*
 * Runs the reconnect against a real state database, nftables set and tc tree, then compares the
 * rows, the firewall, the classes and the log with what each situation should leave. The tests
 * share one MAC and start from a voucher V1 or a grant G1 paused for absence, changed in one
 * respect per case. Loops over cases clear the tables themselves, since the fixture sets the box
 * up once per test, not once per case. The last two tests run the reconnect on a second thread to
 * hold it at the write lock or inside nft.
 */
#include "portal/auto_reconnect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client_grants/client_grants.h"
#include "fw_rules/fw_rules.h"
#include "box_fixture.h"
#include "running_program.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"
#include "shaper/shaper.h"

namespace quillet::quillet_portal {
namespace auto_reconnect_test {

using namespace box_fixture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// LAN_IP lies on the primary LAN, where the central pool is open; SEG_IP lies on segment 12, where
// a test has to open it.
const std::string MAC = "02:00:00:00:00:25", LAN_IP = "10.0.10.25", SEG_IP = "10.0.12.50";

// The row must exist and its status must not be null, for both results are dereferenced unchecked.
std::string voucher_status(const std::string& code) { return *voucher_column(code, "status").as_text(); }

client_grants::GrantRecord stored_grant(std::int64_t vlan, const std::string& name) {
  return *client_grants::get_grant_by_name(vlan, name);
}

// Drops the running flag, so a device on which a code already runs and one with nothing to resume
// both read as no value here.
std::optional<std::string> started(const std::string& mac, const std::optional<std::string>& client_ip) {
  return _try_auto_reconnect_by_mac(mac, client_ip).started;
}

// Keeps the log lines of the reconnect alone, in order, so that what other modules log in the
// meantime cannot break an exact comparison.
std::vector<std::string> ours(const testkit::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.find("auto-reconnect") != std::string::npos) out.push_back(line);
  return out;
}

// The box with its ports, its rule file and its trees; segment 12 registered
// without the central pool.
class AutoReconnect : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    started_box();
  }
  // 45 of 60 minutes are left. The stored address differs from LAN_IP and SEG_IP, so a test can
  // tell whether a reconnect replaced it, kept it or put it back.
  static Voucher paused(const std::string& code) {
    return {.code = code, .mac = MAC, .status = "paused", .minutes_total = 60, .minutes_used = 15,
            .client_ip = "10.0.10.9"};
  }
  // 3000 of 3600 seconds are left. The grant belongs to unit 14 and has no stored address.
  static Grant paused_grant(const std::string& name) {
    return {.vlan = 14, .name = name, .mac = MAC, .status = "paused", .limit_uptime_s = 3600, .used_s = 600};
  }
};

// One resume seen from every side: the row, the admitted MAC, the mark rule, the watch rules, the
// shaping class and the log line.
TEST_F(AutoReconnect, ResumesAVoucherPausedForAbsence) {
  add_voucher(paused("V1"));
  testkit::LogCapture log;

  EXPECT_EQ(started(MAC, LAN_IP), "V1");

  EXPECT_EQ(voucher_status("V1"), "active");
  EXPECT_EQ(voucher_column("V1", "client_ip").as_text(), LAN_IP);
  EXPECT_EQ(voucher_column("V1", "last_seen_at").as_int(), NOW);
  EXPECT_EQ(voucher_column("V1", "expires_at").as_int(), NOW + 3600);
  EXPECT_EQ(voucher_column("V1", "first_used_at").as_int(), NOW - 600);
  // Resuming must not give used time back: 15 stays, and the log line's 45m is 60 - 15.
  EXPECT_EQ(voucher_column("V1", "minutes_used").as_int(), 15);
  EXPECT_THAT(authorized_macs(), ElementsAre(Pair(MAC, 30)));
  EXPECT_EQ(chain_rules("client_mark").size(), 1u);
  EXPECT_EQ(chain_rules("tether_watch").size(), 2u);
  // tc writes class ids in hexadecimal: 19 is 25, the last number of LAN_IP.
  EXPECT_EQ(tc_classes("eth1")["1:19"], "1:1 5Mbit");
  EXPECT_THAT(ours(log), ElementsAre("INFO auto-reconnect: mac=02:00:00:00:00:25 code=V1 remaining=45m (presence "
                                     "window 30s)"));
}

// Only a code the session service paused for absence comes back, and only
// when the customer has not paused one since: after their own pause,
// nothing starts until they tap. A code bought and never connected (a
// purchase the box finished for the device) waits for the customer.
TEST_F(AutoReconnect, NothingStartsAfterTheCustomersOwnPauseNorACodeNeverUsed) {
  struct Case {
    const char* what;
    std::vector<Voucher> vouchers;
    std::vector<Grant> grants;
    std::optional<std::string> started;
  };
  // Places a pause in time. manual says whose pause it was, and seen orders the pauses among
  // vouchers and grants alike.
  const auto at = [](Voucher v, std::int64_t seen, int manual) {
    v.last_seen_at = seen;
    v.manual_pause = manual;
    return v;
  };
  const auto grant_at = [](Grant g, std::int64_t seen, int manual) {
    g.last_seen_at = seen;
    g.manual_pause = manual;
    return g;
  };
  // The latest pause decides, whichever table it is in. With V1 paused for absence at NOW - 60,
  // the customer's own pause of V2 at NOW - 30 blocks the resume, while one at NOW - 90 is older
  // and does not. The last case turns the roles round: the voucher was the customer's pause, but
  // the grant's later absence brings G1 back.
  const Case cases[] = {
      {"bought and never connected", {}, {}, std::nullopt},
      {"paused for absence beside one bought", {paused("V1")}, {}, "V1"},
      {"the customer paused another since", {at(paused("V1"), NOW - 60, 0), at(paused("V2"), NOW - 30, 1)}, {},
       std::nullopt},
      {"the customer paused another before", {at(paused("V1"), NOW - 60, 0), at(paused("V2"), NOW - 90, 1)}, {},
       "V1"},
      {"the customer paused a grant since", {at(paused("V1"), NOW - 60, 0)},
       {grant_at(paused_grant("G1"), NOW - 30, 1)}, std::nullopt},
      {"a grant paused for absence after the customer's voucher", {at(paused("V1"), NOW - 60, 1)},
       {grant_at(paused_grant("G1"), NOW - 30, 0)}, "G1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM vouchers");
    sql("DELETE FROM client_grants");
    // A MAC admitted by the case before would otherwise still be in the set and be counted for
    // this one.
    nft({"flush", "set", "inet", "quillet", "authorized_macs"});
    // Bought with coins while the page was away: bound to the device, never used.
    sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source, "
        "paid_pesos, paid_coins) VALUES ('BOUGHT', ?, 30, 300, ?, ?, 'pending', 'vend', 3, 3)",
        {MAC, NOW - 100, NOW + 3500});
    for (const auto& v : c.vouchers) add_voucher(v);
    for (const auto& g : c.grants) add_grant(g);

    // BOUGHT is present in each case, so the first one shows that it does not start even when it
    // is the device's only code.
    EXPECT_EQ(started(MAC, LAN_IP), c.started);
    EXPECT_EQ(voucher_status("BOUGHT"), "pending");
    // Both tables are counted together, so a second code started beside the expected one would
    // show as 2.
    const auto running = db::open_db(true)
                             ->execute("SELECT code FROM vouchers WHERE status='active' UNION ALL "
                                       "SELECT name FROM client_grants WHERE status='active'")
                             .fetchall();
    EXPECT_EQ(running.size(), c.started ? 1u : 0u);
    EXPECT_EQ(authorized_macs().size(), c.started ? 1u : 0u);
  }
}

TEST_F(AutoReconnect, OnlyAVoucherPausedForAbsenceWithTimeLeftComesBack) {
  struct Case {
    const char* what;
    Voucher voucher;
    bool resumed;
    // The MAC that asks; only the case about upper case sets another.
    std::string asked = MAC;
  };
  auto with = [](auto change) {
    Voucher v = paused("V1");
    change(v);
    return v;
  };
  // The limits are tried on both sides. A validity that ends at NOW is already over and one that
  // ends at NOW + 1 still counts; 60 of 60 minutes used leaves nothing, while 59 leaves one minute
  // to resume. The last case shows that the MAC is matched by exact case: a row that holds AA is
  // not found by a device that asks as aa.
  const Case cases[] = {
      {"paused by the customer", with([](Voucher& v) { v.manual_pause = 1; }), false},
      {"validity ends this second", with([](Voucher& v) { v.expires_at = NOW; }), false},
      {"validity ends next second", with([](Voucher& v) { v.expires_at = NOW + 1; }), true},
      {"minutes all used", with([](Voucher& v) { v.minutes_used = 60; }), false},
      {"one minute left", with([](Voucher& v) { v.minutes_used = 59; }), true},
      {"active", with([](Voucher& v) { v.status = "active"; }), false},
      {"expired", with([](Voucher& v) { v.status = "expired"; }), false},
      {"revoked", with([](Voucher& v) { v.status = "revoked"; }), false},
      {"another device", with([](Voucher& v) { v.mac = "02:00:00:00:00:26"; }), false},
      {"stored in upper case", with([](Voucher& v) { v.mac = "02:00:00:00:00:AA"; }), false, "02:00:00:00:00:aa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM vouchers");
    nft({"flush", "set", "inet", "quillet", "authorized_macs"});
    add_voucher(c.voucher);
    // The cases start from different statuses, so the one to be left alone is read from the row
    // instead of being assumed to be paused.
    const std::string status_before = voucher_status("V1");

    const auto code = started(c.asked, LAN_IP);

    EXPECT_EQ(code.has_value(), c.resumed);
    EXPECT_EQ(voucher_status("V1"), c.resumed ? "active" : status_before);
    // In the active case the set stays empty as well: the code already runs, and the reconnect
    // does not let the device through again for it.
    EXPECT_EQ(authorized_macs().size(), c.resumed ? 1u : 0u);
  }
}

TEST_F(AutoReconnect, TheMostRecentlySeenVoucherComesBack) {
  // No value stands for a voucher without a last_seen_at.
  struct Case {
    std::optional<std::int64_t> a_seen, b_seen;
    std::string resumed;
  };
  // Each pair comes in both orders, so neither the name nor the order of insertion can decide. A
  // voucher never seen loses even to one last seen 5000 seconds ago.
  const Case cases[] = {
      {NOW - 500, NOW - 100, "B"},
      {NOW - 100, NOW - 500, "A"},
      {std::nullopt, NOW - 5000, "B"},
      {NOW - 5000, std::nullopt, "A"},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM vouchers");
    Voucher a = paused("A"), b = paused("B");
    a.last_seen_at = c.a_seen;
    b.last_seen_at = c.b_seen;
    add_voucher(a);
    add_voucher(b);
    EXPECT_EQ(started(MAC, LAN_IP), c.resumed);
    EXPECT_EQ(voucher_status(c.resumed == "A" ? "B" : "A"), "paused");
  }
}

// Both tables are gone, so a search for a code would fail and leave a warning. The empty log
// therefore shows that the setting was judged before any search.
TEST_F(AutoReconnect, SwitchedOffReadsNothing) {
  settings_store::set_value("portal_mac_auto_reconnect", false);
  sql("DROP TABLE vouchers");
  sql("DROP TABLE client_grants");
  testkit::LogCapture log;
  EXPECT_EQ(started(MAC, LAN_IP), std::nullopt);
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_THAT(authorized_macs(), IsEmpty());
}

// Both codes wait for the same device on segment 12, and only the openness of the pool changes
// between the rounds. Closed, V1 is passed over for G1; open, V1 comes first and G1 stays paused.
TEST_F(AutoReconnect, CentralVoucherOnlyWhereThePoolIsOpenGrantAnywhere) {
  for (bool centralized : {false, true}) {
    SCOPED_TRACE(centralized ? "centralized segment" : "isolated segment");
    sql("DELETE FROM vouchers");
    sql("DELETE FROM client_grants");
    // The fixture registers the segment without the pool, so each round sets the flag outright.
    remote_units::set_centralize_vouchers(12, centralized);
    add_voucher(paused("V1"));
    add_grant(paused_grant("G1"));

    EXPECT_EQ(started(MAC, SEG_IP), centralized ? "V1" : "G1");
    EXPECT_EQ(voucher_status("V1"), centralized ? "active" : "paused");
    EXPECT_EQ(stored_grant(14, "G1").status, centralized ? "paused" : "active");
  }
  // The grant of unit 14 comes back on segment 12, under its own VLAN.
  sql("DELETE FROM vouchers");
  sql("DELETE FROM client_grants");
  add_grant(paused_grant("G1"));
  testkit::LogCapture log;
  EXPECT_EQ(started(MAC, SEG_IP), "G1");
  const auto g = stored_grant(14, "G1");
  EXPECT_EQ(g.status, "active");
  EXPECT_EQ(g.mac, MAC);
  EXPECT_EQ(g.client_ip, SEG_IP);
  EXPECT_THAT(authorized_macs(), ElementsAre(Pair(MAC, 30)));
  // Marking and shaping follow the interface the device is on now, eth0.12, although the grant
  // itself stays with VLAN 14, as the log line shows.
  EXPECT_THAT(chain_rules("client_mark"), Contains(::testing::AllOf(HasSubstr("iifname \"eth0.12\" "), HasSubstr("\"mark:10.0.12.50:"))));
  EXPECT_EQ(tc_classes("eth0.12")["1:232"], "1:1 5Mbit");
  EXPECT_THAT(ours(log),
              ElementsAre("INFO grant auto-reconnect: mac=02:00:00:00:00:25 code=G1 vlan=14 (presence 30s)"));
}

// The grant's side of the rules tested on vouchers above.
TEST_F(AutoReconnect, GrantThatMayNotResumeIsLeftAlone) {
  struct Case {
    const char* what;
    Grant grant;
  };
  auto with = [](auto change) {
    Grant g = paused_grant("G1");
    change(g);
    return g;
  };
  // used_s reaches limit_uptime_s at 3600 of 3600, and an expires_at equal to NOW is already over.
  const Case cases[] = {
      {"paused by the customer", with([](Grant& g) { g.manual_pause = 1; })},
      {"validity over", with([](Grant& g) { g.expires_at = NOW; })},
      {"uptime used up", with([](Grant& g) { g.used_s = 3600; })},
      {"active", with([](Grant& g) { g.status = "active"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM client_grants");
    add_grant(c.grant);
    const auto before = stored_grant(14, "G1");
    EXPECT_EQ(started(MAC, LAN_IP), std::nullopt);
    // Comparing whole records also catches a changed address or time, which a look at the status
    // would miss.
    EXPECT_EQ(stored_grant(14, "G1"), before);
  }
  EXPECT_THAT(authorized_macs(), IsEmpty());
}

TEST_F(AutoReconnect, FirewallRefusal) {
  // Only the command that adds a set element fails. Other nft commands still reach the real tool,
  // so the chains and sets can be set up and read.
  wrap_tool("/usr/sbin/nft", "[ \"$1 $2\" = 'add element' ] && { echo 'Error: refused' >&2; exit 1; }");
  add_voucher(paused("V1"));
  add_grant(paused_grant("G1"));
  testkit::LogCapture log;

  EXPECT_EQ(started(MAC, LAN_IP), std::nullopt);
  EXPECT_EQ(voucher_status("V1"), "paused");
  // While V1 can be resumed it is the one tried, so it is expired to make the second call turn to
  // the grant.
  sql("UPDATE vouchers SET status='expired'");
  EXPECT_EQ(started(MAC, LAN_IP), std::nullopt);

  EXPECT_THAT(ours(log),
              ElementsAre("WARNING auto-reconnect nft add failed (mac=02:00:00:00:00:25 code=V1): nft failed: Error: "
                          "refused",
                          "WARNING grant auto-reconnect nft add failed (mac=02:00:00:00:00:25 code=G1): nft failed: "
                          "Error: refused"));
  // The row got LAN_IP before nft was asked; the old address shows that the refusal put back more
  // than the status. The mark rule and the class of LAN_IP must be gone too.
  EXPECT_EQ(voucher_column("V1", "client_ip").as_text(), "10.0.10.9");
  EXPECT_EQ(stored_grant(14, "G1").status, "paused");
  EXPECT_THAT(chain_rules("client_mark"), IsEmpty());
  EXPECT_FALSE(tc_classes("eth1").count("1:19"));
}

// An absent address, an empty one and the word "unknown" are to behave alike: the code starts and
// the MAC is admitted, but no mark rule is made.
TEST_F(AutoReconnect, WithoutAnAddressNothingIsShapedOrStored) {
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>("unknown")}) {
    sql("DELETE FROM vouchers");
    sql("DELETE FROM client_grants");
    nft({"flush", "set", "inet", "quillet", "authorized_macs"});
    add_voucher(paused("V1"));
    EXPECT_EQ(started(MAC, none), "V1");
    // V1 runs by now, and a device runs one code at a time; expiring it frees the device for the
    // grant.
    sql("UPDATE vouchers SET status='expired'");
    add_grant(paused_grant("G1"));
    EXPECT_EQ(started(MAC, none), "G1");

    // The voucher keeps the address it had and the grant, which had none, stays without one; the
    // word "unknown" must not end up in a row.
    EXPECT_EQ(voucher_column("V1", "client_ip").as_text(), "10.0.10.9");
    EXPECT_EQ(stored_grant(14, "G1").client_ip, "");
    EXPECT_THAT(chain_rules("client_mark"), IsEmpty());
    EXPECT_THAT(authorized_macs(), ElementsAre(Pair(MAC, 30)));
  }
}

TEST_F(AutoReconnect, OtherFailuresAreCaught) {
  add_voucher(paused("V1"));
  add_grant(paused_grant("G1"));
  testkit::LogCapture log;
  // An address that cannot be shaped fails before the firewall lets the MAC in.
  EXPECT_EQ(started(MAC, "garbage"), std::nullopt);
  // Takes V1 out of the choice so that the grant meets the same bad address. Both warnings read
  // alike, for the handler that catches the exception knows the MAC but not the code.
  sql("UPDATE vouchers SET status='expired'");
  EXPECT_EQ(started(MAC, "garbage"), std::nullopt);
  // Here the search itself fails, though the address is good.
  sql("DROP TABLE vouchers");
  EXPECT_EQ(started(MAC, LAN_IP), std::nullopt);

  EXPECT_THAT(ours(log),
              ElementsAre("WARNING auto-reconnect lookup failed (mac=02:00:00:00:00:25): invalid IPv4 address: "
                          "'garbage'",
                          "WARNING auto-reconnect lookup failed (mac=02:00:00:00:00:25): invalid IPv4 address: "
                          "'garbage'",
                          "WARNING auto-reconnect lookup failed (mac=02:00:00:00:00:25): no such table: vouchers"));
}

// The operator, the session service or the customer changes the voucher
// while the reconnect waits for the write lock: the reconnect must not
// bring it back, and lets nothing through for it.
TEST_F(AutoReconnect, VoucherChangedWhileItWaitsForTheLockIsNotRevived) {
  struct Case {
    const char* what;
    std::string change;
    std::string status_after;
  };
  const Case cases[] = {
      {"revoked", "UPDATE vouchers SET status='revoked'", "revoked"},
      {"expired", "UPDATE vouchers SET status='expired'", "expired"},
      {"paused by the customer", "UPDATE vouchers SET manual_pause=1", "paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM vouchers");
    add_voucher(paused("V1"));
    auto held = db::open_db(false);
    // Taken before the thread starts, so the reconnect cannot get the write lock until the change
    // is committed.
    held->executescript("BEGIN IMMEDIATE");
    testkit::LogCapture log;

    // Whether the search read the voucher before or after the change, the
    // change commits before the reconnect can take the lock.
    std::optional<std::string> code = "not run";
    std::thread reconnect([&] { code = started(MAC, LAN_IP); });
    held->execute(c.change);
    // Gives up the lock and makes the change visible in one step; a reconnect waiting for the lock
    // must then judge the row afresh.
    held->commit();
    reconnect.join();

    EXPECT_EQ(code, std::nullopt);
    EXPECT_EQ(voucher_status("V1"), c.status_after);
    // The stored address and the empty firewall show that nothing was started and then undone
    // halfway.
    EXPECT_EQ(voucher_column("V1", "client_ip").as_text(), "10.0.10.9");
    EXPECT_THAT(authorized_macs(), IsEmpty());
    EXPECT_THAT(chain_rules("client_mark"), IsEmpty());
    EXPECT_FALSE(tc_classes("eth1").count("1:19"));
  }
}

// The grant is resumed and committed before its device is let through, and
// no transaction is open while nft works: another writer never waits on it,
// and a pass that reads the row then finds it active.
TEST_F(AutoReconnect, AGrantIsResumedFirstAndNoWriterWaitsOnTheFirewall) {
  const std::string dir = "/run/held-nft";
  // A file named go left by an earlier run would let nft pass at once, and the test would no
  // longer catch it at work.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // nft reports that it was called by creating one file, then waits for the other. Only the
  // addition of a set element is held, which is the step that lets the device through.
  wrap_tool("/usr/sbin/nft", "if [ \"$1 $2\" = 'add element' ]; then touch " + dir + "/reached; while [ ! -e " + dir +
                                 "/go ]; do sleep 0.05; done; fi");
  add_grant(paused_grant("G1"));

  std::optional<std::string> code = "not run";
  std::thread reconnect([&] { code = started(MAC, LAN_IP); });
  // Waits at most 200 times 50 ms, or ten seconds, so a reconnect that never gets to nft fails the
  // test instead of hanging it.
  for (int i = 0; i < 200 && !std::filesystem::exists(dir + "/reached"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Both observations have to be made while nft is still held: after the release they would hold
  // even if the commit came last.
  const std::string status_seen = stored_grant(14, "G1").status;
  const bool other_writer_got_in = writes_at_once();
  // Must come before the join, for the thread cannot end while nft waits for this file.
  std::ofstream(dir + "/go").put('\n');
  reconnect.join();

  EXPECT_EQ(code, "G1");
  EXPECT_EQ(status_seen, "active");
  EXPECT_TRUE(other_writer_got_in);
  EXPECT_EQ(stored_grant(14, "G1").status, "active");
  EXPECT_EQ(authorized_macs().count(MAC), 1u);
}

}  // namespace auto_reconnect_test
}  // namespace quillet::quillet_portal
