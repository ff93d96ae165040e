// Adding coins to an active voucher: start, done, cancel and the watchdog's
// pruning, against the real database, the real authorized set and a coin
// service on the real socket.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <future>
#include <thread>

#include "client_grants/client_grants.h"
#include "fake_coin_daemon.h"
#include "portal/coin_sessions.h"
#include "portal/coin_token.h"
#include "portal/extension.h"
#include "portal/stored_sessions.h"
#include "portal/session_view.h"
#include "portal/watchdog.h"
#include "box_fixture.h"
#include "remote_units/remote_units.h"
#include "running_program.h"
#include "write_lock.h"

namespace quillet::quillet_portal {
namespace {

using namespace box_fixture;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using Handler = void (*)(const web::Request&, web::Response&);

// The customer's phone. PHONE_KEY is the key under which the no-coin counter files this device:
// "mac:" and its hardware address, the same text the lockout's log line shows, so the count
// follows the device and not its IP address.
const std::string PHONE_IP = "10.0.10.25";
const std::string PHONE_MAC = "aa:bb:cc:dd:ee:01";
const std::string PHONE_KEY = "mac:" + PHONE_MAC;
// A second client. The fixture plants no neighbour entry for this address, so a start from it that
// gets past the slot check still fails for want of a MAC.
const std::string OTHER_IP = "10.0.10.77";
// The voucher fresh() adds for the phone. Tests that leave its numbers alone rely on 60 minutes in
// total and 5 coins already paid.
const std::string CODE = "EXTEND23";

// An answer taken apart. The body is an ordered_json, so comparing dump() strings checks the order
// of the fields as well as their values.
struct Reply {
  int status;
  Json body;
};

// The token each client's page was given at its last start.
std::map<std::string, std::string>& page_tokens() {
  // One map for the whole test process, made at its first use. It outlives a single test, which is
  // why forget_sessions() empties it.
  static std::map<std::string, std::string> tokens;
  return tokens;
}

// A request as the client's page makes it, with the token it keeps from
// each start's answer.
Reply call(Handler handler, const std::string& ip = PHONE_IP) {
  web::Request request;
  request.remote_addr = ip;
  // A client that was never given a token sends no token header at all, which is how a first start
  // looks.
  if (const auto token = page_tokens().find(ip); token != page_tokens().end())
    request.set_header(COIN_TOKEN_HEADER, token->second);
  web::Response response;
  handler(request, response);
  // Parsing throws on a body that is not JSON, so a handler called through here has to answer JSON
  // even when it refuses.
  Json body = Json::parse(response.body);
  // Only an answer that carries a token replaces the kept one. A refused start or a done leaves it
  // as it was, so the page can still prove its session on the next call.
  if (body.contains("token")) page_tokens()[ip] = body["token"];
  return {response.status, std::move(body)};
}

// An extension of the phone's page opened straight in the table.
void open_own_extension(std::int64_t baseline, const std::string& code = CODE) {
  // The session stores the hash of "page" while the page keeps the plain word, so the next call()
  // from the phone is recognised as the session's owner without a start having run.
  coin_sessions().open_extension(PHONE_IP, code, baseline, 0, PHONE_MAC, coin_token_hash("page"));
  page_tokens()[PHONE_IP] = "page";
}

// One step of the rate ladder: what a number of coins buys in minutes of use and in minutes of
// validity.
struct RateRow {
  int coins, minutes, validity;
};

// Replaces the whole ladder, not single steps. An empty list leaves a box without any rates, which
// the refusal test for done uses.
void set_rates(const std::vector<RateRow>& rates) {
  sql("DELETE FROM rates");
  for (const auto& r : rates)
    sql("INSERT INTO rates (coins, minutes, validity_minutes, name, created_at, updated_at) VALUES (?, ?, ?, 'r', 0, "
        "0)",
        {r.coins, r.minutes, r.validity});
}

// The phone's no-coin counter; no value when it has no row.
std::optional<std::int64_t> no_coin_count() {
  // Read straight from the database. A missing row and a count of zero stay distinct, because a
  // session with coins in it is expected to remove the row, not to reset it.
  auto conn = db::open_db(true);
  const auto row = conn->execute("SELECT fail_count FROM abuse_throttle WHERE key = ?", {PHONE_KEY}).fetchone();
  return row ? row->get_int("fail_count") : std::nullopt;
}

// A plain insert, so it is called once per case on a database that fresh() has just built. From
// the usual 3, an empty session leads to 4 and a session with coins to no row.
void set_no_coin_count(std::int64_t count) {
  sql("INSERT INTO abuse_throttle (key, fail_count, last_attempt_at) VALUES (?, ?, ?)", {PHONE_KEY, count, NOW});
}

// The columns done writes, and those it must leave alone.
std::vector<db::Value> voucher_state() {
  // The order of the columns matters: the test of done's arithmetic compares this vector by
  // position with a list of expected values. Other tests only compare two snapshots taken before
  // and after a call.
  std::vector<db::Value> out;
  for (const char* column : {"minutes_total", "minutes_used", "validity_minutes", "expires_at", "last_seen_at",
                             "paid_pesos", "paid_coins", "status", "first_used_at"})
    out.push_back(voucher_column(CODE, column));
  return out;
}

// The client's open extension as the box holds it, read without touching it.
std::optional<ExtendSession> extension_of(const std::string& ip = PHONE_IP) {
  // Listing the stale sessions with the highest possible cutoff yields them whatever their last
  // poll, and listing neither ends a session nor counts as a poll. That makes it fit for checking
  // last_poll_at itself.
  for (auto& [holder, session] : coin_sessions().stale_extensions(std::numeric_limits<std::int64_t>::max()))
    if (holder == ip) return session;
  return std::nullopt;
}

bool has_extension(const std::string& ip = PHONE_IP) { return extension_of(ip).has_value(); }

// The captured lines that begin with the prefix, in log order. rfind from position 0 can match
// only at the start, so a prefix found later in a line does not count.
std::vector<std::string> lines_from(const testkit::LogCapture& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// The state shared by most tests here: a sandboxed network with the phone on it, a rebuilt box, a
// clock the test moves by hand and a fake coin service it can stop and start again.
class ExtensionTest : public StateDbTest {
 protected:
  // The port, the link and the neighbour entry live in the sandbox's network, not in the box's
  // database, so they are set up once here and fresh() does not repeat them.
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    port("eth1", "10.0.10.1/24");
    testkit::link_up("eth1");
    // Start learns the device's MAC from the neighbour table. Without this entry it would answer
    // that the MAC could not be determined.
    testkit::plant_neighbour(PHONE_IP, PHONE_MAC, "eth1");
    fresh();
  }
  // GoogleTest runs this even when SetUp skipped the test, so it must work without a box having
  // been built. The session store is shared by the process, and what one test left in it would
  // hold the slot in the next.
  void TearDown() override {
    forget_sessions();
    StateDbTest::TearDown();
  }

  // A new box state for the next case of a table: database, rule set,
  // coin service, sessions and clock.
  void fresh() {
    // The order counts: sessions are also kept as rows in the database, so they are dropped while
    // the old file still exists, and the coin service stops before the files go.
    forget_sessions();
    coin.reset();
    // SQLite keeps recent writes in the "-wal" file and its index in "-shm". Removing only the
    // main file could leave old pages lying beside a new database.
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove_all(db::STATE_DB_PATH + std::string(suffix));
    // Runs the base fixture's setup a second time, since the files it prepared before the test
    // have just been removed.
    StateDbTest::SetUp();
    now = NOW;
    // The clock reads this fixture's member through the captured pointer, so assigning to now
    // moves the time for the handlers and the watchdog at once, with no waiting.
    clock::set_now_source([this] { return now; });
    client_grants::init();
    remote_units::init();
    load_rule_file();
    // A reload keeps the leases it finds; a fresh case starts without any.
    nft({"flush", "set", "inet", "quillet", "authorized_macs"});
    add_voucher({.code = CODE, .mac = PHONE_MAC});
    // Built last, so a case begins with a running service whose list of received commands is
    // empty.
    coin.emplace();
  }

  // No session's last poll can reach the highest cutoff, so both prunes drop whatever is open. The
  // tokens go too, or a later case would send one from a session that no longer exists.
  static void forget_sessions() {
    page_tokens().clear();
    coin_sessions().prune_extensions(std::numeric_limits<std::int64_t>::max());
    coin_sessions().prune_purchases(std::numeric_limits<std::int64_t>::max());
  }

  // A started extension with coins inserted after its baseline.
  void started_with_coins(int coins) {
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_EQ(call(extend_start).status, 200);
    // Inserted after the start has noted its baseline, so these coins belong to the session. Coins
    // inserted before a start do not.
    testkit::FakeCoinDaemon::insert_coins(coins);
    // Forgets the "slot on" the start sent, so a test sees only the commands of the step it is
    // about.
    coin->clear();
  }

  // The box's time in Unix seconds. It stands still until a test assigns to it.
  std::int64_t now = NOW;
  // Optional so that a test can take the service away with reset(), which leaves no socket to
  // connect to, and bring it back with emplace(). Check it before use where a case may have
  // emptied it.
  std::optional<testkit::FakeCoinDaemon> coin;
};

// ---- start ----

using ExtensionStart = ExtensionTest;

// Each refusal must come before anything is switched or stored: no command reaches the coin
// service and the refused client owns no extension afterwards.
TEST_F(ExtensionStart, RefusalsTouchNeitherSlotNorSessions) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string ip;
    int status;
    Json body;
    Strings log_lines;
  };
  // Two numbers are derived. A lockout with 61 s left is announced as 2 min, because the minutes
  // are rounded up while seconds_remaining stays exact. A session opened this very second still
  // has its whole 30 s countdown ahead, so the client that has to wait is told 30.
  const std::vector<Case> cases = {
      {"no address", [] {}, "", 400, {{"ok", false}, {"error", "client IP unknown"}}, {}},
      {"locked out",
       [] {
         sql("INSERT INTO abuse_throttle (key, fail_count, last_attempt_at, locked_until_unix) VALUES (?, 10, ?, ?)",
             {PHONE_KEY, NOW, NOW + 61});
       },
       PHONE_IP,
       429,
       {{"ok", false},
        {"error", "abuse_locked"},
        {"message", "Too many tries without inserting a coin. Try again in 2 min."},
        {"seconds_remaining", 61}},
       {"INFO abuse lockout hit by 10.0.10.25 (key=mac:aa:bb:cc:dd:ee:01, 61s remaining)"}},
      {"another client's purchase holds the slot",
       [] { coin_sessions().open_purchase(OTHER_IP, 0); },
       PHONE_IP,
       409,
       {{"ok", false}, {"error", "slot_busy"}, {"message", "Coinslot in use"}, {"wait_seconds", 30}},
       {"INFO extend/start by 10.0.10.25 blocked: slot held by 10.0.10.77"}},
      {"another client's extension holds the slot",
       [] { coin_sessions().open_extension(OTHER_IP, "OTHER234", 0); },
       PHONE_IP,
       409,
       {{"ok", false}, {"error", "slot_busy"}, {"message", "Coinslot in use"}, {"wait_seconds", 30}},
       {"INFO extend/start by 10.0.10.25 blocked: slot held by 10.0.10.77"}},
      {"device not in the neighbour table",
       [] {},
       "10.0.10.26",
       400,
       {{"ok", false}, {"error", "could not determine your device's MAC"}},
       {}},
      {"no active voucher",
       [] { sql("UPDATE vouchers SET status = 'paused'"); },
       PHONE_IP,
       404,
       {{"ok", false}, {"error", "no active voucher to extend"}},
       {}},
      // Once the rows the last run stored are taken in, the start's own
      // read meets the broken file.
      {"database unreadable",
       [] {
         ASSERT_TRUE(restore_stored_sessions());
         break_database();
       },
       PHONE_IP,
       500,
       {{"ok", false}, {"error", "db error"}},
       // The error line, then the failure's kind on a line of its own.
       {"ERROR extend_start db error: unable to open database file\n"
        "quillet::db::DbError: unable to open database file\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.arrange();
    // Capturing starts after arrange(), so lines written while the case was being prepared cannot
    // satisfy the checks.
    testkit::LogCapture log;
    const Reply reply = call(extend_start, c.ip);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.dump(), c.body.dump());
    EXPECT_EQ(coin->commands(), Strings{});
    EXPECT_FALSE(has_extension(c.ip));
    // A case with an empty list makes no claim about the log. The listed lines need only be
    // present among others.
    for (const auto& line : c.log_lines) EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
  }
}

// A session whose slot could not be powered would take no coins, so a failed "slot on" must leave
// no extension behind, and the failure is logged once.
TEST_F(ExtensionStart, WithoutTheCoinServiceNoSessionOpens) {
  coin.reset();
  testkit::LogCapture log;
  const Reply reply = call(extend_start);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body.dump(), R"({"ok":false,"error":"coin daemon unreachable"})");
  EXPECT_FALSE(has_extension());
  ASSERT_EQ(at_level(log, "ERROR").size(), 1u);
  // Compared as a prefix because the socket's path follows and depends on the sandbox.
  EXPECT_EQ(at_level(log, "ERROR")[0].rfind("ERROR coin link slot_on failed: coin socket not found at ", 0), 0u);
}

