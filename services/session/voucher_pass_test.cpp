#include "session/voucher_pass.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "client_shaping/client_shaping.h"
#include "dnsmasq_daemon.h"
#include "fw_rules/test_flows.h"
#include "session/config.h"
#include "session/test_fixture.h"

namespace quillet::quillet_session {
namespace voucher_pass_test {

using namespace testing;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::ElementsAre;
using ::testing::Key;
using ::testing::Not;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testkit::LogCapture;

constexpr const char* MAC = "aa:bb:cc:00:00:01";
const Billing BILL{true};
const Billing NO_BILL{false};
// Billing at the default interval: each voucher once its minute is served.
const Billing FIRST_BILL{true, 60};

struct Row {
  std::string status;
  std::int64_t minutes_used;
  std::optional<std::int64_t> last_seen_at;
  bool operator==(const Row&) const = default;
};

Row row_of(const std::string& code) {
  auto conn = db::open_db(true);
  const auto r = conn->execute("SELECT status, minutes_used, last_seen_at FROM vouchers WHERE code=?", {code})
                     .fetchone();
  return {r->get_text("status").value_or("?"), r->get_int("minutes_used").value_or(-1), r->get_int("last_seen_at")};
}

quillet_session::Presence presence_of(bool in_nft, bool in_arp, bool known = true) {
  quillet_session::Presence p;
  if (in_nft) p.authorized.insert(MAC);
  if (in_arp) p.neighbours.insert(MAC);
  p.known = known;
  return p;
}

// One pass's sweeps over the stored rows, committed as tick does.
VoucherOutcome settle(const quillet_session::Presence& presence, const Billing& billing) {
  auto conn = db::open_db(false);
  auto out = settle_vouchers(*conn, read_voucher_rows(*conn, NOW), presence, {NOW, NOW * 1000}, billing);
  conn->commit();
  return out;
}

class VoucherPass : public StateDbTest {};

TEST_F(VoucherPass, EachRuleOnOneVoucher) {
  struct Case {
    const char* what;
    Voucher voucher;
    quillet_session::Presence presence;
    Billing billing;
    Row after;
    VoucherCounters counters;
    std::vector<std::string> log;
    // "cut" (set and shaping), "teardown" (shaping only), "connections" (its
    // forwarded connections alone) or nothing.
    std::string ending;
    bool renewed;
  };
  const auto v = [](auto change) {
    Voucher voucher{.code = "V1", .mac = "AA:BB:CC:00:00:01", .client_ip = "10.0.10.21"};
    change(voucher);
    return voucher;
  };
  const auto same = [](Voucher&) {};
  const std::optional<std::int64_t> before = NOW - 60;
  const Case cases[] = {
      {"present, billing pass", v(same), presence_of(true, true), BILL, {"active", 1, NOW},
       {.active_incremented = 1}, {}, "", true},
      {"present, other pass", v(same), presence_of(true, true), NO_BILL, {"active", 0, before}, {}, {}, "", true},
      // The last paid minute ends the voucher once it has been served.
      {"present, last minute billed", v([](Voucher& x) { x.minutes_used = 59; }), presence_of(true, true), BILL,
       {"expired", 60, NOW}, {.active_incremented = 1, .active_to_expired_usage = 1},
       {"INFO voucher V1 expired: usage exhausted (60/60 min)"}, "cut", false},
      {"validity ends now", v([](Voucher& x) { x.expires_at = NOW; }), presence_of(true, true), BILL,
       {"expired", 0, before}, {.active_to_expired_validity = 1}, {"INFO voucher V1 expired: validity timeout"},
       "cut", false},
      {"minutes used up, other pass", v([](Voucher& x) { x.minutes_used = 60; }), presence_of(true, true), NO_BILL,
       {"expired", 60, before}, {.active_to_expired_usage = 1},
       {"INFO voucher V1 expired: usage exhausted (60/60 min)"}, "cut", false},
      {"minutes used up, gone, other pass", v([](Voucher& x) { x.minutes_used = 60; }), presence_of(false, false),
       NO_BILL, {"expired", 60, before}, {.active_to_expired_usage = 1},
       {"INFO voucher V1 expired: usage exhausted (60/60 min)"}, "cut", false},
      // A voucher is billed once its running minute (begun at
      // last_seen_at) has been served; the next minute begins where it
      // ended, however late the pass, unless the pass is a minute behind.
      {"minute begun 59 s ago", v([](Voucher& x) { x.last_seen_at = NOW - 59; }), presence_of(true, true),
       FIRST_BILL, {"active", 0, NOW - 59}, {}, {}, "", true},
      {"minute begun 60 s ago", v(same), presence_of(true, true), FIRST_BILL, {"active", 1, NOW},
       {.active_incremented = 1}, {}, "", true},
      {"minute begun 65 s ago", v([](Voucher& x) { x.last_seen_at = NOW - 65; }), presence_of(true, true),
       FIRST_BILL, {"active", 1, NOW - 5}, {.active_incremented = 1}, {}, "", true},
      {"minute begun 120 s ago", v([](Voucher& x) { x.last_seen_at = NOW - 120; }), presence_of(true, true),
       FIRST_BILL, {"active", 1, NOW}, {.active_incremented = 1}, {}, "", true},
      {"no minute begun", v([](Voucher& x) { x.last_seen_at = std::nullopt; }), presence_of(true, true),
       FIRST_BILL, {"active", 1, NOW}, {.active_incremented = 1}, {}, "", true},
      {"interval below zero", v([](Voucher& x) { x.last_seen_at = NOW; }), presence_of(true, true),
       Billing{true, -30}, {"active", 1, NOW}, {.active_incremented = 1}, {}, "", true},
      {"last minute begun 10 s ago", v([](Voucher& x) { x.minutes_used = 59, x.last_seen_at = NOW - 10; }),
       presence_of(true, true), FIRST_BILL, {"active", 59, NOW - 10}, {}, {}, "", true},
      {"minutes used up while present", v([](Voucher& x) { x.minutes_used = 60; }), presence_of(true, true), BILL,
       {"expired", 60, before}, {.active_to_expired_usage = 1},
       {"INFO voucher V1 expired: usage exhausted (60/60 min)"}, "cut", false},
      // A device still there whose entry is gone (a pass that could not run,
      // a restart, a failed step) is billed and gets its entry back.
      {"entry gone, device there", v(same), presence_of(false, true), NO_BILL, {"active", 0, before}, {}, {}, "",
       true},
      {"entry gone, device there, billing pass", v([](Voucher& x) { x.expires_at = NOW + 60; }),
       presence_of(false, true), BILL, {"active", 1, NOW}, {.active_incremented = 1}, {}, "", true},
      {"gone, time left", v([](Voucher& x) { x.minutes_used = 15; }), presence_of(false, false), NO_BILL,
       {"paused", 15, NOW}, {.active_to_paused = 1},
       {"INFO voucher V1 → paused (silent disconnect, 45 min preserved)"}, "connections", false},
      {"gone, 61 s of validity left", v([](Voucher& x) { x.expires_at = NOW + 61; }), presence_of(false, false),
       NO_BILL, {"paused", 0, NOW}, {.active_to_paused = 1},
       {"INFO voucher V1 → paused (silent disconnect, 60 min preserved)"}, "connections", false},
      {"gone, no time left", v([](Voucher& x) { x.expires_at = NOW + 30; }), presence_of(false, false), BILL,
       {"expired", 0, before}, {.active_to_expired_usage = 1},
       {"INFO voucher V1 expired: silent disconnect with no time left"}, "teardown", false},
      {"lease live, device not seen", v(same), presence_of(true, false), BILL, {"active", 0, before}, {}, {}, "",
       false},
      {"no MAC", v([](Voucher& x) { x.mac = ""; }), presence_of(false, false), BILL, {"active", 0, before}, {},
       {"WARNING voucher V1 is active but has no MAC; leaving alone"}, "", false},
      {"no MAC, validity over", v([](Voucher& x) { x.mac = "", x.expires_at = NOW - 1; }), presence_of(false, false),
       BILL, {"expired", 0, before}, {.active_to_expired_validity = 1},
       {"INFO voucher V1 expired: validity timeout"}, "cut", false},
      {"presence unknown", v(same), presence_of(false, false, false), BILL, {"active", 0, before}, {}, {}, "",
       false},
      {"presence unknown, minutes used up", v([](Voucher& x) { x.minutes_used = 60; }),
       presence_of(false, false, false), BILL, {"expired", 60, before}, {.active_to_expired_usage = 1},
       {"INFO voucher V1 expired: usage exhausted (60/60 min)"}, "cut", false},
      {"paused, validity over", v([](Voucher& x) { x.status = "paused", x.expires_at = NOW; }),
       presence_of(true, true), BILL, {"expired", 0, before}, {.paused_to_expired = 1},
       {"INFO voucher V1 expired: validity timeout while paused"}, "cut", false},
      {"paused without MAC, validity over", v([](Voucher& x) { x.status = "paused", x.mac = "", x.expires_at = NOW; }),
       presence_of(false, false), BILL, {"expired", 0, before}, {.paused_to_expired = 1},
       {"INFO voucher V1 expired: validity timeout while paused"}, "teardown", false},
      {"paused, validity left", v([](Voucher& x) { x.status = "paused"; }), presence_of(true, true), BILL,
       {"paused", 0, before}, {}, {}, "", false},
      {"pending past its deadline", v([](Voucher& x) { x.status = "pending", x.expires_at = NOW - 1; }),
       presence_of(false, false), BILL, {"expired", 0, before}, {.pending_to_expired = 1},
       {"INFO voucher V1 expired: stale pending cleanup"}, "", false},
      {"pending at its deadline", v([](Voucher& x) { x.status = "pending", x.expires_at = NOW; }),
       presence_of(false, false), BILL, {"pending", 0, before}, {}, {}, "", false},
      {"revoked", v([](Voucher& x) { x.status = "revoked", x.expires_at = NOW - 1; }), presence_of(true, true), BILL,
       {"revoked", 0, before}, {}, {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM vouchers");
    add_voucher(c.voucher);
    LogCapture log;
    const auto out = settle(c.presence, c.billing);
    EXPECT_EQ(row_of("V1"), c.after);
    EXPECT_EQ(out.counters, c.counters);
    EXPECT_EQ(log.lines(), c.log);
    std::string ending;
    if (!out.endings.empty()) {
      ASSERT_EQ(out.endings.size(), 1u);
      ending = out.endings[0].cut_off ? "cut" : out.endings[0].keeps_shaping ? "connections" : "teardown";
      EXPECT_EQ(out.endings[0].client_ip, "10.0.10.21");
      EXPECT_EQ(out.endings[0].mac, text::to_lower(c.voucher.mac));
    }
    EXPECT_EQ(ending, c.ending);
    EXPECT_EQ(out.renewals.size(), c.renewed ? 1u : 0u);
  }
}

// The pass tells when the first present voucher on its last paid minute
// runs out, so that the loop can end it then rather than a pass later.
TEST_F(VoucherPass, TellsWhenTheFirstLastMinuteRunsOut) {
  add_voucher({.code = "LAST", .mac = MAC, .minutes_used = 59, .last_seen_at = NOW - 30});
  add_voucher({.code = "BILLED", .mac = "aa:bb:cc:00:00:02", .minutes_used = 58, .last_seen_at = NOW - 60});
  add_voucher({.code = "MORE", .mac = "aa:bb:cc:00:00:03", .minutes_used = 10, .last_seen_at = NOW - 50});
  auto presence = presence_of(true, true);
  for (const char* mac : {"aa:bb:cc:00:00:02", "aa:bb:cc:00:00:03"}) {
    presence.authorized.insert(mac);
    presence.neighbours.insert(mac);
  }
  EXPECT_EQ(settle(presence, FIRST_BILL).last_minute_ends_at, (NOW + 30) * 1000);
  // The billed one has begun its last minute now; the other is gone.
  sql("UPDATE vouchers SET status='paused' WHERE code='LAST'");
  EXPECT_EQ(settle(presence, NO_BILL).last_minute_ends_at, std::nullopt);
  EXPECT_EQ(settle(presence, FIRST_BILL).last_minute_ends_at, (NOW + 60) * 1000);
}

// Another service changes the voucher after the pass read it (and before
// its presence reading): its change stands and nothing is billed, paused or
// ended on top of it; the next pass judges it afresh.
TEST_F(VoucherPass, ChangeBetweenReadAndWriteWins) {
  struct Case {
    const char* what;
    Voucher voucher;
    quillet_session::Presence presence;
    std::string change;
    std::string status_after;
  };
  const Case cases[] = {
      {"revoked while present", {.code = "V1", .mac = MAC}, presence_of(true, true), "status='revoked'", "revoked"},
      {"logged out while gone", {.code = "V1", .mac = MAC}, presence_of(false, false), "status='paused'", "paused"},
      {"revoked as validity ends", {.code = "V1", .mac = MAC, .expires_at = NOW}, presence_of(true, true),
       "status='revoked'", "revoked"},
      {"resumed while paused past validity", {.code = "V1", .mac = MAC, .status = "paused", .expires_at = NOW},
       presence_of(true, true), "status='active'", "active"},
      // Paused and resumed again: active as it was read, but with another
      // minute, and its entry added after presence was read.
      {"paused and resumed while the pass read the set", {.code = "V1", .mac = MAC}, presence_of(false, false),
       "minute_began_ms = 1000 * ? - 5000", "active"},
      {"extended as its minutes ran out", {.code = "V1", .mac = MAC, .minutes_used = 60}, presence_of(true, true),
       "minutes_total = 90", "active"},
      {"moved to another address while its validity ended", {.code = "V1", .mac = MAC, .expires_at = NOW},
       presence_of(true, true), "client_ip = '10.0.10.99'", "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM vouchers");
    add_voucher(c.voucher);
    auto conn = db::open_db(false);
    const auto rows = read_voucher_rows(*conn, NOW);
    const db::Params params = c.change.find('?') != std::string::npos ? db::Params{NOW} : db::Params{};
    sql("UPDATE vouchers SET " + c.change + " WHERE code='V1'", params);
    const auto before = row_of("V1");
    LogCapture log;
    const auto out = settle_vouchers(*conn, rows, c.presence, {NOW, NOW * 1000}, BILL);
    conn->commit();
    EXPECT_EQ(row_of("V1"), before);
    EXPECT_EQ(row_of("V1").status, c.status_after);
    EXPECT_FALSE(out.counters.any());
    EXPECT_THAT(out.endings, IsEmpty());
    EXPECT_THAT(out.renewals, IsEmpty());
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

// The minute a device left in is served up to the last moment a pass (or
// its connect) saw it there, not up to the pass that finds it gone; a
// device still there that lost its entry is billed nothing for the time
// without access: its minute moves by the time from the moment it lost
// its entry to this pass. An entry found gone before its lease could run
// out (by this pass, or first by an earlier one that could not write) was
// taken away: it counts from the last renewal; one found gone only after
// its lease's end (no pass could renew it) counts from that end; a row
// with no lease on record (a loss already on record, a row of an earlier
// release) counts from its stamp. And a minute stored as beginning after
// now (the wall clock stepped back) begins now, neither free nor billed
// early.
TEST_F(VoucherPass, MinutesFollowWhenTheDeviceWasThereWhateverTheClockSays) {
  IDLE_TIMEOUT_S = 20;
  struct Case {
    const char* what;
    std::int64_t began_ms;
    std::optional<std::int64_t> present_at_ms;
    std::optional<std::int64_t> lease_ends_ms;
    quillet_session::Presence presence;
    std::string status;
    std::int64_t minutes_used;
    std::optional<std::int64_t> began_after_ms;
    std::int64_t served_after_ms;
    // When an earlier pass of this process first found the entry gone, and
    // whether that pass could not read the set at all.
    std::optional<std::int64_t> found_gone_ms = std::nullopt;
    bool set_unreadable = false;
  };
  const std::int64_t now_ms = NOW * 1000;
  const Case cases[] = {
      {"left 8.2 s into its minute, found gone 25 s later", now_ms - 33200, now_ms - 25000, now_ms - 5000,
       presence_of(false, false), "paused", 0, now_ms - 33200, 8200},
      {"gone, never seen since its connect", now_ms - 30000, now_ms - 30000, now_ms, presence_of(false, false),
       "paused", 0, now_ms - 30000, 0},
      {"gone, last seen before its minute began", now_ms - 30000, now_ms - 90000, now_ms - 70000,
       presence_of(false, false), "paused", 0, now_ms - 30000, 0},
      {"present, minute stored 300 s ahead", now_ms + 300000, now_ms, now_ms + 20000, presence_of(true, true),
       "active", 0, now_ms, 0},
      {"present, minute begun 30 s ago", now_ms - 30000, now_ms - 10000, now_ms + 10000, presence_of(true, true),
       "active", 0, now_ms - 30000, 0},
      {"entry lapsed 20 s ago, device there", now_ms - 50000, now_ms - 40000, now_ms - 20000,
       presence_of(false, true), "active", 0, now_ms - 30000, 0},
      {"entry lapsed 20 s ago, 70 s after its minute began", now_ms - 70000, now_ms - 40000, now_ms - 20000,
       presence_of(false, true), "active", 0, now_ms - 50000, 0},
      {"entry lapsed 20 s ago, 85 s after its minute began", now_ms - 85000, now_ms - 40000, now_ms - 20000,
       presence_of(false, true), "active", 1, now_ms - 5000, 0},
      {"entry gone within its lease, device there", now_ms - 50000, now_ms - 15000, now_ms + 5000,
       presence_of(false, true), "active", 0, now_ms - 35000, 0},
      {"entry first found gone within its lease by a pass that could not write", now_ms - 50000, now_ms - 40000,
       now_ms - 20000, presence_of(false, true), "active", 0, now_ms - 10000, 0, now_ms - 35000},
      {"entry first found gone after its lease by a pass that could not write", now_ms - 50000, now_ms - 40000,
       now_ms - 20000, presence_of(false, true), "active", 0, now_ms - 30000, 0, now_ms - 15000},
      {"entry first found gone within its lease by a pass that could not read the set", now_ms - 50000,
       now_ms - 40000, now_ms - 20000, presence_of(false, true), "active", 0, now_ms - 10000, 0, now_ms - 35000,
       true},
      {"entry gone, its loss on record 40 s ago", now_ms - 50000, now_ms - 40000, std::nullopt,
       presence_of(false, true), "active", 0, now_ms - 10000, 0},
      {"entry there, last seen 40 s ago", now_ms - 50000, now_ms - 40000, now_ms - 20000, presence_of(true, true),
       "active", 0, now_ms - 50000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM vouchers");
    add_voucher({.code = "V1", .mac = MAC});
    sql("UPDATE vouchers SET minute_began_ms=?, present_at_ms=?, lease_ends_ms=? WHERE code='V1'",
        {c.began_ms, c.present_at_ms, c.lease_ends_ms});
    auto conn = db::open_db(false);
    const VoucherRows rows = read_voucher_rows(*conn, NOW);
    GoneEntries gone("code");
    Presence earlier = c.presence;
    if (c.set_unreadable) earlier = {.known = false, .set_unreadable = true};
    if (c.found_gone_ms) gone.note(rows.active, earlier, *c.found_gone_ms);
    settle_vouchers(*conn, rows, c.presence, {NOW, now_ms}, FIRST_BILL, gone);
    conn->commit();
    const auto row = db::open_db(true)->execute("SELECT * FROM vouchers WHERE code='V1'").fetchone();
    EXPECT_EQ(row->get_text("status"), c.status);
    EXPECT_EQ(row->get_int("minutes_used"), c.minutes_used);
    EXPECT_EQ(row->get_int("minute_began_ms"), c.began_after_ms);
    EXPECT_EQ(row->get_int("minute_served_ms"), c.served_after_ms);
  }
}

// ---------------------------------------------------------------- whole passes on the real data plane

class VoucherTick : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    bridged_box();
    shaper::setup_root_qdiscs(50000, 20000);
    IDLE_TIMEOUT_S = 20;
  }

  // A paying customer's phone on the LAN, resolved and authorized as the
  // portal leaves it.
  void customer(const std::string& name, const std::string& mac, const std::string& ip, const Voucher& voucher) {
    join_bridge(name, mac, ip + "/24");
    ASSERT_TRUE(neighbour_settles(ip, mac, "eth1", true));
    fw_rules::add_authorized_mac(mac, 30);
    client_shaping::_apply_shaping(mac, ip);
    add_voucher(voucher);
  }
};

TEST_F(VoucherTick, BillsRenewsEndsAndPausesOnTheRealDataPlane) {
  customer("present", "aa:bb:cc:00:00:21", "10.0.10.21",
           {.code = "PRESENT", .mac = "aa:bb:cc:00:00:21", .client_ip = "10.0.10.21"});
  customer("lapsed", "aa:bb:cc:00:00:22", "10.0.10.22",
           {.code = "EXPIRED", .mac = "aa:bb:cc:00:00:22", .expires_at = NOW - 5, .client_ip = "10.0.10.22"});
  customer("gone", "aa:bb:cc:00:00:23", "10.0.10.23",
           {.code = "GONE", .mac = "aa:bb:cc:00:00:23", .client_ip = "10.0.10.23"});
  // The third phone leaves and its lease runs out.
  leave("gone");
  ASSERT_TRUE(neighbour_settles("10.0.10.23", "aa:bb:cc:00:00:23", "eth1", false));
  fw_rules::remove_authorized_mac("aa:bb:cc:00:00:23");
  // Each phone has a connection open through the box.
  for (const char* phone : {"10.0.10.21", "10.0.10.22", "10.0.10.23"})
    ASSERT_NO_THROW(fw_test::track(phone, "203.0.113.7", "203.0.113.7", "10.99.0.1"));

  LogCapture log(logging::Level::Info, SESSION);
  tick(true);
  EXPECT_EQ(row_of("PRESENT"), (Row{"active", 1, NOW}));
  EXPECT_EQ(row_of("EXPIRED").status, "expired");
  EXPECT_EQ(row_of("GONE"), (Row{"paused", 0, NOW}));
  // Only the present client's stays open: the ended one's and the paused
  // one's access ended, both ways.
  std::vector<std::string> open;
  for (const auto& flow : fw_test::tracked())
    if (flow.ends_with(" 203.0.113.7")) open.push_back(flow);
  EXPECT_THAT(open, ElementsAre("10.0.10.21 203.0.113.7"));
  // The present client's lease is renewed for the firewall window; the
  // ended one is out of the set and its shaping gone; the paused one keeps
  // its shaping so that the portal can resume it.
  EXPECT_EQ(authorized_macs(), (std::map<std::string, std::int64_t>{{"aa:bb:cc:00:00:21", 20}}));
  EXPECT_THAT(tc_classes("eth1"), Contains(Key(shaper::_client_class_id("10.0.10.21"))));
  EXPECT_THAT(tc_classes("eth1"), Not(Contains(Key(shaper::_client_class_id("10.0.10.22")))));
  EXPECT_THAT(tc_classes("eth1"), Contains(Key(shaper::_client_class_id("10.0.10.23"))));
  EXPECT_THAT(own(log, "INFO"),
              ElementsAre("INFO voucher EXPIRED expired: validity timeout",
                          "INFO voucher GONE → paused (silent disconnect, 60 min preserved)",
                          "INFO shaping torn down for 10.0.10.22 (vlan=None)",
                          "INFO tick: active_incremented=1  active→paused=1  active→expired(validity=1, usage=0)  "
                          "paused→expired=0  pending→expired=0  authorized_now=1"));

  // A pass that only renews writes nothing and says nothing.
  LogCapture quiet(logging::Level::Info, SESSION);
  tick(false);
  EXPECT_EQ(row_of("PRESENT"), (Row{"active", 1, NOW}));
  EXPECT_THAT(own(quiet, "INFO"), IsEmpty());
}

// A customer who has left, named again and again by another device's
// DHCPDISCOVER (its MAC as the client's hardware address, broadcast flag
// clear): nothing dnsmasq does for the message puts that MAC in the box's
// neighbour table, so the pass pauses the customer as any absent one.
TEST_F(VoucherTick, AnAbsentCustomerNamedByDhcpDiscoversIsPaused) {
  const std::string GONE_MAC = "aa:bb:cc:00:00:23", SENTINEL_MAC = "aa:bb:cc:00:00:97";
  customer("gone", GONE_MAC, "10.0.10.23", {.code = "GONE", .mac = GONE_MAC, .client_ip = "10.0.10.23"});
  join_bridge("stranger", "aa:bb:cc:00:00:35", "10.0.10.35/24");
  testkit::Dnsmasq dnsmasq;
  // It leaves, and its entry in the set runs out.
  leave("gone");
  ASSERT_TRUE(neighbour_settles("10.0.10.23", GONE_MAC, "eth1", false));
  fw_rules::remove_authorized_mac(GONE_MAC);
  std::size_t offers = 0;
  for (const std::string sentinel_ip : {"10.0.10.91", "10.0.10.92", "10.0.10.93"}) {
    testkit::send_dhcp_message("stranger", "10.0.10.1", {.type = 1, .chaddr = GONE_MAC});
    // dnsmasq logs its answer before it sends it, and takes one message at
    // a time: once it has logged the next one, its answer to this one is out.
    ++offers;
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::occurrences(dnsmasq.log(), "DHCPOFFER(eth1) ") == offers; }))
        << dnsmasq.log();
    testkit::send_dhcp_message("stranger", "10.0.10.1",
                               {.type = 7, .chaddr = SENTINEL_MAC, .ciaddr = sentinel_ip, .server_id = "10.0.10.1"});
    ASSERT_TRUE(dnsmasq.logged("DHCPRELEASE(eth1) " + sentinel_ip + " " + SENTINEL_MAC)) << dnsmasq.log();
  }
  EXPECT_THAT(_all_arp_macs().value_or(std::set<std::string>{}), Not(Contains(GONE_MAC)))
      << run("/usr/sbin/ip", {"neigh", "show", "dev", "eth1"}).out;
  tick(true);
  EXPECT_EQ(row_of("GONE"), (Row{"paused", 0, NOW}));
}

// A customer extends at the moment a pass finds the minutes used up. The
// extension is written as the portal writes it, over a voucher still
// active, and tried again once the lock is free when it met the pass.
// Whatever the order, time that was paid for is never ended with the
// voucher: either the pass sees it, or the extension finds the voucher
// ended and credits nothing.
TEST_F(VoucherTick, ExtensionThatMeetsAPassIsNeverExpiredWithIt) {
  const std::string mac = "aa:bb:cc:00:00:21";
  customer("phone", mac, "10.0.10.21",
           {.code = "USEDUP", .mac = mac, .minutes_total = 60, .minutes_used = 60, .client_ip = "10.0.10.21"});
  const std::string extension = "UPDATE vouchers SET minutes_total = minutes_total + 30 "
                                "WHERE code='USEDUP' AND status='active'";
  std::optional<std::int64_t> extended;
  _between_read_and_write = [&] { extended = write_unless_locked(extension); };
  tick(true);
  _between_read_and_write = nullptr;
  if (!extended) extended = write_unless_locked(extension);

  ASSERT_TRUE(extended.has_value());
  auto conn = db::open_db(true);
  const auto row = conn->execute("SELECT status, minutes_total FROM vouchers WHERE code='USEDUP'").fetchone();
  if (*extended == 1) {
    EXPECT_EQ(row->get_text("status"), "active");
    EXPECT_EQ(row->get_int("minutes_total"), 90);
    EXPECT_THAT(authorized_macs(), Contains(Key(mac)));
  } else {
    EXPECT_EQ(row->get_text("status"), "expired");
    EXPECT_EQ(row->get_int("minutes_total"), 60);
  }
}

// A phone connects a fresh voucher the moment its old one ends, round after
// round: before the ending pass, after its readings, or after its commit
// and before it takes the old voucher's MAC out. The connect commits its
// row, then adds the MAC, as the portal does: the ending never takes away
// for long what the new voucher holds, and the phone is never paused.
TEST_F(VoucherTick, FreshVoucherRightAfterTheOldOneEndsKeepsItsAccess) {
  const std::string mac = "aa:bb:cc:00:00:21";
  const std::string ip = "10.0.10.21";
  customer("phone", mac, ip, {.code = "V0", .mac = mac, .expires_at = NOW, .client_ip = ip});
  const auto connect = [&](const std::string& code) {
    sql("UPDATE vouchers SET status='active', mac=?, client_ip=?, last_seen_at=? WHERE code=?", {mac, ip, NOW, code});
    fw_rules::add_authorized_mac(mac, 30);
    client_shaping::_apply_shaping(mac, ip);
  };
  for (int round = 1; round <= 6; ++round) {
    const std::string fresh = "V" + std::to_string(round);
    SCOPED_TRACE(fresh);
    add_voucher({.code = fresh, .mac = "", .status = "pending", .last_seen_at = std::nullopt});
    switch (round % 3) {
      case 0:
        connect(fresh);
        break;
      case 1:
        _between_read_and_write = [&] { connect(fresh); };
        break;
      case 2:
        _after_commit = [&] { connect(fresh); };
        break;
    }
    tick(true);
    _between_read_and_write = nullptr;
    _after_commit = nullptr;
    EXPECT_EQ(row_of("V" + std::to_string(round - 1)).status, "expired");
    EXPECT_THAT(authorized_macs(), Contains(Key(mac)));

    // The next pass.
    tick(true);
    EXPECT_EQ(row_of(fresh).status, "active");
    EXPECT_THAT(authorized_macs(), Contains(Key(mac)));
    EXPECT_THAT(tc_classes("eth1"), Contains(Key(shaper::_client_class_id(ip))));
    // Its validity ends at the next round's pass.
    sql("UPDATE vouchers SET expires_at=? WHERE code=?", {NOW, fresh});
  }
}

// What a failed removal or a killed process left in the set (an entry no
// active voucher or grant holds) is taken out by the next pass; an entry
// an active row holds stays.
TEST_F(VoucherTick, AnEntryNoActiveRowHoldsIsTakenOut) {
  customer("paying", "aa:bb:cc:00:00:21", "10.0.10.21",
           {.code = "PAYING", .mac = "aa:bb:cc:00:00:21", .client_ip = "10.0.10.21"});
  customer("paused", "aa:bb:cc:00:00:22", "10.0.10.22",
           {.code = "PAUSED", .mac = "aa:bb:cc:00:00:22", .status = "paused", .client_ip = "10.0.10.22"});
  fw_rules::add_authorized_mac("aa:bb:cc:00:00:33", 30);
  tick(false);
  EXPECT_EQ(authorized_macs(), (std::map<std::string, std::int64_t>{{"aa:bb:cc:00:00:21", 20}}));
  EXPECT_EQ(row_of("PAUSED").status, "paused");
}

// A phone still there whose entry lapsed while no pass ran (the service
// was down, or its passes failed) gets its entry and its shaping back
// first; only then does the pass end another phone's voucher and tear its
// access down.
TEST_F(VoucherTick, APhoneWhoseEntryLapsedIsLetBackInBeforeAnyTeardown) {
  customer("back", "aa:bb:cc:00:00:21", "10.0.10.21",
           {.code = "BACK", .mac = "aa:bb:cc:00:00:21", .client_ip = "10.0.10.21"});
  customer("ended", "aa:bb:cc:00:00:22", "10.0.10.22",
           {.code = "ENDED", .mac = "aa:bb:cc:00:00:22", .expires_at = NOW - 5, .client_ip = "10.0.10.22"});
  sql("UPDATE vouchers SET minute_began_ms = ?, present_at_ms = ?, lease_ends_ms = ? WHERE code = 'BACK'",
      {(NOW - 50) * 1000, (NOW - 40) * 1000, (NOW - 20) * 1000});
  fw_rules::remove_authorized_mac("aa:bb:cc:00:00:21");
  client_shaping::_remove_shaping("10.0.10.21");

  LogCapture log(logging::Level::Debug);
  tick(true, 60);
  const auto at = [&](const std::string& fragment) {
    const auto lines = log.lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(fragment) != std::string::npos) return static_cast<std::ptrdiff_t>(i);
    return std::ptrdiff_t{-1};
  };
  const auto teardown = at("revoked MAC aa:bb:cc:00:00:22");
  ASSERT_GE(teardown, 0) << log.text();
  EXPECT_TRUE(at("refreshed 1 MACs for 20 seconds") >= 0 && at("refreshed 1 MACs for 20 seconds") < teardown)
      << log.text();
  EXPECT_TRUE(at("marked traffic from 10.0.10.21") >= 0 && at("marked traffic from 10.0.10.21") < teardown)
      << log.text();
  EXPECT_EQ(authorized_macs(), (std::map<std::string, std::int64_t>{{"aa:bb:cc:00:00:21", 20}}));
  EXPECT_THAT(tc_classes("eth1"), Contains(Key(shaper::_client_class_id("10.0.10.21"))));
  EXPECT_THAT(tc_classes("eth1"), Not(Contains(Key(shaper::_client_class_id("10.0.10.22")))));
  // Its minute moved by the 20 s it was without access (its lease ended
  // 20 s after it was last seen): 30 s served, not billed.
  EXPECT_EQ(voucher_column("BACK", "minutes_used").as_int(), 0);
  EXPECT_EQ(voucher_column("BACK", "minute_began_ms").as_int(), (NOW - 30) * 1000);
}

// A present phone in the set whose mark rule and classes went (a rebuild
// that could not find it) gets them back from the next pass; a shaped one
// costs the pass no tool run.
TEST_F(VoucherTick, APassPutsBackTheShapingOfAPhoneLetThroughWithoutIt) {
  customer("bare", "aa:bb:cc:00:00:21", "10.0.10.21",
           {.code = "BARE", .mac = "aa:bb:cc:00:00:21", .client_ip = "10.0.10.21"});
  customer("shaped", "aa:bb:cc:00:00:22", "10.0.10.22",
           {.code = "SHAPED", .mac = "aa:bb:cc:00:00:22", .client_ip = "10.0.10.22"});
  client_shaping::_remove_shaping("10.0.10.21");
  ASSERT_EQ(client_shaping::is_shaped("10.0.10.21"), false);

  LogCapture log(logging::Level::Info);
  tick(false);

  EXPECT_EQ(client_shaping::is_shaped("10.0.10.21"), true);
  EXPECT_THAT(tc_classes("eth1"), Contains(Key(shaper::_client_class_id("10.0.10.21"))));
  EXPECT_THAT(log.lines(), Contains("INFO shaping of BARE at 10.0.10.21 put back"));
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("10.0.10.22 (via"))));
}