// As a purchase's start: one that meets another process's write lock says
// the box is busy before that lock is released, with nothing changed.
TEST_F(ExtensionStart, AStartThatMeetsAnotherProcesssLockAnswersBusyAndChangesNothing) {
  testkit::WriteLockElsewhere writer(std::chrono::seconds(30));
  testkit::LogCapture log;
  const Reply reply = call(extend_start);
  // Asked before release(): the lock lasts up to 30 s, and if it were already gone here, the start
  // would have sat it out instead of answering at once.
  EXPECT_TRUE(writer.held()) << "answered only once the lock was gone";
  writer.release();
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body.dump(),
            R"({"ok":false,"error":"busy","message":"The hotspot is busy just now. Nothing was changed: try again in a moment."})");
  EXPECT_FALSE(has_extension());
  // The busy database is met before the slot is switched on, so no power has to be taken back
  // after this refusal.
  EXPECT_EQ(coin->commands(), Strings{});
  EXPECT_EQ(at_level(log, "WARNING"),
            Strings{"WARNING extend/start by 10.0.10.25 met a busy database (database is locked); nothing changed"});
}

// Four vouchers tell the rules apart. EXTEND23 is active but two hours old, NEWEST56 is newest but
// paused, and STRANGER is new and active but belongs to another MAC. NEWER234 remains: device and
// status are filtered first, then the newest wins.
TEST_F(ExtensionStart, OpensOnTheDevicesNewestActiveVoucherWithTheCurrentCount) {
  sql("UPDATE vouchers SET created_at = ? WHERE code = ?", {NOW - 7200, CODE});
  add_voucher({.code = "NEWER234", .mac = PHONE_MAC});
  add_voucher({.code = "NEWEST56", .mac = PHONE_MAC, .status = "paused"});
  add_voucher({.code = "STRANGER", .mac = "aa:bb:cc:dd:ee:99"});
  sql("UPDATE vouchers SET created_at = ? WHERE code IN ('NEWEST56', 'STRANGER')", {NOW});
  // These four coins fell before the start. They become the baseline of 4, and only coins beyond
  // it will count for this customer.
  testkit::FakeCoinDaemon::insert_coins(4);
  testkit::LogCapture log;

  const Reply reply = call(extend_start);
  EXPECT_EQ(reply.status, 200);
  const std::string token = page_tokens()[PHONE_IP];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(reply.body.dump(), fmt::format(R"({{"ok":true,"voucher_code":"NEWER234","session":1,"token":"{}"}})", token));
  EXPECT_EQ(coin->commands(), Strings{"slot on"});
  // The start and the last poll are both NOW, so a page that never polls is judged by its start
  // time.
  EXPECT_EQ(extension_of(), (ExtendSession{"NEWER234", NOW, NOW, 4, 1, {}, PHONE_MAC, coin_token_hash(token)}));
  // The token only as its hash.
  const auto row = db::open_db(true)->execute("SELECT mac, token_hash FROM coin_sessions").fetchone();
  // The stored row is read besides the session in memory, since it is what a restarted program
  // would take up again. It must name the device and hold no usable token.
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("mac"), PHONE_MAC);
  EXPECT_EQ(row->get_text("token_hash"), coin_token_hash(token));
  EXPECT_EQ(log.lines(), Strings{"INFO extend session START for 10.0.10.25 (voucher=NEWER234, baseline=4 events)"});
}

// An extension belongs to the device that started it: another device that
// takes the customer's address, or a request without the page's token,
// neither sees its coins nor finishes, cancels or continues it.
TEST_F(ExtensionStart, OnlyThePageThatStartedAnExtensionSeesFinishesOrCancelsIt) {
  // A MAC unlike the phone's, planted later under the phone's own IP address to play a device that
  // took that address over.
  const std::string stranger_mac = "aa:bb:cc:dd:ee:66";
  started_with_coins(2);
  const std::string token = page_tokens()[PHONE_IP];
  struct Case {
    std::string name;
    std::string mac;
    std::string token;
  };
  // The cases vary MAC and token apart from each other: a match of only one of the two is not
  // enough to own the session.
  const Case cases[] = {
      {"another device at the customer's address", stranger_mac, ""},
      {"another device with the customer's token", stranger_mac, token},
      {"the customer's device without the token", PHONE_MAC, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::plant_neighbour(PHONE_IP, c.mac, "eth1");
    page_tokens()[PHONE_IP] = c.token;
    // Ten seconds into the 30 s countdown, which is why the refused start below is told to wait
    // 20.
    now = NOW + 10;
    EXPECT_EQ(call(api_session).body["extend"], nullptr);
    EXPECT_EQ(call(extend_done).body.dump(), R"({"ok":false,"error":"no extend session"})");
    // Cancelling nothing is still reported as ok, with a note, while done treats the same
    // situation as an error.
    EXPECT_EQ(call(extend_cancel).body.dump(), R"({"ok":true,"note":"no active extend session"})");
    const Reply start = call(extend_start);
    EXPECT_EQ(start.status, 409);
    EXPECT_EQ(start.body.dump(), R"({"ok":false,"error":"slot_busy","message":"Coinslot in use","wait_seconds":20})");
    EXPECT_EQ(coin->commands(), Strings{});
    EXPECT_EQ(voucher_column(CODE, "minutes_total"), db::Value(60));
    // The stranger's requests came at NOW + 10. Had one of them counted as a poll, a stranger
    // could keep the session alive after its owner had left.
    EXPECT_EQ(extension_of()->last_poll_at, NOW);
  }
  testkit::plant_neighbour(PHONE_IP, PHONE_MAC, "eth1");
  page_tokens()[PHONE_IP] = token;
  EXPECT_EQ(call(api_session).body["extend"]["coins_inserted"], 2);
  const Reply done = call(extend_done);
  EXPECT_EQ(done.status, 200) << done.body.dump();
  // The two coins inserted at the beginning are all still there for the owner: 60 minutes plus 24
  // make 84.
  EXPECT_EQ(voucher_column(CODE, "minutes_total"), db::Value(84));
}

// One payment, one credit: a client holds one coin session at a time, so
// no coin is counted by a purchase and an extension both.
TEST_F(ExtensionStart, OwnPurchaseBlocksAndAnotherStartContinuesTheSession) {
  // The purchase carries the phone's own MAC and token hash, so the start recognises it as the
  // customer's own and says to finish it, where another client's session would give a waiting
  // time.
  coin_sessions().open_purchase(PHONE_IP, 0, 0, PHONE_MAC, coin_token_hash("page"));
  page_tokens()[PHONE_IP] = "page";
  const Reply refused = call(extend_start);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body.dump(),
            R"({"ok":false,"error":"slot_busy","message":"finish or cancel your purchase first"})");
  EXPECT_EQ(coin->commands(), Strings{});
  EXPECT_FALSE(has_extension());
  // Ends the purchase without crediting it, which frees the client for an extension.
  coin_sessions().take_purchase(PHONE_IP, 0);

  ASSERT_EQ(call(extend_start).status, 200);
  testkit::FakeCoinDaemon::insert_coins(2);
  // A second tab goes on with the session: the coins in stay the customer's.
  const Reply again = call(extend_start);
  EXPECT_EQ(again.body.dump(), fmt::format(R"({{"ok":true,"voucher_code":"EXTEND23","session":1,"token":"{}"}})",
                                           page_tokens()[PHONE_IP]));
  // The second start switches the slot on again, although it opens no new session.
  EXPECT_EQ(coin->commands(), (Strings{"slot on", "slot on"}));
  // The baseline must stay at 0. Taken anew it would be 2, and the two coins already in would
  // belong to nobody; kept, the done below counts 2 + 1 = 3.
  EXPECT_EQ(extension_of()->baseline_event_count, 0);

  testkit::FakeCoinDaemon::insert_coins(1);
  const Reply reply = call(extend_done);
  EXPECT_EQ(reply.body["voucher"]["coins_used"], 3);
}

// ---- done ----

using ExtensionDone = ExtensionTest;