// A phone back after it lost its entry gets it again only once its loss is
// on record: a pass that cannot commit leaves it out; a pass killed after
// its commit, before the renewal that would put it back, leaves on record
// its loss up to that pass, no renewal, so the restarted service's pass
// counts the time without access on from there and bills none of it.
TEST_F(VoucherTick, ALossOfAccessIsOnRecordBeforeTheEntryComesBack) {
  const std::string mac = "aa:bb:cc:00:00:21";
  customer("back", mac, "10.0.10.21", {.code = "BACK", .mac = mac, .client_ip = "10.0.10.21"});
  sql("UPDATE vouchers SET minute_began_ms = ?, present_at_ms = ?, lease_ends_ms = ? WHERE code = 'BACK'",
      {(NOW - 50) * 1000, (NOW - 40) * 1000, (NOW - 20) * 1000});
  fw_rules::remove_authorized_mac(mac);

  sql("CREATE TRIGGER refuse BEFORE UPDATE ON vouchers BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  EXPECT_THROW(tick(false), db::DbError);
  sql("DROP TRIGGER refuse");
  EXPECT_FALSE(authorized_macs().count(mac));

  _after_commit = [] { throw std::runtime_error("killed before its renewal"); };
  EXPECT_THROW(tick(false), std::runtime_error);
  _after_commit = nullptr;
  EXPECT_FALSE(authorized_macs().count(mac));
  // Its lease ran out 20 s ago: 30 s of its minute served, none since.
  EXPECT_EQ(voucher_column("BACK", "minute_began_ms").as_int(), (NOW - 30) * 1000);

  std::int64_t now = NOW + 25;
  clock::set_now_source([&] { return now; });
  tick(false);
  EXPECT_EQ(authorized_macs(), (std::map<std::string, std::int64_t>{{mac, 20}}));
  EXPECT_EQ(voucher_column("BACK", "minute_began_ms").as_int(), (now - 30) * 1000);
  EXPECT_EQ(voucher_column("BACK", "present_at_ms").as_int(), now * 1000);
  EXPECT_EQ(voucher_column("BACK", "minutes_used").as_int(), 0);
}

TEST_F(VoucherTick, UnreadableAuthorizedSetPausesNobody) {
  customer("present", "aa:bb:cc:00:00:21", "10.0.10.21",
           {.code = "PRESENT", .mac = "aa:bb:cc:00:00:21", .client_ip = "10.0.10.21"});
  add_voucher({.code = "STALE", .mac = "", .status = "pending", .expires_at = NOW - 1});
  // Every listing fails; everything else reaches the real nft.
  wrap_tool("/usr/sbin/nft", "case \"$*\" in *list\\ set*) echo 'Error: busy' >&2; exit 1;; esac");
  LogCapture log(logging::Level::Info, SESSION);
  tick(true);
  EXPECT_EQ(row_of("PRESENT"), (Row{"active", 0, NOW - 60}));
  EXPECT_EQ(row_of("STALE").status, "expired");
  EXPECT_THAT(own(log, "WARNING"),
              ElementsAre("WARNING tick: the authorized set could not be read; nobody is billed, paused or expired "
                          "by presence this pass"));
}

// A pass that cannot commit (here a write refused; in the field a database
// locked beyond the busy wait) bills nobody, but the customers active and
// present at its read keep their lease.
TEST_F(VoucherTick, PassThatCannotCommitStillRenewsThePresentLeases) {
  customer("present", "aa:bb:cc:00:00:21", "10.0.10.21",
           {.code = "PRESENT", .mac = "aa:bb:cc:00:00:21", .client_ip = "10.0.10.21"});
  customer("over", "aa:bb:cc:00:00:22", "10.0.10.22",
           {.code = "OVER", .mac = "aa:bb:cc:00:00:22", .expires_at = NOW - 5, .client_ip = "10.0.10.22"});
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON vouchers BEGIN SELECT RAISE(ABORT, 'database is locked'); END");

  EXPECT_THROW(tick(true), db::DbError);
  EXPECT_EQ(row_of("PRESENT"), (Row{"active", 0, NOW - 60}));
  EXPECT_EQ(row_of("OVER").status, "active");
  // Renewed for the window; the voucher whose validity ended is not.
  EXPECT_EQ(authorized_macs(),
            (std::map<std::string, std::int64_t>{{"aa:bb:cc:00:00:21", 20}, {"aa:bb:cc:00:00:22", 30}}));
}

// A pass that could not even read its vouchers still renews the leases of
// the last renewal whose phones are present now; a phone that left is not
// renewed and is paused once its lease lapses, as for any lease.
TEST_F(VoucherTick, PassThatCannotReadItsRowsRenewsThePhonesStillPresent) {
  customer("stays", "aa:bb:cc:00:00:21", "10.0.10.21",
           {.code = "STAYS", .mac = "aa:bb:cc:00:00:21", .client_ip = "10.0.10.21"});
  customer("leaves", "aa:bb:cc:00:00:22", "10.0.10.22",
           {.code = "LEAVES", .mac = "aa:bb:cc:00:00:22", .client_ip = "10.0.10.22"});
  tick(true);
  ASSERT_EQ(row_of("STAYS"), (Row{"active", 1, NOW}));
  leave("leaves");
  ASSERT_TRUE(neighbour_settles("10.0.10.22", "aa:bb:cc:00:00:22", "eth1", false));
  // Leases of another length, to see which ones the failed pass renews.
  fw_rules::refresh_authorized_mac("aa:bb:cc:00:00:21", 30);
  fw_rules::refresh_authorized_mac("aa:bb:cc:00:00:22", 30);

  sql("ALTER TABLE vouchers RENAME TO vouchers_away");
  EXPECT_THROW(tick(false), db::DbError);
  sql("ALTER TABLE vouchers_away RENAME TO vouchers");
  EXPECT_EQ(authorized_macs(),
            (std::map<std::string, std::int64_t>{{"aa:bb:cc:00:00:21", 20}, {"aa:bb:cc:00:00:22", 30}}));

  // The phone that left loses its lease and is paused.
  fw_rules::remove_authorized_mac("aa:bb:cc:00:00:22");
  LogCapture log(logging::Level::Info, SESSION);
  tick(false);
  EXPECT_EQ(row_of("STAYS"), (Row{"active", 1, NOW}));
  EXPECT_EQ(row_of("LEAVES"), (Row{"paused", 1, NOW}));
  EXPECT_THAT(own(log, "INFO"),
              ElementsAre("INFO voucher LEAVES → paused (silent disconnect, 59 min preserved)",
                          "INFO tick: active_incremented=0  active→paused=1  active→expired(validity=0, usage=0)  "
                          "paused→expired=0  pending→expired=0  authorized_now=1"));
}

TEST_F(VoucherTick, DatabaseFailures) {
  add_voucher({.code = "PRESENT", .mac = MAC});
  {
    // A statement that fails ends the pass before the commit.
    sql("CREATE TRIGGER refuse BEFORE UPDATE ON vouchers BEGIN SELECT RAISE(ABORT, 'read-only'); END");
    add_voucher({.code = "STALE", .mac = "", .status = "pending", .expires_at = NOW - 1});
    EXPECT_THROW(tick(true), db::DbError);
    EXPECT_EQ(row_of("STALE").status, "pending");
  }
  break_database();
  LogCapture log;
  tick(true);
  ASSERT_THAT(at_level(log, "ERROR"), ElementsAre(StartsWith("ERROR db open failed: ")));
}

}  // namespace voucher_pass_test
}  // namespace quillet::quillet_session