// Minutes and validity are added separately. The expiry moves by the bought validity, but if the
// remaining minutes would end later than that, it moves to their end and validity_minutes is
// recomputed from the voucher's creation, rounded up to whole minutes. The effective end is the
// earlier of the expiry and the end of the minutes.
TEST_F(ExtensionDone, AddsTheCoinsTimeAndMovesTheExpiryOnlyWhenTheMinutesWouldOutliveIt) {
  // The box's local time names the new expiry in the log.
  setenv("TZ", "Asia/Manila", 1);
  // setenv alone does not change a zone the C library has already loaded; tzset makes it read TZ
  // again.
  tzset();
  struct Case {
    const char* name;
    std::vector<RateRow> rates;
    std::int64_t minutes_total, minutes_used, expires_at, created_at;
    int coins;
    Json voucher;
    std::string log_line;
  };
  // Second case: 60 + 12 - 10 leaves 62 minutes, ending at NOW + 3720. Validity alone would reach
  // 300 + 24 * 60 = 1740 s, which is earlier, so the expiry becomes NOW + 3720 and the validity
  // 62. Created one second earlier, the span is 3721 s and gives 63. In the first case both ends
  // fall on NOW + 4200, so validity is simply 120 + 60 = 180.
  const std::vector<Case> cases = {
      {"validity outlasts the minutes",
       {{1, 60, 60}},
       60,
       50,
       NOW + 600,
       NOW - 600,
       1,
       {{"code", CODE},
        {"coins_used", 1},
        {"added_minutes", 60},
        {"added_validity_minutes", 60},
        {"new_minutes_total", 120},
        {"new_minutes_remaining", 70},
        {"new_validity_minutes", 180},
        {"new_expires_at", NOW + 4200},
        {"new_effective_ends_at_unix", NOW + 4200},
        {"new_timeout_seconds", 30},
        {"summary", "P1"}},
       "INFO extended voucher EXTEND23: +60 min for 1 coins (P1), totals now 120 min total / valid until "
       "2023-11-15 07:23:20"},
      {"minutes outlive validity: expiry moves, a span of 3720 s is 62 min",
       {{1, 12, 24}},
       60,
       10,
       NOW + 300,
       NOW,
       1,
       {{"code", CODE},
        {"coins_used", 1},
        {"added_minutes", 12},
        {"added_validity_minutes", 24},
        {"new_minutes_total", 72},
        {"new_minutes_remaining", 62},
        {"new_validity_minutes", 62},
        {"new_expires_at", NOW + 3720},
        {"new_effective_ends_at_unix", NOW + 3720},
        {"new_timeout_seconds", 30},
        {"summary", "P1"}},
       "INFO extended voucher EXTEND23: +12 min for 1 coins (P1), totals now 72 min total / valid until "
       "2023-11-15 07:15:20"},
      {"a span of 3721 s rounds up to 63 min",
       {{1, 12, 24}},
       60,
       10,
       NOW + 300,
       NOW - 1,
       1,
       {{"code", CODE},
        {"coins_used", 1},
        {"added_minutes", 12},
        {"added_validity_minutes", 24},
        {"new_minutes_total", 72},
        {"new_minutes_remaining", 62},
        {"new_validity_minutes", 63},
        {"new_expires_at", NOW + 3720},
        {"new_effective_ends_at_unix", NOW + 3720},
        {"new_timeout_seconds", 30},
        {"summary", "P1"}},
       "INFO extended voucher EXTEND23: +12 min for 1 coins (P1), totals now 72 min total / valid until "
       "2023-11-15 07:15:20"},
      {"minutes still used up: no lease, access ends now",
       {{1, 12, 24}},
       60,
       200,
       NOW + 300,
       NOW - 600,
       1,
       {{"code", CODE},
        {"coins_used", 1},
        {"added_minutes", 12},
        {"added_validity_minutes", 24},
        {"new_minutes_total", 72},
        {"new_minutes_remaining", 0},
        {"new_validity_minutes", 144},
        {"new_expires_at", NOW + 1740},
        {"new_effective_ends_at_unix", NOW},
        {"new_timeout_seconds", 0},
        {"summary", "P1"}},
       "INFO extended voucher EXTEND23: +12 min for 1 coins (P1), totals now 72 min total / valid until "
       "2023-11-15 06:42:20"},
      {"a forfeited coin is paid but buys nothing",
       {{2, 30, 60}},
       60,
       0,
       NOW + 3600,
       NOW - 600,
       3,
       {{"code", CODE},
        {"coins_used", 3},
        {"added_minutes", 30},
        {"added_validity_minutes", 60},
        {"new_minutes_total", 90},
        {"new_minutes_remaining", 90},
        {"new_validity_minutes", 180},
        {"new_expires_at", NOW + 7200},
        {"new_effective_ends_at_unix", NOW + 5400},
        {"new_timeout_seconds", 30},
        {"summary", "P2"}},
       "INFO extended voucher EXTEND23: +30 min for 3 coins (P2, 1 forfeited), totals now 90 min total / valid "
       "until 2023-11-15 08:13:20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    set_rates(c.rates);
    // Its running minute began 40 s ago, and goes on across the extension.
    sql("UPDATE vouchers SET minutes_total = ?, minutes_used = ?, expires_at = ?, created_at = ?, last_seen_at = ? "
        "WHERE code = ?",
        {c.minutes_total, c.minutes_used, c.expires_at, c.created_at, NOW - 40, CODE});
    set_no_coin_count(3);
    // The start runs at the same NOW as the done, so the expected times need no allowance for time
    // passing between the two.
    started_with_coins(c.coins);
    testkit::LogCapture log;

    const Reply reply = call(extend_done);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.dump(), Json({{"ok", true}, {"voucher", c.voucher}}).dump());
    const Json& v = c.voucher;
    // In the order of voucher_state(). Both paid columns grow by the coins inserted, not by the
    // coins that bought something: with one of three forfeited they still go from 5 to 8.
    // minutes_used, last_seen_at and first_used_at keep their values, so the running minute is
    // neither charged nor restarted.
    EXPECT_EQ(voucher_state(), (std::vector<db::Value>{v["new_minutes_total"].get<std::int64_t>(), c.minutes_used,
                                                       v["new_validity_minutes"].get<std::int64_t>(),
                                                       v["new_expires_at"].get<std::int64_t>(), NOW - 40, 5 + c.coins,
                                                       5 + c.coins, "active", NOW - 600}));
    // A voucher with no minutes left gets a timeout of 0. It is still credited, but its device
    // must not enter the authorized set.
    const bool leased = v["new_timeout_seconds"] == 30;
    EXPECT_EQ(authorized_macs().count(PHONE_MAC), leased ? 1u : 0u);
    EXPECT_EQ(coin->commands(), Strings{"slot off"});
    EXPECT_FALSE(has_extension());
    // Coins went in, so the device's earlier empty tries are forgiven and its row is gone.
    EXPECT_EQ(no_coin_count(), std::nullopt);
    Strings expected_info = {c.log_line};
    if (leased)
      expected_info.push_back("INFO refreshed nftables presence window for aa:bb:cc:dd:ee:01 after extend: 30s");
    // The whole list is compared: without a lease, no line about a refreshed presence window may
    // appear.
    EXPECT_EQ(at_level(log, "INFO"), expected_info);
  }
}

// The voucher is written first and the firewall follows. Whatever happens to the lease, done
// answers 200, the minutes are credited and the session ends, since a second done would otherwise
// pay out the same coin again.
TEST_F(ExtensionDone, ThePresenceLeaseIsBestEffortOnceTheVoucherIsPaid) {
  struct Case {
    const char* name;
    std::string stored_mac;
    bool nft_fails;
    int timeout;
    std::map<std::string, std::int64_t> authorized;
    std::string warning;
  };
  // A MAC stored in capitals must reach the set in lower case, as PHONE_MAC is written. A voucher
  // without a MAC has no device to let in, so its timeout is 0. With nft failing, the answer still
  // says 30 and the log warns that the firewall may lag.
  const std::vector<Case> cases = {
      {"stored in capitals", "AA:BB:CC:DD:EE:01", false, 30, {{PHONE_MAC, 30}}, ""},
      {"never connected", "", false, 0, {}, ""},
      // Last: the failing nft stays for the rest of the test.
      {"nft fails", PHONE_MAC, true, 30, {}, "WARNING nft refresh failed (DB updated, firewall may lag): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    open_own_extension(0);
    sql("UPDATE vouchers SET mac = ?", {c.stored_mac});
    testkit::FakeCoinDaemon::insert_coins(1);
    // Installed after fresh(), which itself needs a working nft to load the rules and flush the
    // set.
    if (c.nft_fails) fw_test::fake_tool("/usr/sbin/nft", "echo 'Error: no space' >&2; exit 1");
    testkit::LogCapture log;

    const Reply reply = call(extend_done);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["voucher"]["new_timeout_seconds"], c.timeout);
    EXPECT_EQ(voucher_column(CODE, "minutes_total"), db::Value(72));
    EXPECT_FALSE(has_extension());
    if (!c.nft_fails) {
      EXPECT_EQ(authorized_macs(), c.authorized);
    }
    const auto warnings = at_level(log, "WARNING");
    if (c.warning.empty())
      EXPECT_EQ(warnings, Strings{});
    else
      EXPECT_TRUE(warnings.size() == 1 && warnings[0].rfind(c.warning, 0) == 0) << log.text();
  }
}

// These refusals are final: the slot goes off and the session ends, so a repeated done would find
// none. Coins that were counted but not credited are named in a warning.
TEST_F(ExtensionDone, RefusalsAfterTheCountEndTheSessionAndLeaveTheVoucherAlone) {
  struct Case {
    const char* name;
    int coins;
    std::function<void()> arrange;
    int status;
    Json body;
    Strings warnings;
    std::optional<std::int64_t> no_coin_count;
  };
  // The counter follows the coins and not the outcome. Only the session without any coin raises it
  // from 3 to 4; in the other cases coins were inserted, so the row goes although nothing was
  // credited.
  const std::vector<Case> cases = {
      {"no coins", 0, [] {}, 400, {{"ok", false}, {"error", "no coins inserted"}}, {}, 4},
      {"empty rate card",
       2,
       [] { set_rates({}); },
       500,
       {{"ok", false}, {"error", "no rates configured"}},
       {"WARNING extend for EXTEND23: 2 coins not credited (no rates configured)"},
       std::nullopt},
      {"voucher paused since the start",
       2,
       [] { sql("UPDATE vouchers SET status = 'paused'"); },
       409,
       {{"ok", false}, {"error", "voucher is paused, cannot extend"}},
       {"WARNING extend for EXTEND23: 2 coins not credited (voucher is paused, cannot extend)"},
       std::nullopt},
      {"coins buy no rate",
       3,
       [] {
         set_rates({{5, 60, 120}});
       },
       400,
       {{"ok", false}, {"error", "no rate combo possible"}, {"coins", 3}},
       {"WARNING extend for EXTEND23: 3 coins buy no combo on this ladder"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    set_no_coin_count(3);
    started_with_coins(c.coins);
    c.arrange();
    // Taken after arrange(), because one of the cases pauses the voucher itself.
    const auto before = voucher_state();
    testkit::LogCapture log;

    const Reply reply = call(extend_done);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.dump(), c.body.dump());
    EXPECT_EQ(voucher_state(), before);
    EXPECT_EQ(at_level(log, "WARNING"), c.warnings);
    EXPECT_EQ(no_coin_count(), c.no_coin_count);
    EXPECT_EQ(coin->commands(), Strings{"slot off"});
    EXPECT_FALSE(has_extension());
  }
}

// Kept apart from the other refusals because no voucher row is left whose state could be compared
// before and after.
TEST_F(ExtensionDone, AVoucherGoneSinceTheStartIsNotFound) {
  started_with_coins(2);
  sql("DELETE FROM vouchers");
  testkit::LogCapture log;
  const Reply reply = call(extend_done);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body.dump(), R"({"ok":false,"error":"voucher no longer exists"})");
  EXPECT_EQ(at_level(log, "WARNING"),
            Strings{"WARNING extend for EXTEND23: 2 coins not credited (voucher no longer exists)"});
  EXPECT_FALSE(has_extension());
}

// Without a session of its own there is nothing to wait for: done and
// cancel answer at once and leave the slot as it is, whoever holds it.
TEST(ExtensionSlot, WithoutASessionDoneAndCancelAnswerAtOnceWithoutTouchingTheSlot) {
  // A plain test without the fixture, so it checks for the sandbox and prepares the database
  // itself.
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  state_db::init_db();
  struct Case {
    const char* name;
    Handler handler;
    std::string ip;
    std::function<void()> holder;
    bool other_holds;
    Strings commands;
    int status;
    Json body;
  };
  const Json no_done = {{"ok", false}, {"error", "no extend session"}};
  const Json no_cancel = {{"ok", true}, {"note", "no active extend session"}};
  // The ways the slot can be held before the call. other_extends and other_buys must survive it
  // untouched; own_purchase shows that a purchase is not taken for an extension, even with the
  // right token.
  const auto nobody = [] {};
  const auto other_extends = [] { coin_sessions().open_extension(OTHER_IP, "OTHER234", 0); };
  const auto other_buys = [] { coin_sessions().open_purchase(OTHER_IP, 0); };
  const auto own_purchase = [] {
    coin_sessions().open_purchase(PHONE_IP, 0, 0, PHONE_MAC, coin_token_hash("page"));
    page_tokens()[PHONE_IP] = "page";
  };
  const std::vector<Case> cases = {
      {"done, slot free", extend_done, PHONE_IP, nobody, false, {}, 400, no_done},
      {"done without address, slot free", extend_done, "", nobody, false, {}, 400, no_done},
      {"done, other extends", extend_done, PHONE_IP, other_extends, true, {}, 400, no_done},
      {"done, other buys", extend_done, PHONE_IP, other_buys, true, {}, 400, no_done},
      {"done, own purchase", extend_done, PHONE_IP, own_purchase, false, {}, 400, no_done},
      {"cancel, slot free", extend_cancel, PHONE_IP, nobody, false, {}, 200, no_cancel},
      {"cancel without address, slot free", extend_cancel, "", nobody, false, {}, 200, no_cancel},
      {"cancel, other extends", extend_cancel, PHONE_IP, other_extends, true, {}, 200, no_cancel},
      {"cancel, other buys", extend_cancel, PHONE_IP, other_buys, true, {}, 200, no_cancel},
      {"cancel, own purchase", extend_cancel, PHONE_IP, own_purchase, false, {}, 200, no_cancel},
  };
  // One service serves all the cases, so its command list is cleared before each call.
  testkit::FakeCoinDaemon coin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.holder();
    coin.clear();
    const Reply reply = call(c.handler, c.ip);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.dump(), c.body.dump());
    EXPECT_EQ(coin.commands(), c.commands);
    // The holder keeps its session.
    EXPECT_EQ(coin_sessions()._slot_holder_other_than(PHONE_IP).value_or(""), c.other_holds ? OTHER_IP : "");
    // Ends whichever session the case opened, so that the next one begins with a free slot.
    coin_sessions().take_extension(OTHER_IP, 0);
    coin_sessions().take_purchase(OTHER_IP, 0);
    coin_sessions().take_purchase(PHONE_IP, 0);
  }
}

// A write that fails leaves the session in place: the next done credits the
// same coins, once.
TEST_F(ExtensionDone, AFailedWriteKeepsTheSessionForTheNextTry) {
  struct Case {
    const char* name;
    const char* fault;
    const char* repair;
    std::string error;
  };
  // The two faults hit different steps: the trigger lets the coins be counted and then aborts the
  // voucher's update, while the renamed table already breaks the count.
  const std::vector<Case> cases = {
      {"voucher write refused",
       "CREATE TRIGGER refuse BEFORE UPDATE ON vouchers BEGIN SELECT RAISE(ABORT, 'write refused'); END",
       "DROP TRIGGER refuse", "write refused"},
      {"coins cannot be counted", "ALTER TABLE coin_events RENAME TO coin_events_away",
       "ALTER TABLE coin_events_away RENAME TO coin_events", "no such table: coin_events"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    started_with_coins(2);
    // Broken only after the start and the coins, since the start too reads the coin count, for its
    // baseline.
    sql(c.fault);
    const auto before = voucher_state();
    {
      testkit::LogCapture log;
      const Reply failed = call(extend_done);
      EXPECT_EQ(failed.status, 500);
      EXPECT_EQ(failed.body.dump(), R"({"ok":false,"error":"internal error"})");
      EXPECT_EQ(at_level(log, "ERROR"), (Strings{"ERROR extend_done failed: " + c.error}));
      // The error line is followed by a line naming the exception's type, so the text is searched
      // in the joined log and not line by line.
      EXPECT_TRUE(log.contains("ERROR extend_done failed: " + c.error + "\nquillet::db::DbError: " + c.error + "\n"))
          << log.text();
    }
    EXPECT_EQ(voucher_state(), before);
    EXPECT_TRUE(has_extension());
    // The slot was switched off before the failing step. The session stays open all the same,
    // waiting for its credit.
    EXPECT_EQ(coin->commands(), Strings{"slot off"});

    sql(c.repair);
    const Reply credited = call(extend_done);
    EXPECT_EQ(credited.status, 200);
    EXPECT_EQ(credited.body["voucher"]["coins_used"], 2);
    // 5 coins paid before plus these 2. The third done finds no session and the 7 stays, so the
    // retry paid out once.
    EXPECT_EQ(voucher_column(CODE, "paid_coins"), db::Value(7));
    EXPECT_EQ(call(extend_done).body.dump(), R"({"ok":false,"error":"no extend session"})");
    EXPECT_EQ(voucher_column(CODE, "paid_coins"), db::Value(7));
  }
}

// A Done that outlived the page's wait was credited: the page asks again,
// naming its session, and is told so, with what was added; the coins are
// credited once. A Done naming another session, or none, finds nothing.
TEST_F(ExtensionDone, ARetriedDoneOfACreditedSessionSaysItWasCredited) {
  fresh();
  const Reply started = call(extend_start);
  ASSERT_EQ(started.status, 200);
  const std::int64_t id = started.body["session"];
  testkit::FakeCoinDaemon::insert_coins(2);
  // Unlike call(), this sends the token in the JSON body next to the session's number, and no
  // token header.
  const auto done = [](const std::string& body) {
    web::Request request;
    request.remote_addr = PHONE_IP;
    request.body = body;
    web::Response response;
    extend_done(request, response);
    return Reply{response.status, Json::parse(response.body)};
  };
  const std::string token = started.body["token"];
  const std::string named = Json{{"session", id}, {"token", token}}.dump();
  const Reply credited = done(named);
  ASSERT_EQ(credited.status, 200) << credited.body.dump();
  EXPECT_EQ(voucher_column(CODE, "paid_coins"), db::Value(7));

  const Reply again = done(named);
  EXPECT_EQ(again.status, 200);
  Json expected = credited.body;
  // The repeated answer is the first one with this field added at its end, so the page can show
  // the same totals as if the first answer had arrived.
  expected["already_credited"] = true;
  EXPECT_EQ(again.body.dump(), expected.dump());
  EXPECT_EQ(voucher_column(CODE, "paid_coins"), db::Value(7));

  const std::string none = R"({"ok":false,"error":"no extend session"})";
  // Only the page that started it, holding its token, hears of it.
  const std::string other_token = (token[0] == '0' ? "1" : "0") + token.substr(1);
  // In turn: no token, a wrong token, the number of another session, an empty body, an empty
  // object, a number sent as text, and no JSON at all. Malformed bodies get the same 400 as an
  // unknown session and not an internal error.
  for (const std::string& body : {Json{{"session", id}}.dump(), Json{{"session", id}, {"token", other_token}}.dump(),
                                 Json{{"session", id + 1}, {"token", token}}.dump(), std::string(), std::string("{}"),
                                 std::string(R"({"session":"1"})"), std::string("not json")}) {
    SCOPED_TRACE(body);
    const Reply other = done(body);
    EXPECT_EQ(other.status, 400);
    EXPECT_EQ(other.body.dump(), none);
  }
  // Another device naming it finds nothing of its own.
  web::Request request;
  // The right number and the right token from another address: the two alone do not identify the
  // customer.
  request.remote_addr = OTHER_IP;
  request.body = named;
  web::Response response;
  extend_done(request, response);
  EXPECT_EQ(response.status, 400);
}

// Without the coin service's word that the coins paid before the switch-off
// are recorded, nothing is counted: the session waits for the page's next try.
TEST_F(ExtensionDone, CountsOnlyOnceTheSwitchOffSaysTheCoinsAreRecorded) {
  started_with_coins(2);
  // With the socket gone the switch-off cannot be confirmed, so done answers 503 before it counts
  // anything.
  coin.reset();
  const auto before = voucher_state();
  {
    testkit::LogCapture log;
    const Reply late = call(extend_done);
    EXPECT_EQ(late.status, 503);
    EXPECT_EQ(late.body.dump(), R"({"ok":false,"error":"coins are still being recorded, try again"})");
    EXPECT_TRUE(log.contains("WARNING coin link slot_off failed on extend done: coin socket not found")) << log.text();
  }
  EXPECT_EQ(voucher_state(), before);
  EXPECT_TRUE(has_extension());
  coin.emplace();
  // A coin that is recorded after the first try. The session kept its baseline, so the second try
  // counts 2 + 1 = 3 and loses none.
  testkit::FakeCoinDaemon::insert_coins(1);
  const Reply credited = call(extend_done);
  EXPECT_EQ(credited.status, 200);
  EXPECT_EQ(credited.body["voucher"]["coins_used"], 3);
  EXPECT_FALSE(has_extension());
}

TEST_F(ExtensionDone, TotalsThatDoNotFitCreditNothingAndKeepTheSession) {
  const std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  // Each value fits by itself and overflows only when the two coins are added: MAX - 1 plus 2
  // coins, and MAX - 1 plus 24 minutes. A validity of MAX / 60 still fits in minutes but not once
  // it is turned into seconds and added to the expiry.
  const std::string overflows[] = {
      "UPDATE vouchers SET paid_coins = " + std::to_string(MAX - 1),
      "UPDATE vouchers SET minutes_total = " + std::to_string(MAX - 1),
      "UPDATE rates SET validity_minutes = " + std::to_string(MAX / 60) + " WHERE coins = 1",
  };
  for (const auto& overflow : overflows) {
    SCOPED_TRACE(overflow);
    fresh();
    started_with_coins(2);
    sql(overflow);
    const auto before = voucher_state();
    testkit::LogCapture log;
    const Reply failed = call(extend_done);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body.dump(), R"({"ok":false,"error":"internal error"})");
    EXPECT_EQ(at_level(log, "ERROR"), (Strings{"ERROR extend_done failed: integer overflow"}));
    // The overflow is noticed before anything is written, so no column may hold a half-finished or
    // wrapped total.
    EXPECT_EQ(voucher_state(), before);
    EXPECT_TRUE(has_extension());
  }
}

TEST_F(ExtensionDone, ABusyDatabaseDelaysTheCreditButLosesNoCoin) {
  started_with_coins(2);
  // Another service holds the write lock: the no-coin counter's write waits
  // out its 5 s first, then the voucher write's first attempt waits 5 s
  // more and fails. The lock goes once that failure is told, however slow
  // the machine.
  testkit::WriteLockElsewhere locker;
  testkit::LogCapture log;
  // The call below blocks this thread, so the lock has to be released from another. It waits for
  // the log line instead of a fixed time, which proves that the first attempt really failed. After
  // 60 s it releases in any case, so a missing line fails the test and does not hang it.
  std::jthread releaser([&] {
    testkit::wait_until([&] { return log.contains("paid write met a busy database"); }, std::chrono::seconds(60));
    locker.release();
  });
  const Reply reply = call(extend_done);
  // Joined before the checks, as the thread uses both log and locker.
  releaser.join();

  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["voucher"]["new_minutes_total"], 84);
  EXPECT_EQ(voucher_column(CODE, "minutes_total"), db::Value(84));
  EXPECT_EQ(voucher_column(CODE, "paid_coins"), db::Value(7));
  EXPECT_TRUE(log.contains("WARNING paid write met a busy database (database is locked); retrying")) << log.text();
  EXPECT_FALSE(has_extension());
}

// The voucher is read as active and then changes before the write. The write has to judge the
// status it finds at that moment; one relying on the earlier read would add time to a revoked
// voucher.
TEST_F(ExtensionDone, AVoucherChangedWhileCreditingIsNotRevived) {
  struct Case {
    const char* name;
    std::string change;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"revoked", "UPDATE vouchers SET status = 'revoked'", 409, "voucher is revoked, cannot extend"},
      {"deleted", "DELETE FROM vouchers", 404, "voucher no longer exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    started_with_coins(2);
    // Another service's change commits after done read the voucher as
    // active (the counter's write waits 5 s before that read) and before
    // its write: once the write's first attempt has met the lock.
    testkit::WriteLockElsewhere locker(std::chrono::hours(1), c.change);
    testkit::LogCapture log;
    std::jthread releaser([&] {
      testkit::wait_until([&] { return log.contains("paid write met a busy database"); }, std::chrono::seconds(60));
      locker.release();
    });
    const Reply reply = call(extend_done);
    releaser.join();

    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.dump(), Json({{"ok", false}, {"error", c.error}}).dump());
    EXPECT_EQ(lines_from(log, "WARNING extend for"),
              Strings{"WARNING extend for EXTEND23: 2 coins not credited (changed while crediting: " + c.error + ")"});
    // Only the revoked voucher still has a row to look at. Its 60 minutes and 5 paid coins show
    // that nothing was added.
    if (c.status == 409) {
      EXPECT_EQ(voucher_column(CODE, "status"), db::Value("revoked"));
      EXPECT_EQ(voucher_column(CODE, "minutes_total"), db::Value(60));
      EXPECT_EQ(voucher_column(CODE, "paid_coins"), db::Value(5));
    }
    // The refusal is final even though it came at the write: the session ends and the uncredited
    // coins are left to the warning.
    EXPECT_FALSE(has_extension());
  }
}

// ---- cancel ----

using ExtensionCancel = ExtensionTest;

// Cancel credits nothing whatever was inserted. It still counts the coins, to log how many are
// forfeited and to decide whether this was another empty try.
TEST_F(ExtensionCancel, ForfeitsTheCoinsAndCountsOnlyAnEmptySession) {
  struct Case {
    const char* name;
    int coins;
    std::function<void()> arrange;
    std::string info;
    std::optional<std::int64_t> no_coin_count;
  };
  // When the count cannot be read, cancel goes on with 0 coins: the session ends and the counter
  // rises from 3 to 4 although three coins were inserted. Done keeps its session in the same
  // situation.
  const std::vector<Case> cases = {
      {"coins inserted", 3, [] {}, "INFO extend session CANCELED for 10.0.10.25 (3 coins forfeited)", std::nullopt},
      {"no coin", 0, [] {}, "INFO extend session CANCELED for 10.0.10.25 (0 coins forfeited)", 4},
      {"count unreadable", 3, [] { sql("ALTER TABLE coin_events RENAME TO coin_events_away"); },
       "INFO extend session CANCELED for 10.0.10.25 (0 coins forfeited)", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    set_no_coin_count(3);
    started_with_coins(c.coins);
    c.arrange();
    const auto before = voucher_state();
    testkit::LogCapture log;

    const Reply reply = call(extend_cancel);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.dump(), R"({"ok":true})");
    EXPECT_EQ(lines_from(log, "INFO extend"), Strings{c.info});
    EXPECT_EQ(no_coin_count(), c.no_coin_count);
    EXPECT_EQ(voucher_state(), before);
    EXPECT_EQ(coin->commands(), Strings{"slot off"});
    EXPECT_FALSE(has_extension());
  }
}

// A coin still on its way to coin_events is counted by nobody: cancel
// keeps the session until the coin service says the coins are recorded.
TEST_F(ExtensionCancel, ActsOnlyOnceTheSwitchOffSaysTheCoinsAreRecorded) {
  // Set to 3 so that both outcomes can be seen: the refused cancel must leave the 3, and the later
  // one removes the row.
  set_no_coin_count(3);
  started_with_coins(0);
  coin.reset();
  const auto before = voucher_state();
  {
    testkit::LogCapture log;
    const Reply late = call(extend_cancel);
    EXPECT_EQ(late.status, 503);
    EXPECT_EQ(late.body.dump(), R"({"ok":false,"error":"coins are still being recorded, try again"})");
    EXPECT_TRUE(log.contains("WARNING coin link slot_off failed on extend cancel: coin socket not found"))
        << log.text();
    // No line may say that the session was cancelled, because it still exists.
    EXPECT_EQ(lines_from(log, "INFO extend"), Strings{});
  }
  EXPECT_EQ(no_coin_count(), 3);
  EXPECT_TRUE(has_extension());
  coin.emplace();
  // These coins are recorded between the two tries. Had the first cancel acted, it would have
  // counted an empty session against the customer and left these two coins without an owner.
  testkit::FakeCoinDaemon::insert_coins(2);
  testkit::LogCapture log;
  EXPECT_EQ(call(extend_cancel).body.dump(), R"({"ok":true})");
  EXPECT_EQ(lines_from(log, "INFO extend"), Strings{"INFO extend session CANCELED for 10.0.10.25 (2 coins forfeited)"});
  EXPECT_EQ(no_coin_count(), std::nullopt);
  EXPECT_EQ(voucher_state(), before);
  EXPECT_FALSE(has_extension());
}

// ---- the watchdog's share ----

using ExtensionWatchdog = ExtensionTest;

// An extension keeps the same countdown as a purchase, polled or not, and
// its end credits the coins as the customer's own finish would.
TEST_F(ExtensionWatchdog, TheCoinCountdownEndsAPolledExtension) {
  struct Case {
    const char* name;
    int coins;
    // The last second at which the session must still be open. It is 30 s after the start or after
    // the latest coin: NOW + 30 without coins, NOW + 20 + 30 with them.
    std::int64_t last_second;
    std::int64_t minutes_total;
    std::optional<std::int64_t> no_coin_count;
  };
  const std::vector<Case> cases = {
      {"no coin", 0, NOW + 30, 60, 4},
      {"coins at 20 s", 2, NOW + 50, 84, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    set_no_coin_count(3);
    ASSERT_EQ(call(extend_start).status, 200);
    const std::int64_t id = extension_of()->id;
    // Steps of 5 s stay well below the 15 s without a poll that would end the session, so only the
    // countdown can do it here.
    for (std::int64_t t = NOW + 5; t <= c.last_second; t += 5) {
      now = t;
      // The coins restart the countdown. In the case without coins, zero are inserted and the
      // countdown keeps running from the start.
      if (t == NOW + 20) testkit::FakeCoinDaemon::insert_coins(c.coins);
      ASSERT_EQ(call(api_session).status, 200);
      _watchdog_pass();
      ASSERT_TRUE(has_extension()) << t - NOW;
    }
    now = c.last_second + 1;
    // One more poll in the very second of the last pass, so the ending cannot be put down to a
    // quiet page.
    call(api_session);
    testkit::LogCapture log;
    _watchdog_pass();
    EXPECT_FALSE(has_extension());
    EXPECT_EQ(lines_from(log, "INFO extend session"),
              Strings{fmt::format("INFO extend session {} of 10.0.10.25 ended: 30s countdown over since its {}", id,
                                  c.coins ? "last coin" : "start")});
    EXPECT_EQ(at_level(log, "WARNING"), Strings{});
    EXPECT_EQ(voucher_column(CODE, "minutes_total"), db::Value(c.minutes_total));
    EXPECT_EQ(no_coin_count(), c.no_coin_count);
  }
}

// The cutoff is strict: a session is stale only if its last poll is before it, and one polled
// exactly at the cutoff stays. A pruned session is credited or counted as empty, as done would
// have it.
TEST_F(ExtensionWatchdog, StaleSessionsAreCreditedAsAFinishWouldAndLiveOnesStay) {
  struct Case {
    const char* name;
    // With no value the page never polls, and the start at NOW counts as its last sign of life,
    // one second before the cutoff of NOW + 1.
    std::optional<std::int64_t> polled_at;
    std::int64_t cutoff;
    int coins;
    bool pruned;
    std::int64_t minutes_total;
    std::optional<std::int64_t> no_coin_count;
  };
  const std::vector<Case> cases = {
      {"never polled, older than the cutoff", std::nullopt, NOW + 1, 2, true, 84, std::nullopt},
      {"polled exactly at the cutoff", NOW + 10, NOW + 10, 2, false, 60, 3},
      {"polled a second before the cutoff, no coin", NOW + 10, NOW + 11, 0, true, 60, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    set_no_coin_count(3);
    started_with_coins(c.coins);
    if (c.polled_at) {
      now = *c.polled_at;
      call(api_session);
    }
    // Puts the clock where a pass with this cutoff would run, the timeout after it.
    now = c.cutoff + WATCHDOG_TIMEOUT_SECS;
    testkit::LogCapture log;

    _prune_stale_extensions(c.cutoff);
    EXPECT_EQ(has_extension(), !c.pruned);
    EXPECT_EQ(voucher_column(CODE, "minutes_total"), db::Value(c.minutes_total));
    EXPECT_EQ(no_coin_count(), c.no_coin_count);
    if (c.pruned) {
      EXPECT_EQ(coin->commands(), Strings{"slot off"});
      // at() throws on an empty list, so a missing warning fails the test cleanly.
      EXPECT_EQ(at_level(log, "WARNING").at(0),
                "WARNING stale extension session(s) pruned by watchdog after 15s no-poll: 10.0.10.25 — powering slot "
                "off");
    } else {
      EXPECT_EQ(coin->commands(), Strings{});
      // A pass that finds nothing stale stays silent.
      EXPECT_EQ(log.lines(), Strings{});
    }
  }
}

// An extension whose page went quiet with coins in is credited, and the
// slot stays the customer's until its countdown would have run out: another
// device's start is refused until then, the customer's own start is not.
TEST_F(ExtensionWatchdog, AQuietPaidExtensionKeepsTheSlotForItsCountdown) {
  started_with_coins(2);
  // One second past the 15 s allowed without a poll, while the coins' countdown of 30 s still has
  // 14 s to go.
  now = NOW + 16;
  {
    testkit::LogCapture log;
    _watchdog_pass();
    EXPECT_TRUE(log.contains("INFO coin slot held for aa:bb:cc:dd:ee:01 until its countdown runs out (14s)"))
        << log.text();
  }
  EXPECT_EQ(voucher_column(CODE, "minutes_total"), db::Value(84));
  now = NOW + 30;
  // The slot is checked before the device: this client has no MAC to be found, yet it hears first
  // that the slot is busy.
  const Reply refused = call(extend_start, OTHER_IP);
  EXPECT_EQ(refused.status, 409);
  // Free at the countdown's end, this second.
  EXPECT_EQ(refused.body.dump(), R"({"ok":false,"error":"slot_busy","message":"Coinslot in use","wait_seconds":0})");
  now = NOW + 31;
  // Free again: the other device is refused only for want of a MAC.
  EXPECT_EQ(call(extend_start, OTHER_IP).body.dump(),
            R"({"ok":false,"error":"could not determine your device's MAC"})");
  // A second run up to the same point, this time with the customer coming back during the held
  // seconds.
  fresh();
  started_with_coins(2);
  now = NOW + 16;
  _watchdog_pass();
  EXPECT_EQ(call(extend_start).status, 200);
}

TEST_F(ExtensionWatchdog, APassNeverThrowsAndSparesAnotherCustomersSlot) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Strings commands;
    std::int64_t minutes_total;
    std::string line;
    // False unless a case sets it, so a case that says nothing expects the extension to be ended.
    bool kept = false;
  };
  // When another customer holds the slot, the coins are credited but no "slot off" is sent, as
  // that would cut the power under the other's purchase. With the voucher unwritable the slot does
  // go off, and the session stays so that a later pass can credit it.
  const std::vector<Case> cases = {
      // Its coins may not all be recorded: the session waits for the next pass.
      {"coin service down",
       [this] { coin.reset(); },
       {},
       60,
       "WARNING watchdog extension slot_off failed: coin socket not found at ",
       true},
      {"another customer holds the slot",
       [] { coin_sessions().open_purchase(OTHER_IP, 0); },
       {},
       84,
       "INFO extended voucher EXTEND23: +24 min for 2 coins"},
      {"voucher unwritable",
       [] { sql("CREATE TRIGGER refuse BEFORE UPDATE ON vouchers BEGIN SELECT RAISE(ABORT, 'write refused'); END"); },
       {"slot off"},
       60,
       "ERROR stale extension of EXTEND23 for 10.0.10.25 not credited yet (baseline=0 events), kept for the next "
       "pass: write refused",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    started_with_coins(2);
    c.arrange();
    now = NOW + 20;
    testkit::LogCapture log;

    // The cutoff is the clock less the 15 s timeout. The session was last heard of at NOW, so it
    // is stale.
    EXPECT_NO_THROW(_prune_stale_extensions(NOW + 5));
    EXPECT_EQ(has_extension(), c.kept);
    // The first case has taken the service away, so there is no command list to compare.
    if (coin) {
      EXPECT_EQ(coin->commands(), c.commands);
    }
    EXPECT_EQ(voucher_column(CODE, "minutes_total"), db::Value(c.minutes_total));
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
}

// Unlike the refused write above, here the database cannot even be opened. The pass has to survive
// that too, since an exception would keep it from its remaining work.
TEST_F(ExtensionWatchdog, ADatabaseThatCannotBeOpenedIsLoggedNotThrown) {
  started_with_coins(2);
  now = NOW + 20;
  break_database();
  testkit::LogCapture log;
  EXPECT_NO_THROW(_prune_stale_extensions(NOW + 5));
  // The coins stay the customer's until the database takes them.
  EXPECT_TRUE(has_extension());
  // The switch-off does not depend on the database and comes before the credit, so the slot is
  // dark even though the coins are still waiting.
  EXPECT_EQ(coin->commands(), Strings{"slot off"});
  EXPECT_EQ(at_level(log, "ERROR").at(0),
            "ERROR stale extension of EXTEND23 for 10.0.10.25 not credited yet (baseline=0 events), kept for the next "
            "pass: unable to open database file");
}

}  // namespace
}  // namespace quillet::quillet_portal
