// Buying a voucher with coins at the box's own slot: the session table and
// its slot holder, the rate card, the no-coin abuse gate, start/done/cancel,
// the status poll and the watchdog, against the real database, the fake
// coin service on the real socket and the kernel's neighbour table.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "state_db/state_db.h"
#include "coin_link/coin_link.h"
#include "fake_coin_daemon.h"
#include "log_capture.h"
#include "write_lock.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "portal/abuse_gate.h"
#include "portal/coin_countdown.h"
#include "portal/coin_sessions.h"
#include "portal/coin_token.h"
#include "portal/credited_purchases.h"
#include "portal/extension.h"
#include "portal/purchase.h"
#include "portal/purchase_rates.h"
#include "portal/session_view.h"
#include "portal/status_poll.h"
#include "box_fixture.h"
#include "portal/watchdog.h"
#include "running_program.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"
#include "voucher/voucher.h"

namespace quillet::quillet_portal {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using box_fixture::NOW;
using box_fixture::sql;
namespace fs = std::filesystem;

const std::string PHONE_IP = "10.0.10.25";
const std::string PHONE_MAC = "aa:bb:cc:dd:ee:01";
const std::string PHONE_KEY = "mac:" + PHONE_MAC;
// A client the neighbour table does not know: keyed by its address.
const std::string LAPTOP_IP = "10.0.10.26";
const std::string LAPTOP_KEY = "ip:" + LAPTOP_IP;
const std::string OTHER_IP = "10.0.10.30";
const std::string NO_SOCKET = "coin socket not found at /run/quillet/coin.sock: No such file or directory";

using Handler = void (*)(const web::Request&, web::Response&);

struct Reply {
  int status;
  Json body;
};

// The token each client's page was given at its last start, as the page
// keeps it.
std::map<std::string, std::string>& page_tokens() {
  static std::map<std::string, std::string> tokens;
  return tokens;
}

// A request as the client's page makes it: with the token it was given,
// which it keeps from each start's answer.
Reply call(Handler handler, const std::string& peer) {
  web::Request request;
  request.remote_addr = peer;
  if (const auto token = page_tokens().find(peer); token != page_tokens().end())
    request.set_header(COIN_TOKEN_HEADER, token->second);
  web::Response response;
  handler(request, response);
  Json body = Json::parse(response.body);
  if (body.contains("token")) page_tokens()[peer] = body["token"];
  return {response.status, std::move(body)};
}

// A request from peer that carries token in its JSON body, as a beacon
// does, or none at all.
Reply call_with_body(Handler handler, const std::string& peer, const std::string& token) {
  web::Request request;
  request.remote_addr = peer;
  request.body = token.empty() ? "" : Json{{"token", token}}.dump();
  web::Response response;
  handler(request, response);
  return {response.status, Json::parse(response.body)};
}

// The client's open purchase as the box holds it, read without touching it.
std::optional<PayingSession> open_purchase_of(const std::string& client) {
  for (auto& [holder, session] : coin_sessions().stale_purchases(std::numeric_limits<std::int64_t>::max()))
    if (holder == client) return session;
  return std::nullopt;
}

// Member names and order count: compare the texts.
void expect_reply(const Reply& reply, int status, const Json& body) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body.dump(), body.dump());
}

Json refusal(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

std::optional<std::int64_t> fail_count(const std::string& key) {
  auto conn = db::open_db(true);
  const auto row = conn->execute("SELECT fail_count FROM abuse_throttle WHERE key = ?", {key}).fetchone();
  return row ? row->get_int("fail_count") : std::nullopt;
}

std::int64_t locked_until(const std::string& key) {
  auto conn = db::open_db(true);
  return *conn->execute("SELECT locked_until_unix FROM abuse_throttle WHERE key = ?", {key})
              .fetchone()
              ->get_int("locked_until_unix");
}

void seed_counter(const std::string& key, std::int64_t fails, std::int64_t locked_until_unix = 0) {
  sql("INSERT OR REPLACE INTO abuse_throttle (key, fail_count, last_attempt_at, locked_until_unix, "
      "consecutive_locks) VALUES (?, ?, ?, ?, 0)",
      {key, fails, NOW, locked_until_unix});
}

// table comes from the tests' own literals.
std::int64_t row_count(const std::string& table) {
  auto conn = db::open_db(true);
  return *(*conn->execute("SELECT COUNT(*) FROM " + table).fetchone())[0].as_int();
}

std::int64_t voucher_count() { return row_count("vouchers"); }

// The rows a query gives, fields joined by "|", rows by "\n".
std::string sql_text(const std::string& query) {
  std::string out;
  for (const auto& row : db::open_db(true)->execute(query).fetchall()) {
    if (!out.empty()) out += "\n";
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i].as_text().value_or("");
  }
  return out;
}

// The whole stored row of a voucher, columns in table order.
Json voucher_row(const std::string& code) {
  auto conn = db::open_db(true);
  const auto row = conn->execute("SELECT * FROM vouchers WHERE code = ?", {code}).fetchone();
  Json out;
  if (!row) return out;
  for (std::size_t i = 0; i < row->size(); ++i) {
    const db::Value& v = (*row)[i];
    if (v.is_null())
      out[row->columns()[i]] = nullptr;
    else if (v.type() == db::Value::Type::Integer)
      out[row->columns()[i]] = *v.as_int();
    else
      out[row->columns()[i]] = *v.as_text();
  }
  return out;
}

// Whether the coin service's last command is a switch-off (one it may hold).
bool switching_off(const testkit::FakeCoinDaemon& coin) {
  const auto commands = coin.commands();
  return !commands.empty() && commands.back() == "slot off";
}

// The address holding the slot as seen by a client with no session.
std::optional<std::string> holder() { return coin_sessions()._slot_holder_other_than("nobody"); }

// A card with one best buy for every count: per coin, 10 beats 5 beats 1.
void install_rate_card() {
  sql("DELETE FROM rates");
  for (const auto& [coins, minutes, validity, name] : std::vector<std::tuple<int, int, int, std::string>>{
           {1, 10, 60, "P1"}, {5, 60, 180, "P5"}, {10, 130, 300, "P10"}})
    sql("INSERT INTO rates (coins, minutes, validity_minutes, name, active, locked, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, 1, 0, ?, ?)",
        {coins, minutes, validity, name, NOW, NOW});
}

// Real schema, the box's LAN port with the phone in its neighbour table,
// the rate card above and a clock the test moves.
class Flow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    clock::set_now_source([this] { return now_.load(); });
    page_tokens().clear();
    state_db::init_db();
    install_rate_card();
    testkit::add_veth("eth1", "peer1");
    testkit::set_address("eth1", "10.0.10.1/24");
    testkit::link_up("eth1");
    testkit::plant_neighbour(PHONE_IP, PHONE_MAC, "eth1");
  }
  void TearDown() override {
    clock::set_span_source({});
    clock::set_now_source({});
  }

  void at(std::int64_t t) { now_ = t; }

  // Every session gone, the database as after SetUp.
  static void reset_state() {
    _forget_coin_sight();
    coin_sessions().prune_purchases(std::numeric_limits<std::int64_t>::max());
    coin_sessions().prune_extensions(std::numeric_limits<std::int64_t>::max());
    if (fs::is_directory(db::STATE_DB_PATH)) fs::remove_all(db::STATE_DB_PATH);
    state_db::init_db();
    install_rate_card();
    sql("DELETE FROM abuse_throttle");
    sql("DELETE FROM vouchers");
    sql("DELETE FROM coin_sessions");
    page_tokens().clear();
  }

  std::atomic<std::int64_t> now_{NOW};
};

// ---- Session table ---------------------------------------------------------

class CoinSessionTable : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::set_now_source([this] { return now_; });
  }
  void TearDown() override { clock::set_now_source({}); }
  std::int64_t now_ = NOW;
  CoinSessions sessions_;
};

TEST_F(CoinSessionTable, SlotHolderIsAnotherClientPurchasesFirst) {
  struct Case {
    std::string name;
    std::vector<std::string> paying, extending;
    std::string caller;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"both tables empty", {}, {}, PHONE_IP, std::nullopt},
      {"own purchase only", {PHONE_IP}, {}, PHONE_IP, std::nullopt},
      {"own entries in both tables", {PHONE_IP}, {PHONE_IP}, PHONE_IP, std::nullopt},
      {"another purchase", {OTHER_IP}, {}, PHONE_IP, OTHER_IP},
      {"another extension", {}, {OTHER_IP}, PHONE_IP, OTHER_IP},
      {"own purchase, another extension", {PHONE_IP}, {OTHER_IP}, PHONE_IP, OTHER_IP},
      {"purchases looked at first", {OTHER_IP}, {LAPTOP_IP}, PHONE_IP, OTHER_IP},
      {"first other key in table order", {PHONE_IP, LAPTOP_IP, OTHER_IP}, {}, PHONE_IP, LAPTOP_IP},
      {"unknown differs from an address", {"unknown"}, {}, PHONE_IP, "unknown"},
      {"an address differs from unknown", {PHONE_IP}, {}, "unknown", PHONE_IP},
      {"unknown is one client", {"unknown"}, {"unknown"}, "unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    CoinSessions sessions;
    for (const auto& client : c.paying) sessions.open_purchase(client, 0);
    for (const auto& client : c.extending) sessions.open_extension(client, "CODE2345", 0);
    EXPECT_EQ(sessions._slot_holder_other_than(c.caller), c.expected) << c.name;
  }
}

TEST_F(CoinSessionTable, OpeningAgainReplacesTheRecordInItsPlace) {
  sessions_.open_purchase(PHONE_IP, 4);
  sessions_.open_purchase(OTHER_IP, 4);
  now_ = NOW + 30;
  sessions_.open_purchase(PHONE_IP, 9);
  const auto all = sessions_.prune_purchases(std::numeric_limits<std::int64_t>::max());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, PHONE_IP);
  EXPECT_EQ(all[0].second, (PayingSession{NOW + 30, NOW + 30, 9}));
  EXPECT_EQ(all[1].first, OTHER_IP);
  EXPECT_EQ(all[1].second, (PayingSession{NOW, NOW, 4}));
}

TEST_F(CoinSessionTable, PollRefreshesAnEntryAndNeverCreatesOne) {
  const std::string token = new_coin_token();
  const Asker page{PHONE_MAC, token};
  EXPECT_EQ(sessions_.poll_purchase(PHONE_IP, page), std::nullopt);
  EXPECT_EQ(sessions_._slot_holder_other_than("nobody"), std::nullopt);
  sessions_.open_purchase(PHONE_IP, 3, 0, PHONE_MAC, coin_token_hash(token));
  now_ = NOW + 12;
  const PayingSession polled{NOW, NOW + 12, 3, 0, PHONE_MAC, {}, coin_token_hash(token)};
  EXPECT_EQ(sessions_.poll_purchase(PHONE_IP, page), polled);
  EXPECT_EQ(sessions_.take_purchase(PHONE_IP, 0), polled);
  EXPECT_EQ(sessions_.take_purchase(PHONE_IP, 0), std::nullopt);
}

// Only the device that started a session, with its page's token, sees it;
// a poll by anyone else leaves it as it was.
TEST_F(CoinSessionTable, APollFindsOnlyTheStartingDevicesOwnPage) {
  const std::string token = new_coin_token();
  struct Case {
    std::string name;
    std::string session_mac, session_token;
    Asker asker;
    bool found;
  };
  const Case cases[] = {
      {"its device and page", PHONE_MAC, token, {PHONE_MAC, token}, true},
      {"another device with the page's token", PHONE_MAC, token, {"aa:bb:cc:dd:ee:99", token}, false},
      {"its device without the token", PHONE_MAC, token, {PHONE_MAC, ""}, false},
      {"its device with another token", PHONE_MAC, token, {PHONE_MAC, new_coin_token()}, false},
      {"the hash itself sent as the token", PHONE_MAC, token, {PHONE_MAC, coin_token_hash(token)}, false},
      {"a device unknown at the start, its page", "", token, {"aa:bb:cc:dd:ee:99", token}, true},
      // Stored by an earlier release: no page owns it, the box finishes it.
      {"a session without a token", PHONE_MAC, "", {PHONE_MAC, ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoinSessions sessions;
    now_ = NOW;
    sessions.open_purchase(PHONE_IP, 0, 1, c.session_mac, coin_token_hash(c.session_token));
    sessions.open_extension(OTHER_IP, "CODE2345", 0, 2, c.session_mac, coin_token_hash(c.session_token));
    now_ = NOW + 5;
    EXPECT_EQ(sessions.poll_purchase(PHONE_IP, c.asker).has_value(), c.found);
    EXPECT_EQ(sessions.poll_extension(OTHER_IP, c.asker).has_value(), c.found);
    // Refreshed only by its own page.
    EXPECT_EQ(sessions.stale_purchases(NOW + 1).size(), c.found ? 0u : 1u);
    EXPECT_EQ(sessions.stale_extensions(NOW + 1).size(), c.found ? 0u : 1u);
  }
}

TEST_F(CoinSessionTable, PruneRemovesOnlyEntriesOlderThanTheCutoffInTableOrder) {
  struct Entry {
    std::string client;
    std::int64_t started_at;
    std::optional<std::int64_t> polled_at;
    bool removed;
  };
  const std::int64_t cutoff = NOW;
  const Entry entries[] = {
      {"10.0.10.2", NOW - 100, NOW - 1, true},    {"10.0.10.3", NOW - 100, NOW, false},
      {"10.0.10.4", NOW - 1, std::nullopt, true},  // never polled: its start counts
      {"10.0.10.5", NOW, std::nullopt, false},    {"10.0.10.6", NOW - 100, NOW + 5, false},
      {"10.0.10.7", NOW - 50, NOW - 20, true},
  };
  for (const Entry& e : entries) {
    now_ = e.started_at;
    sessions_.open_purchase(e.client, 1, 0, PHONE_MAC, coin_token_hash("token"));
    if (e.polled_at) {
      now_ = *e.polled_at;
      sessions_.poll_purchase(e.client, Asker{PHONE_MAC, "token"});
    }
  }
  std::vector<std::string> expected_removed, expected_kept;
  for (const Entry& e : entries) (e.removed ? expected_removed : expected_kept).push_back(e.client);
  std::vector<std::string> removed;
  for (const auto& [client, session] : sessions_.prune_purchases(cutoff)) removed.push_back(client);
  EXPECT_EQ(removed, expected_removed);
  std::vector<std::string> kept;
  for (const auto& [client, session] : sessions_.prune_purchases(std::numeric_limits<std::int64_t>::max()))
    kept.push_back(client);
  EXPECT_EQ(kept, expected_kept);
}

TEST_F(CoinSessionTable, PurchaseAndExtensionOfOneClientAreSeparate) {
  sessions_.open_purchase(PHONE_IP, 2);
  sessions_.open_extension(PHONE_IP, "CODE2345", 5);
  EXPECT_EQ(sessions_._slot_holder_other_than(PHONE_IP), std::nullopt);
  EXPECT_EQ(sessions_.take_purchase(PHONE_IP, 0), (PayingSession{NOW, NOW, 2}));
  EXPECT_EQ(sessions_._slot_holder_other_than("nobody"), PHONE_IP);
  EXPECT_EQ(sessions_.take_extension(PHONE_IP, 0), (ExtendSession{"CODE2345", NOW, NOW, 5}));
  EXPECT_EQ(sessions_._slot_holder_other_than("nobody"), std::nullopt);
}

// ---- Rate card ---------------------------------------------------------------

class PurchaseRates : public Flow {};

TEST_F(PurchaseRates, SellableRowsBecomeActiveRatesInCardOrder) {
  sql("DELETE FROM rates");
  sql("INSERT INTO rates (coins, minutes, validity_minutes, name, active, locked, created_at, updated_at) VALUES "
      "(10, 130, 300, 'Ten', 1, 0, 0, 0), (1, 10, 60, 'Base', 1, 1, 0, 0), (5, 60, 180, 'Off', 0, 0, 0, 0), "
      "(20, 300, 600, 'Odd lock', 1, 2, 0, 0)");
  EXPECT_EQ(_load_rates(), (std::vector<voucher::Rate>{{1, 10, 60, "Base", true, true},
                                                       {10, 130, 300, "Ten", true, false},
                                                       {20, 300, 600, "Odd lock", true, true}}));
}

TEST_F(PurchaseRates, EachCallReadsTheCardAfresh) {
  sql("DELETE FROM rates");
  EXPECT_THAT(_load_rates(), IsEmpty());
  install_rate_card();
  ASSERT_EQ(_load_rates().size(), 3u);
  sql("UPDATE rates SET minutes = 15 WHERE coins = 1");
  sql("UPDATE rates SET active = 0 WHERE coins = 10");
  EXPECT_EQ(_load_rates(), (std::vector<voucher::Rate>{{1, 15, 60, "P1"}, {5, 60, 180, "P5"}}));
}

TEST_F(PurchaseRates, AnUnreadableCardIsTheCallersError) {
  sql("DROP TABLE rates");
  try {
    _load_rates();
    ADD_FAILURE() << "no error";
  } catch (const db::DbError& e) {
    EXPECT_STREQ(e.what(), "no such table: rates");
  }
}

// ---- Abuse gate ---------------------------------------------------------------

class AbuseGate : public Flow {};

TEST_F(AbuseGate, KeysByMacWhenTheNeighbourTableKnowsTheDevice) {
  // The phone's new DHCP address, same device.
  testkit::plant_neighbour("10.0.10.40", PHONE_MAC, "eth1");
  struct Case {
    std::optional<std::string> ip;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {PHONE_IP, PHONE_KEY},     {"10.0.10.40", PHONE_KEY}, {LAPTOP_IP, LAPTOP_KEY},
      {"unknown", std::nullopt}, {"", std::nullopt},        {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(_abuse_key(c.ip), c.key) << c.ip.value_or("(none)");
}

TEST_F(AbuseGate, LockReplyRoundsTheMinutesUp) {
  struct Case {
    std::int64_t seconds;
    std::string minutes;
  };
  for (const Case& c : {Case{1, "1"}, Case{60, "1"}, Case{61, "2"}, Case{300, "5"}}) {
    seed_counter(LAPTOP_KEY, 10, NOW + c.seconds);
    testkit::LogCapture log;
    const auto reply = _abuse_lock_check(LAPTOP_IP);
    ASSERT_TRUE(reply) << c.seconds;
    EXPECT_EQ(reply->status, 429);
    EXPECT_EQ(reply->body.dump(),
              (Json{{"ok", false},
                    {"error", "abuse_locked"},
                    {"message", "Too many tries without inserting a coin. Try again in " + c.minutes + " min."},
                    {"seconds_remaining", c.seconds}})
                  .dump());
    EXPECT_THAT(log.lines(), ElementsAre("INFO abuse lockout hit by 10.0.10.26 (key=ip:10.0.10.26, " +
                                         std::to_string(c.seconds) + "s remaining)"));
  }
}

TEST_F(AbuseGate, EndedLocksAndUnknownClientsPass) {
  seed_counter(LAPTOP_KEY, 10, NOW);
  EXPECT_FALSE(_abuse_lock_check(LAPTOP_IP));
  seed_counter(PHONE_KEY, 10, NOW + 600);
  EXPECT_TRUE(_abuse_lock_check(PHONE_IP));
  for (const std::optional<std::string>& none : {std::optional<std::string>("unknown"), std::optional<std::string>()})
    EXPECT_FALSE(_abuse_lock_check(none));
}

TEST_F(AbuseGate, UnknownClientsAreNeitherCountedNorReset) {
  testkit::LogCapture log;
  _abuse_record_empty("unknown");
  _abuse_record_empty(std::nullopt);
  _abuse_reset("unknown");
  EXPECT_EQ(row_count("abuse_throttle"), 0);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(AbuseGate, EachRecordReadsTheCurrentThreshold) {
  settings_store::set_value("portal_abuse_lock_duration_minutes", 7);
  _abuse_record_empty(PHONE_IP);
  _abuse_record_empty(PHONE_IP);
  EXPECT_FALSE(_abuse_lock_check(PHONE_IP));
  settings_store::set_value("portal_abuse_max_no_coin_attempts", 3);
  _abuse_record_empty(PHONE_IP);
  EXPECT_EQ(fail_count(PHONE_KEY), 3);
  EXPECT_EQ(locked_until(PHONE_KEY), NOW + 7 * 60);
  // A running lock keeps its end when the operator changes the settings.
  settings_store::set_value("portal_abuse_lock_duration_minutes", 30);
  const auto reply = _abuse_lock_check(PHONE_IP);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body["seconds_remaining"], 7 * 60);
}

TEST_F(AbuseGate, DecayWindowAndLockCeilingComeFromTheSettings) {
  settings_store::set_value("portal_abuse_decay_window_minutes", 1);
  _abuse_record_empty(LAPTOP_IP);
  at(NOW + 60);
  _abuse_record_empty(LAPTOP_IP);
  EXPECT_EQ(fail_count(LAPTOP_KEY), 2);
  at(NOW + 121);
  _abuse_record_empty(LAPTOP_IP);
  EXPECT_EQ(fail_count(LAPTOP_KEY), 1);

  settings_store::set_value("portal_abuse_max_no_coin_attempts", 1);
  settings_store::set_value("portal_abuse_lock_duration_minutes", 100);
  settings_store::set_value("portal_abuse_lock_max_minutes", 150);
  at(NOW);
  _abuse_record_empty(PHONE_IP);
  EXPECT_EQ(locked_until(PHONE_KEY), NOW + 100 * 60);
  // The second lock would double to 200 minutes: capped at 150.
  at(NOW + 100 * 60);
  _abuse_record_empty(PHONE_IP);
  EXPECT_EQ(locked_until(PHONE_KEY), NOW + 100 * 60 + 150 * 60);
}

TEST_F(AbuseGate, ResetStartsTheCountAgain) {
  _abuse_record_empty(PHONE_IP);
  _abuse_record_empty(PHONE_IP);
  _abuse_reset(PHONE_IP);
  EXPECT_EQ(fail_count(PHONE_KEY), std::nullopt);
  _abuse_record_empty(PHONE_IP);
  EXPECT_EQ(fail_count(PHONE_KEY), 1);
}

// ---- Purchase -----------------------------------------------------------------

class Purchase : public Flow {
 protected:
  void SetUp() override {
    Flow::SetUp();
    daemon_.emplace();
  }
  void TearDown() override {
    daemon_.reset();
    Flow::TearDown();
  }
  std::optional<testkit::FakeCoinDaemon> daemon_;

  // A started purchase of the phone with `coins` inserted after it.
  void paid(int coins) {
    ASSERT_EQ(call(insert_coin_start, PHONE_IP).status, 200);
    testkit::FakeCoinDaemon::insert_coins(coins);
  }
};

TEST_F(Purchase, StartCountsTheBaselinePowersTheSlotAndOpensTheSession) {
  testkit::FakeCoinDaemon::insert_coins(4);
  testkit::LogCapture log;
  const Reply reply = call(insert_coin_start, PHONE_IP);
  const std::int64_t id = reply.body.value("session", 0);
  const std::string token = page_tokens()[PHONE_IP];
  EXPECT_EQ(token.size(), 32u);
  expect_reply(reply, 200, Json{{"ok", true}, {"baseline", 4}, {"session", id}, {"token", token}});
  EXPECT_THAT(daemon_->commands(), ElementsAre("slot on"));
  EXPECT_THAT(log.lines(), ElementsAre("INFO paying session START for 10.0.10.25 (baseline=4 events)"));
  // Stored before the slot is powered, so a crash from here on loses no coin.
  // The token only as its hash: a reader of the database cannot act as the page.
  EXPECT_EQ(sql_text("SELECT id, kind, client_ip, mac, voucher_code, baseline_event_count, started_at, token_hash "
                     "FROM coin_sessions"),
            fmt::format("{}|purchase|10.0.10.25|{}||4|{}|{}", id, PHONE_MAC, NOW, coin_token_hash(token)));
  EXPECT_EQ(coin_sessions().take_purchase(PHONE_IP, id),
            (PayingSession{NOW, NOW, 4, id, PHONE_MAC, {}, coin_token_hash(token)}));
}

// A customer who keeps starting without a coin is warned from the 7th try
// of 10 how many are left, the try being started included; the 11th start
// is refused.
TEST_F(Purchase, FromTheSeventhTryWithoutACoinStartSaysHowManyAreLeft) {
  for (int attempt = 1; attempt <= 10; ++attempt) {
    const auto started = call(insert_coin_start, PHONE_IP);
    ASSERT_EQ(started.status, 200) << attempt;
    const Json& body = started.body;
    if (attempt < 7)
      EXPECT_FALSE(body.contains("tries_left")) << attempt << " " << body.dump();
    else
      EXPECT_EQ(body["tries_left"], 11 - attempt) << attempt;
    ASSERT_EQ(call(insert_coin_cancel, PHONE_IP).status, 200) << attempt;
  }
  EXPECT_EQ(call(insert_coin_start, PHONE_IP).status, 429);
}

TEST_F(Purchase, StartRefusals) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool daemon;
    int status;
    Json body;
    std::string log_line;
  };
  const Case cases[] = {
      // The lock is checked before the slot holder.
      {"locked out",
       [] {
         seed_counter(PHONE_KEY, 10, NOW + 90);
         coin_sessions().open_purchase(OTHER_IP, 0);
       },
       true, 429,
       Json{{"ok", false},
            {"error", "abuse_locked"},
            {"message", "Too many tries without inserting a coin. Try again in 2 min."},
            {"seconds_remaining", 90}},
       "INFO abuse lockout hit by 10.0.10.25 (key=mac:aa:bb:cc:dd:ee:01, 90s remaining)"},
      {"another client's purchase", [] { coin_sessions().open_purchase(OTHER_IP, 0); }, true, 409,
       Json{{"ok", false}, {"error", "slot_busy"}, {"message", "Coinslot in use"}, {"wait_seconds", 30}},
       "INFO insert-coin/start by 10.0.10.25 blocked: slot held by 10.0.10.30"},
      {"another client's extension", [] { coin_sessions().open_extension(OTHER_IP, "CODE2345", 0); }, true, 409,
       Json{{"ok", false}, {"error", "slot_busy"}, {"message", "Coinslot in use"}, {"wait_seconds", 30}},
       "INFO insert-coin/start by 10.0.10.25 blocked: slot held by 10.0.10.30"},
      // One payment, one credit: coins counted by the extension would count here too.
      {"the caller's own extension",
       [] {
         coin_sessions().open_extension(PHONE_IP, "CODE2345", 0, 0, PHONE_MAC, coin_token_hash("page"));
         page_tokens()[PHONE_IP] = "page";
       },
       true, 409, Json{{"ok", false}, {"error", "slot_busy"}, {"message", "finish or cancel your extension first"}},
       ""},
      // Another device had the caller's address: its extension holds the slot.
      {"another device's extension at the caller's address",
       [] { coin_sessions().open_extension(PHONE_IP, "CODE2345", 0, 0, "aa:bb:cc:dd:ee:66", coin_token_hash("page")); },
       true, 409, Json{{"ok", false}, {"error", "slot_busy"}, {"message", "Coinslot in use"}, {"wait_seconds", 30}},
       "INFO insert-coin/start by 10.0.10.25 blocked: slot held by another device at that address"},
      {"database unreadable", [] { sql("DROP TABLE coin_events"); }, true, 500, refusal("db unavailable"),
       "ERROR db error: no such table: coin_events"},
      {"coin service down", [] {}, false, 503, refusal("coin daemon unreachable"),
       "ERROR coin link slot_on failed: " + NO_SOCKET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    std::optional<testkit::FakeCoinDaemon> daemon;
    if (c.daemon) daemon.emplace();
    c.setup();
    const auto holder_before = holder();
    const bool own_extension = coin_sessions().holds_extension(PHONE_IP);
    testkit::LogCapture log;
    expect_reply(call(insert_coin_start, PHONE_IP), c.status, c.body);
    if (c.log_line.empty())
      EXPECT_THAT(log.lines(), IsEmpty());
    else
      EXPECT_THAT(log.lines(), ElementsAre(c.log_line));
    EXPECT_EQ(coin_sessions().holds_extension(PHONE_IP), own_extension);
    if (daemon) {
      EXPECT_THAT(daemon->commands(), IsEmpty());
    }
    // No session of the caller's own: nothing to finish.
    EXPECT_EQ(holder(), holder_before);
    expect_reply(call(insert_coin_done, PHONE_IP), 400, refusal("no paying session"));
  }
}

// A start refused while the slot is another's says about how long until it
// is free: the holder's countdown, which each of their coins starts again,
// a hold's end, or a whole countdown for the device first in line.
TEST_F(Purchase, ARefusedStartSaysAboutHowLongTheSlotStaysTaken) {
  settings_store::set_value("portal_coin_countdown_secs", 60);
  const auto wait_of = [](const std::string& client) {
    const Reply refused = call(insert_coin_start, client);
    EXPECT_EQ(refused.status, 409) << refused.body.dump();
    return refused.body.value("wait_seconds", -1);
  };
  at(NOW);
  ASSERT_EQ(call(insert_coin_start, OTHER_IP).status, 200);
  at(NOW + 15);
  EXPECT_EQ(wait_of(PHONE_IP), 45);
  testkit::FakeCoinDaemon::insert_coins(1);
  at(NOW + 20);
  EXPECT_EQ(wait_of(PHONE_IP), 55);
  ASSERT_EQ(call(insert_coin_cancel, OTHER_IP).status, 200);
  // Free, and the phone's turn: the laptop waits a whole countdown.
  at(NOW + 21);
  EXPECT_EQ(wait_of(LAPTOP_IP), 60);
  // The phone's page goes quiet after its coin: the box finishes its
  // purchase and keeps the slot its device's until its countdown's end.
  at(NOW + 22);
  ASSERT_EQ(call(insert_coin_start, PHONE_IP).status, 200);
  testkit::FakeCoinDaemon::insert_coins(1);
  at(NOW + 40);
  _watchdog_pass();
  ASSERT_EQ(holder(), std::nullopt);
  at(NOW + 42);
  EXPECT_EQ(wait_of(LAPTOP_IP), 40);
}

// A second tab, or a start after a finish that could not end the session,
// goes on with the session: the coins already in stay the customer's.
TEST_F(Purchase, StartingAgainContinuesTheSessionWithItsCoins) {
  const Reply first = call(insert_coin_start, PHONE_IP);
  testkit::FakeCoinDaemon::insert_coins(3);
  testkit::LogCapture log;
  const std::int64_t id = first.body["session"];
  const std::string token = first.body["token"];
  expect_reply(call(insert_coin_start, PHONE_IP), 200,
               Json{{"ok", true}, {"baseline", 0}, {"session", id}, {"token", token}});
  EXPECT_THAT(log.lines(), ElementsAre(fmt::format("INFO paying session {} CONTINUED for 10.0.10.25 (baseline=0 "
                                                   "events)",
                                                   id)));
  EXPECT_EQ(row_count("coin_sessions"), 1);
  testkit::FakeCoinDaemon::insert_coins(2);
  const Reply done = call(insert_coin_done, PHONE_IP);
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.body["voucher"]["minutes"], 60);
  EXPECT_EQ(voucher_row(done.body["voucher"]["code"])["paid_coins"], 5);
  EXPECT_EQ(row_count("coin_sessions"), 0);
}

// Done ends the session it read and no other: a session that opened while
// it waited for the switch-off keeps its slot and its coins.
TEST_F(Purchase, DoneEndsOnlyTheSessionItRead) {
  paid(2);
  const std::int64_t id = open_purchase_of(PHONE_IP)->id;
  daemon_->hold_slot_off();
  auto done = std::async(std::launch::async, [] { return call(insert_coin_done, PHONE_IP); });
  ASSERT_TRUE(testkit::wait_until([this] { return switching_off(*daemon_); }));
  coin_sessions().open_purchase(PHONE_IP, 2, id + 1);
  daemon_->release_slot_off();
  const Reply reply = done.get();
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(voucher_row(reply.body["voucher"]["code"])["paid_coins"], 2);
  EXPECT_EQ(open_purchase_of(PHONE_IP)->id, id + 1);
}

// A start while the client's Done waits for the switch-off: whichever
// comes first, the slot ends up powered for exactly one open session, and
// the next coin is that session's.
TEST_F(Purchase, AStartDuringDoneLeavesTheSlotWithOneOwner) {
  paid(2);
  const std::int64_t id = open_purchase_of(PHONE_IP)->id;
  daemon_->hold_slot_off();
  auto done = std::async(std::launch::async, [] { return call(insert_coin_done, PHONE_IP); });
  ASSERT_TRUE(testkit::wait_until([this] { return switching_off(*daemon_); }));
  auto start = std::async(std::launch::async, [] { return call(insert_coin_start, PHONE_IP); });
  daemon_->release_slot_off();
  EXPECT_EQ(done.get().status, 200);
  ASSERT_EQ(start.get().status, 200);
  const auto open = open_purchase_of(PHONE_IP);
  ASSERT_TRUE(open);
  EXPECT_NE(open->id, id);
  EXPECT_TRUE(daemon_->slot_on());
  testkit::FakeCoinDaemon::insert_coins(1);
  const Reply next = call(insert_coin_done, PHONE_IP);
  ASSERT_EQ(next.status, 200) << next.body.dump();
  EXPECT_EQ(voucher_row(next.body["voucher"]["code"])["paid_coins"], 1);
}

TEST_F(Purchase, DoneTurnsTheCoinsIntoAPendingVoucher) {
  struct Case {
    int coins;
    std::optional<int> shelf_life;
    std::int64_t minutes, validity;
    std::string summary;
    std::int64_t used, forfeited;
    std::string combo_json, log_suffix;
  };
  const Case cases[] = {
      {7, std::nullopt, 80, 300, "P5 + 2xP1", 7, 0,
       R"([{"coins": 1, "minutes": 10, "validity_minutes": 60, "count": 2}, )"
       R"({"coins": 5, "minutes": 60, "validity_minutes": 180, "count": 1}])",
       ""},
      // The solver takes 50 coins at most; every coin is recorded as paid.
      {55, 90, 650, 1500, "5xP10", 50, 5, R"([{"coins": 10, "minutes": 130, "validity_minutes": 300, "count": 5}])",
       ", forfeit=5"},
  };
  box_fixture::load_rule_file();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coins);
    reset_state();
    if (c.shelf_life) settings_store::set_value("vend_voucher_shelf_life_minutes", *c.shelf_life);
    const std::int64_t shelf = c.shelf_life.value_or(60);
    seed_counter(PHONE_KEY, 4);
    paid(c.coins);
    daemon_->clear();
    at(NOW + 20);
    testkit::LogCapture log;
    const Reply reply = call(insert_coin_done, PHONE_IP);
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    const std::string code = reply.body["voucher"]["code"];
    EXPECT_EQ(reply.body.dump(), (Json{{"ok", true},
                                       {"voucher",
                                        {{"code", code},
                                         {"minutes", c.minutes},
                                         {"validity_minutes", c.validity},
                                         {"summary", c.summary},
                                         {"coins_used", c.used},
                                         {"coins_forfeited", c.forfeited},
                                         {"expires_at", NOW + 20 + shelf * 60}}}})
                                     .dump());
    EXPECT_EQ(code.size(), voucher::VOUCHER_CODE_LENGTH);
    // Bound to the phone, so that its next visit finds the time should the
    // page miss this answer.
    EXPECT_EQ(voucher_row(code).dump(), (Json{{"code", code},
                                              {"mac", PHONE_MAC},
                                              {"minutes_total", c.minutes},
                                              {"minutes_used", 0},
                                              {"validity_minutes", c.validity},
                                              {"shelf_life_minutes", shelf},
                                              {"created_at", NOW + 20},
                                              {"first_used_at", nullptr},
                                              {"last_seen_at", nullptr},
                                              {"expires_at", NOW + 20 + shelf * 60},
                                              {"status", "pending"},
                                              {"source", "vend"},
                                              {"source_vlan", nullptr},
                                              {"rate_combo_json", c.combo_json},
                                              {"paid_pesos", c.coins},
                                              {"paid_coins", c.coins},
                                              {"client_ip", nullptr},
                                              {"manual_pause", 0},
                                              {"minute_began_ms", nullptr},
                                              {"minute_served_ms", 0},
                                              {"present_at_ms", nullptr},
                                              {"lease_ends_ms", nullptr}})
                                            .dump());
    EXPECT_THAT(log.lines(), ElementsAre(fmt::format("INFO voucher {} generated for 10.0.10.25: {} coins → {} min / "
                                                     "{} val ({}){}",
                                                     code, c.coins, c.minutes, c.validity, c.summary, c.log_suffix)));
    EXPECT_THAT(daemon_->commands(), ElementsAre("slot off"));
    EXPECT_EQ(fail_count(PHONE_KEY), std::nullopt);
    EXPECT_EQ(holder(), std::nullopt);
    EXPECT_EQ(voucher_count(), 1);
    // A pending voucher admits nobody before its code is connected.
    EXPECT_THAT(box_fixture::authorized_macs(), IsEmpty());
  }
}

TEST_F(Purchase, DoneWithoutAnythingToSell) {
  struct Case {
    std::string name;
    std::function<void()> before_start;
    int coins;
    bool drop_coins;
    Json body;
    std::vector<std::string> log_lines;
    std::optional<std::int64_t> fails_after;
  };
  const std::vector<std::string> empty_session = {
      "INFO paying session END for 10.0.10.25 with 0 coins — no voucher",
      "INFO abuse.record_attempt mac:aa:bb:cc:dd:ee:01: fails=5/10 locks=0 locked=False"};
  const std::vector<std::string> no_combo = {
      "WARNING paying session END for 10.0.10.25 with 3 coins but no combo possible"};
  const Case cases[] = {
      {"no coin", [] {}, 0, false, refusal("no coins inserted"), empty_session, 5},
      {"count below the baseline", [] { testkit::FakeCoinDaemon::insert_coins(3); }, 0, true,
       refusal("no coins inserted"), empty_session, 5},
      {"no sellable rate", [] { sql("UPDATE rates SET active = 0"); }, 3, false,
       Json{{"ok", false}, {"error", "no rate combo possible"}, {"coins", 3}}, no_combo, std::nullopt},
      {"fewer coins than the cheapest rate", [] { sql("DELETE FROM rates WHERE coins < 5"); }, 3, false,
       Json{{"ok", false}, {"error", "no rate combo possible"}, {"coins", 3}}, no_combo, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    seed_counter(PHONE_KEY, 4);
    c.before_start();
    paid(c.coins);
    if (c.drop_coins) sql("DELETE FROM coin_events");
    daemon_->clear();
    testkit::LogCapture log;
    expect_reply(call(insert_coin_done, PHONE_IP), 400, c.body);
    EXPECT_EQ(log.lines(), c.log_lines);
    EXPECT_THAT(daemon_->commands(), ElementsAre("slot off"));
    EXPECT_EQ(fail_count(PHONE_KEY), c.fails_after);
    EXPECT_EQ(holder(), std::nullopt);
    EXPECT_EQ(voucher_count(), 0);
  }
}

// Nothing to wait for: without a session of its own, done and cancel answer
// at once and leave the slot as it is, whoever holds it.
TEST_F(Purchase, DoneAndCancelWithoutASessionAnswerAtOnceWithoutTouchingTheSlot) {
  struct Case {
    std::string name;
    Handler handler;
    std::function<void()> holder_setup;
    Reply expected;
    std::vector<std::string> commands;
    std::vector<std::string> log_lines;
  };
  const Reply no_session{400, refusal("no paying session")};
  const Reply no_active{200, Json{{"ok", true}, {"note", "no active session"}}};
  const auto purchase = [] { coin_sessions().open_purchase(OTHER_IP, 0); };
  const auto extension = [] { coin_sessions().open_extension(OTHER_IP, "CODE2345", 0); };
  const Case cases[] = {
      {"done, nobody holds the slot", insert_coin_done, [] {}, no_session, {}, {}},
      {"cancel, nobody holds the slot", insert_coin_cancel, [] {}, no_active, {}, {}},
      {"done, another purchase", insert_coin_done, purchase, no_session, {}, {}},
      {"cancel, another purchase", insert_coin_cancel, purchase, no_active, {}, {}},
      {"done, another extension", insert_coin_done, extension, no_session, {}, {}},
      {"cancel, another extension", insert_coin_cancel, extension, no_active, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    c.holder_setup();
    const auto holder_before = holder();
    daemon_->clear();
    testkit::LogCapture log;
    expect_reply(call(c.handler, PHONE_IP), c.expected.status, c.expected.body);
    EXPECT_EQ(daemon_->commands(), c.commands);
    EXPECT_EQ(log.lines(), c.log_lines);
    EXPECT_EQ(holder(), holder_before);
  }
}

// Without the coin service's word that every coin paid before the
// switch-off is recorded, neither done nor cancel counts: each keeps the
// session and the page asks again.
TEST_F(Purchase, DoneCountsOnlyOnceTheSwitchOffSaysTheCoinsAreRecorded) {
  paid(7);
  daemon_.reset();
  {
    testkit::LogCapture log;
    expect_reply(call(insert_coin_done, PHONE_IP), 503, refusal("coins are still being recorded, try again"));
    EXPECT_THAT(log.lines(), ElementsAre("WARNING coin link slot_off failed on done: " + NO_SOCKET));
  }
  EXPECT_EQ(holder(), PHONE_IP);
  EXPECT_EQ(voucher_count(), 0);
  // The coin service is back, with a coin that was on its way.
  daemon_.emplace();
  testkit::FakeCoinDaemon::insert_coins(1);
  const Reply done = call(insert_coin_done, PHONE_IP);
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(voucher_row(done.body["voucher"]["code"])["paid_coins"], 8);
  EXPECT_THAT(daemon_->commands(), ElementsAre("slot off"));
  EXPECT_EQ(holder(), std::nullopt);

}

TEST_F(Purchase, CancelActsOnlyOnceTheSwitchOffSaysTheCoinsAreRecorded) {
  seed_counter(PHONE_KEY, 4);
  paid(0);
  daemon_.reset();
  {
    testkit::LogCapture log;
    expect_reply(call(insert_coin_cancel, PHONE_IP), 503, refusal("coins are still being recorded, try again"));
    EXPECT_THAT(log.lines(), ElementsAre("WARNING coin link slot_off failed on cancel: " + NO_SOCKET));
  }
  // No try without a coin is counted, and the slot stays the customer's.
  EXPECT_EQ(fail_count(PHONE_KEY), 4);
  EXPECT_EQ(holder(), PHONE_IP);
  EXPECT_EQ(row_count("coin_sessions"), 1);
  // The coin service is back, with the coin that was on its way.
  daemon_.emplace();
  testkit::FakeCoinDaemon::insert_coins(1);
  EXPECT_EQ(call(insert_coin_start, OTHER_IP).status, 409);
  testkit::LogCapture log;
  expect_reply(call(insert_coin_cancel, PHONE_IP), 200, Json{{"ok", true}});
  EXPECT_THAT(log.lines(), ElementsAre("INFO paying session CANCELED for 10.0.10.25 (1 coins forfeited)"));
  EXPECT_EQ(fail_count(PHONE_KEY), std::nullopt);
  EXPECT_EQ(holder(), std::nullopt);
  // The next customer's session holds none of it.
  ASSERT_EQ(call(insert_coin_start, OTHER_IP).status, 200);
  expect_reply(call(insert_coin_done, OTHER_IP), 400, refusal("no coins inserted"));
}

TEST_F(Purchase, ARefusedVoucherWriteKeepsTheSessionForASecondDone) {
  seed_counter(PHONE_KEY, 4);
  paid(7);
  sql("CREATE TRIGGER refuse_vouchers BEFORE INSERT ON vouchers BEGIN SELECT RAISE(ABORT, 'vouchers refused'); END");
  daemon_->clear();
  {
    testkit::LogCapture log;
    expect_reply(call(insert_coin_done, PHONE_IP), 500, refusal("internal error"));
    EXPECT_THAT(log.text(), HasSubstr("ERROR voucher generation failed: vouchers refused\n"
                                      "quillet::db::DbError: vouchers refused\n"));
  }
  EXPECT_THAT(daemon_->commands(), ElementsAre("slot off"));
  EXPECT_EQ(holder(), PHONE_IP);
  // Unsettled: the count stays until the purchase ends.
  EXPECT_EQ(fail_count(PHONE_KEY), 4);
  EXPECT_EQ(voucher_count(), 0);

  sql("DROP TRIGGER refuse_vouchers");
  const Reply again = call(insert_coin_done, PHONE_IP);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body["voucher"]["minutes"], 80);
  EXPECT_EQ(voucher_row(again.body["voucher"]["code"])["paid_coins"], 7);
  EXPECT_EQ(holder(), std::nullopt);
  EXPECT_EQ(fail_count(PHONE_KEY), std::nullopt);
}

// Minutes past the int64 range sell nothing: the session stays, as after
// any failed write.
TEST_F(Purchase, MinutesThatDoNotFitSellNothingAndKeepTheSession) {
  sql("UPDATE rates SET minutes = ? WHERE coins = 1", {std::numeric_limits<std::int64_t>::max() / 4});
  paid(7);
  testkit::LogCapture log;
  expect_reply(call(insert_coin_done, PHONE_IP), 500, refusal("internal error"));
  EXPECT_TRUE(log.contains("ERROR voucher generation failed: integer overflow")) << log.text();
  EXPECT_EQ(holder(), PHONE_IP);
  EXPECT_EQ(voucher_count(), 0);
}

TEST_F(Purchase, AnUnreadableCountKeepsTheSession) {
  paid(7);
  sql("ALTER TABLE coin_events RENAME TO coin_events_away");
  testkit::LogCapture log;
  expect_reply(call(insert_coin_done, PHONE_IP), 500, refusal("internal error"));
  EXPECT_THAT(log.text(), HasSubstr("ERROR voucher generation failed: no such table: coin_events\n"));
  EXPECT_EQ(holder(), PHONE_IP);
  sql("ALTER TABLE coin_events_away RENAME TO coin_events");
  EXPECT_EQ(call(insert_coin_done, PHONE_IP).body["voucher"]["minutes"], 80);
}

// The write lock outlasts the connection's own busy wait: the first
// attempt fails, a later one stores the voucher.
TEST_F(Purchase, DoneWaitsOutABusyDatabase) {
  paid(7);
  // Another service holds the write lock past one busy wait: until the
  // paid write has met it and says it tries again, however slow the
  // machine.
  testkit::WriteLockElsewhere writer;
  testkit::LogCapture log;
  const std::string retrying = "paid write met a busy database (database is locked); retrying";
  std::jthread releaser([&] {
    testkit::wait_until([&] { return log.contains(retrying); }, std::chrono::seconds(60));
    writer.release();
  });
  const Reply reply = call(insert_coin_done, PHONE_IP);
  releaser.join();
  ASSERT_EQ(reply.status, 200) << log.text();
  EXPECT_THAT(log.lines(),
              ::testing::Contains("WARNING paid write met a busy database (database is locked); retrying"));
  const Json row = voucher_row(reply.body["voucher"]["code"]);
  EXPECT_EQ(row["minutes_total"], 80);
  EXPECT_EQ(row["paid_coins"], 7);
  EXPECT_EQ(holder(), std::nullopt);
}

// A start has nothing paid to keep: one that meets another process's write
// lock gives up after the connection's own wait and says the box is busy,
// before that lock is released, with nothing changed (no session, no row,
// the slot untouched).
TEST_F(Purchase, AStartThatMeetsAnotherProcesssLockAnswersBusyAndChangesNothing) {
  testkit::WriteLockElsewhere writer(std::chrono::seconds(30));
  testkit::LogCapture log;
  const Reply reply = call(insert_coin_start, PHONE_IP);
  EXPECT_TRUE(writer.held()) << "answered only once the lock was gone";
  writer.release();
  expect_reply(reply, 503,
               Json{{"ok", false},
                    {"error", "busy"},
                    {"message", "The hotspot is busy just now. Nothing was changed: try again in a moment."}});
  EXPECT_EQ(holder(), std::nullopt);
  EXPECT_EQ(row_count("coin_sessions"), 0);
  EXPECT_THAT(daemon_->commands(), IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAre("WARNING insert-coin/start by 10.0.10.25 met a busy database (database is "
                                       "locked); nothing changed"));
}

// Once the voucher is stored the customer gets its code, whatever fails.
TEST_F(Purchase, AFailureAfterTheVoucherIsStoredStillAnswersTheCode) {
  seed_counter(PHONE_KEY, 4);
  paid(7);
  sql("CREATE TRIGGER keep_counters BEFORE DELETE ON abuse_throttle BEGIN SELECT RAISE(ABORT, 'counter kept'); END");
  testkit::LogCapture log;
  const Reply reply = call(insert_coin_done, PHONE_IP);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(voucher_row(reply.body["voucher"]["code"])["minutes_total"], 80);
  EXPECT_THAT(log.lines(), ::testing::Contains(
                               "WARNING abuse.reset_counter db write failed for mac:aa:bb:cc:dd:ee:01: counter kept"));
  EXPECT_EQ(holder(), std::nullopt);
}

TEST_F(Purchase, CancelForfeitsTheCoinsAndSettlesTheCounter) {
  struct Case {
    int coins;
    bool drop_coins;
    std::vector<std::string> log_lines;
    std::optional<std::int64_t> fails_after;
  };
  const std::string counted = "INFO abuse.record_attempt mac:aa:bb:cc:dd:ee:01: fails=5/10 locks=0 locked=False";
  const Case cases[] = {
      {0, false, {counted, "INFO paying session CANCELED for 10.0.10.25 (0 coins forfeited)"}, 5},
      {3, false, {"INFO paying session CANCELED for 10.0.10.25 (3 coins forfeited)"}, std::nullopt},
      // A count below the baseline is no coin, and no negative forfeit.
      {0, true, {counted, "INFO paying session CANCELED for 10.0.10.25 (0 coins forfeited)"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coins);
    reset_state();
    seed_counter(PHONE_KEY, 4);
    testkit::FakeCoinDaemon::insert_coins(2);
    paid(c.coins);
    if (c.drop_coins) sql("DELETE FROM coin_events");
    daemon_->clear();
    testkit::LogCapture log;
    expect_reply(call(insert_coin_cancel, PHONE_IP), 200, Json{{"ok", true}});
    EXPECT_EQ(log.lines(), c.log_lines);
    EXPECT_THAT(daemon_->commands(), ElementsAre("slot off"));
    EXPECT_EQ(fail_count(PHONE_KEY), c.fails_after);
    EXPECT_EQ(holder(), std::nullopt);
    EXPECT_EQ(voucher_count(), 0);
  }
}

TEST_F(Purchase, CancelCountsAnUnreadableCountAsEmpty) {
  paid(3);
  sql("ALTER TABLE coin_events RENAME TO coin_events_away");
  testkit::LogCapture log;
  expect_reply(call(insert_coin_cancel, PHONE_IP), 200, Json{{"ok", true}});
  EXPECT_THAT(log.lines(), ::testing::Contains("WARNING cancel: coin count read failed (no such table: "
                                               "coin_events); counting as empty"));
  EXPECT_EQ(fail_count(PHONE_KEY), 1);
  EXPECT_EQ(holder(), std::nullopt);
}

TEST_F(Purchase, RequestsWithoutAPeerShareTheSessionUnknown) {
  testkit::LogCapture log;
  const Reply started = call(insert_coin_start, "");
  expect_reply(started, 200, Json{{"ok", true}, {"baseline", 0}, {"session", 1}, {"token", page_tokens()[""]}});
  EXPECT_THAT(log.lines(), ElementsAre("INFO paying session START for unknown (baseline=0 events)"));
  EXPECT_EQ(call(insert_coin_start, PHONE_IP).status, 409);
  testkit::FakeCoinDaemon::insert_coins(1);
  EXPECT_EQ(call(api_status, "").body["coins_in_session"], 1);
  const Reply done = call(insert_coin_done, "");
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.body["voucher"]["minutes"], 10);
  // Nothing is counted against a client without a key.
  EXPECT_EQ(call(insert_coin_start, "").status, 200);
  EXPECT_EQ(call(insert_coin_cancel, "").status, 200);
  EXPECT_EQ(row_count("abuse_throttle"), 0);
}

// A purchase belongs to the device that started it: another device that
// takes the buyer's address (its MAC now in the neighbour table for it),
// or a request without the page's token, neither sees, finishes, cancels
// nor continues it, and learns nothing of its voucher.
TEST_F(Purchase, OnlyThePageThatStartedAPurchaseSeesFinishesOrCancelsIt) {
  const std::string stranger_mac = "aa:bb:cc:dd:ee:66";
  paid(5);
  const std::string token = page_tokens()[PHONE_IP];
  ASSERT_EQ(token.size(), 32u);
  const std::int64_t id = open_purchase_of(PHONE_IP)->id;
  struct Case {
    std::string name;
    std::string mac;
    std::string token;
  };
  const Case cases[] = {
      {"another device at the buyer's address", stranger_mac, ""},
      {"another device with the buyer's token", stranger_mac, token},
      {"the buyer's device without the token", PHONE_MAC, ""},
      {"the buyer's device with a made-up token", PHONE_MAC, new_coin_token()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::plant_neighbour(PHONE_IP, c.mac, "eth1");
    daemon_->clear();
    at(NOW + 10);
    for (const bool beacon : {false, true}) {
      const auto ask = [&](Handler handler) {
        if (beacon) return call_with_body(handler, PHONE_IP, c.token);
        page_tokens()[PHONE_IP] = c.token;
        return call(handler, PHONE_IP);
      };
      const Reply status = ask(api_status);
      EXPECT_EQ(status.body["paying_session_active"], false);
      EXPECT_EQ(status.body["coins_in_session"], 0);
      EXPECT_EQ(status.body["saved_session"], nullptr);
      expect_reply(ask(insert_coin_done), 400, refusal("no paying session"));
      expect_reply(ask(insert_coin_cancel), 200, Json{{"ok", true}, {"note", "no active session"}});
      // The buyer's countdown, 30 s from their last coin, has 20 s to run.
      expect_reply(ask(insert_coin_start), 409,
                   Json{{"ok", false}, {"error", "slot_busy"}, {"message", "Coinslot in use"}, {"wait_seconds", 20}});
    }
    EXPECT_THAT(daemon_->commands(), IsEmpty());
    EXPECT_EQ(voucher_count(), 0);
    EXPECT_EQ(row_count("coin_sessions"), 1);
    // Nobody else's request kept it alive.
    EXPECT_EQ(open_purchase_of(PHONE_IP)->last_poll_at, NOW);
  }
  // The buyer's own page, back at its address: its beacon finishes the
  // purchase, and a stranger there later hears nothing of it.
  testkit::plant_neighbour(PHONE_IP, PHONE_MAC, "eth1");
  const Reply done = call_with_body(insert_coin_done, PHONE_IP, token);
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(voucher_row(done.body["voucher"]["code"])["paid_coins"], 5);
  EXPECT_EQ(voucher_row(done.body["voucher"]["code"])["mac"], PHONE_MAC);
  page_tokens()[PHONE_IP] = token;
  EXPECT_EQ(call(api_status, PHONE_IP).body["saved_session"], id);
  testkit::plant_neighbour(PHONE_IP, stranger_mac, "eth1");
  EXPECT_EQ(call(api_status, PHONE_IP).body["saved_session"], nullptr);
  expect_reply(call_with_body(insert_coin_done, PHONE_IP, ""), 400, refusal("no paying session"));
}

// ---- Status poll ----------------------------------------------------------------

class StatusPoll : public Flow {
 protected:
  static Json status(std::optional<bool> slot_on, std::int64_t coins_total, const Json& session_started_at,
                     std::int64_t coins_in_session, const Json& preview, std::int64_t countdown = 30,
                     std::int64_t session_id = 0) {
    return Json{{"version", "1.0.0"},
                {"slot_on", slot_on.value_or(false)},
                {"coins_total", coins_total},
                {"paying_session_active", !session_started_at.is_null()},
                {"paying_session_started_at", session_started_at},
                {"coins_in_session", coins_in_session},
                {"combo_preview", preview},
                {"coin_countdown_secs", countdown},
                {"paying_session_id", session_started_at.is_null() ? Json(nullptr) : Json(session_id)},
                {"saved_session", nullptr}};
  }
};

TEST_F(StatusPoll, SlotStateComesFromTheCoinServiceOnAVendoOnly) {
  struct Case {
    std::string name;
    std::string role;
    bool daemon;
    bool slot_on;
    std::int64_t coins_total;
    std::vector<std::string> log_lines;
  };
  const Case cases[] = {
      {"vendo", "vendo", true, true, 6, {}},
      {"vendo without its coin service", "vendo", false, false, 0, {"WARNING coin link unavailable: " + NO_SOCKET}},
      {"server", "server", true, false, 0, {}},
  };
  testkit::FakeCoinDaemon::insert_coins(6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_store::set_value("device_role", c.role);
    std::optional<testkit::FakeCoinDaemon> daemon;
    if (c.daemon) daemon.emplace();
    // Another client holds the slot: its state is global, the session not.
    coin_sessions().open_purchase(OTHER_IP, 0);
    if (daemon) coin_link::slot_on();
    testkit::LogCapture log;
    const Reply reply = call(api_status, PHONE_IP);
    expect_reply(reply, 200, status(c.slot_on, c.coins_total, nullptr, 0, nullptr));
    EXPECT_EQ(log.lines(), c.log_lines);
    if (daemon && c.role == "server") {
      EXPECT_THAT(daemon->commands(), ElementsAre("slot on"));
    }
  }
}

TEST_F(StatusPoll, APollWithoutASessionReadsNoCoinsAndOpensNothing) {
  settings_store::set_value("device_role", "server");
  sql("DROP TABLE coin_events");
  sql("DROP TABLE rates");
  testkit::LogCapture log;
  expect_reply(call(api_status, PHONE_IP), 200, status(false, 0, nullptr, 0, nullptr));
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(holder(), std::nullopt);
}

TEST_F(StatusPoll, ASessionShowsItsCoinsAndWhatTheyBuy) {
  settings_store::set_value("device_role", "vendo");
  settings_store::set_value("portal_coin_countdown_secs", 45);
  testkit::FakeCoinDaemon daemon;
  testkit::FakeCoinDaemon::insert_coins(2);
  ASSERT_EQ(call(insert_coin_start, PHONE_IP).status, 200);
  testkit::FakeCoinDaemon::insert_coins(7);
  at(NOW + 10);
  testkit::LogCapture log;
  expect_reply(call(api_status, PHONE_IP), 200,
               status(true, 9, NOW, 7,
                      Json{{"minutes", 80},
                           {"validity_minutes", 300},
                           {"summary", "P5 + 2xP1"},
                           {"coins_used", 7},
                           {"coins_forfeited", 0}},
                      45, 1));
  EXPECT_THAT(log.lines(), IsEmpty());
  // The poll is the session's sign of life.
  EXPECT_THAT(coin_sessions().prune_purchases(NOW + 10), IsEmpty());
  EXPECT_EQ(open_purchase_of(PHONE_IP),
            (PayingSession{NOW, NOW + 10, 2, 1, PHONE_MAC, {}, coin_token_hash(page_tokens()[PHONE_IP])}));
}

TEST_F(StatusPoll, AFailedQueryKeepsWhatWasCountedAndTheSessionAlive) {
  struct Case {
    std::string name;
    int coins;
    std::function<void()> damage;
    std::int64_t coins_in_session;
    std::vector<std::string> log_lines;
  };
  const Case cases[] = {
      // No coins: the rate card is not read.
      {"no coin yet", 0, [] { sql("DROP TABLE rates"); }, 0, {}},
      {"count below the baseline",
       0,
       [] {
         sql("DELETE FROM coin_events");
         sql("DROP TABLE rates");
       },
       0,
       {}},
      {"rate card unreadable",
       3,
       [] { sql("DROP TABLE rates"); },
       3,
       {"WARNING paying-session query failed: no such table: rates"}},
      {"coins unreadable",
       3,
       [] { sql("DROP TABLE coin_events"); },
       0,
       {"WARNING paying-session query failed: no such table: coin_events"}},
  };
  settings_store::set_value("device_role", "server");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    at(NOW);
    testkit::FakeCoinDaemon::insert_coins(2);
    coin_sessions().open_purchase(PHONE_IP, 2, 0, PHONE_MAC, coin_token_hash("page"));
    page_tokens()[PHONE_IP] = "page";
    testkit::FakeCoinDaemon::insert_coins(c.coins);
    c.damage();
    at(NOW + 5);
    testkit::LogCapture log;
    expect_reply(call(api_status, PHONE_IP), 200, status(false, 0, NOW, c.coins_in_session, nullptr));
    EXPECT_EQ(log.lines(), c.log_lines);
    EXPECT_EQ(coin_sessions().take_purchase(PHONE_IP, 0),
              (PayingSession{NOW, NOW + 5, 2, 0, PHONE_MAC, {}, coin_token_hash("page")}));
  }
}

// ---- Watchdog ----------------------------------------------------------------------

class Watchdog : public Flow {
 protected:
  void SetUp() override {
    Flow::SetUp();
    settings_store::set_value("device_role", "vendo");
    daemon_.emplace();
  }
  void TearDown() override {
    daemon_.reset();
    Flow::TearDown();
  }
  std::optional<testkit::FakeCoinDaemon> daemon_;
};

TEST_F(Watchdog, EndsASessionOnceItsLastSignOfLifeIsMoreThan15sOld) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> polled_at;
    std::int64_t pass_at;
    bool removed;
  };
  const Case cases[] = {
      {"never polled, 15 s", std::nullopt, NOW + 15, false},
      {"never polled, 16 s", std::nullopt, NOW + 16, true},
      {"polled, 15 s after the poll", NOW + 20, NOW + 35, false},
      {"polled, 16 s after the poll", NOW + 20, NOW + 36, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    // The coin countdown ends none of these first.
    settings_store::set_value("portal_coin_countdown_secs", 300);
    at(NOW);
    ASSERT_EQ(call(insert_coin_start, PHONE_IP).status, 200);
    if (c.polled_at) {
      at(*c.polled_at);
      call(api_status, PHONE_IP);
    }
    at(c.pass_at);
    daemon_->clear();
    testkit::LogCapture log;
    _watchdog_pass();
    if (c.removed) {
      EXPECT_EQ(log.lines(),
                (std::vector<std::string>{
                    "WARNING stuck paying session(s) pruned by watchdog after 15s no-poll: 10.0.10.25 — powering "
                    "slot off",
                    "INFO abuse.record_attempt mac:aa:bb:cc:dd:ee:01: fails=1/10 locks=0 locked=False"}));
      EXPECT_THAT(daemon_->commands(), ElementsAre("slot off", "status"));
      EXPECT_EQ(holder(), std::nullopt);
      expect_reply(call(insert_coin_done, PHONE_IP), 400, refusal("no paying session"));
    } else {
      EXPECT_THAT(log.lines(), IsEmpty());
      EXPECT_THAT(daemon_->commands(), IsEmpty());
      EXPECT_EQ(holder(), PHONE_IP);
    }
  }
}

// The box keeps the page's coin countdown: however often the page polls, a
// purchase ends 30 s after its start without a coin and 30 s after its
// last coin with some, as done would end it; a second start does not move
// it.
TEST_F(Watchdog, APurchaseEndsWhenItsCoinCountdownRunsOutHoweverOftenItIsPolled) {
  struct Case {
    std::string name;
    std::int64_t countdown;
    std::optional<std::int64_t> coins_at;        // two coins then
    std::optional<std::int64_t> started_again_at;
    std::int64_t last_second;                    // the session's last second
  };
  const Case cases[] = {
      {"no coin", 30, {}, {}, NOW + 30},
      {"no coin, a countdown of 12 s", 12, {}, {}, NOW + 12},
      {"no coin, started again at 20 s", 30, {}, NOW + 20, NOW + 30},
      {"coins at 20 s", 30, NOW + 20, {}, NOW + 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    settings_store::set_value("portal_coin_countdown_secs", c.countdown);
    at(NOW);
    const Reply started = call(insert_coin_start, PHONE_IP);
    ASSERT_EQ(started.status, 200);
    const std::int64_t id = started.body["session"];
    std::vector<std::int64_t> passes;
    for (std::int64_t t = NOW + 4; t < c.last_second; t += 4) passes.push_back(t);
    passes.push_back(c.last_second);
    for (const std::int64_t t : passes) {
      at(t);
      if (t == c.coins_at) testkit::FakeCoinDaemon::insert_coins(2);
      if (t == c.started_again_at) {
        ASSERT_EQ(call(insert_coin_start, PHONE_IP).status, 200);
      }
      call(api_status, PHONE_IP);
      _watchdog_pass();
      ASSERT_EQ(holder(), PHONE_IP) << t - NOW;
    }
    at(c.last_second + 1);
    call(api_status, PHONE_IP);
    daemon_->clear();
    testkit::LogCapture log;
    _watchdog_pass();
    EXPECT_EQ(holder(), std::nullopt);
    // Then the pass finds no session open and asks whether the slot is off.
    EXPECT_THAT(daemon_->commands(), ElementsAre("slot off", "status"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[0], fmt::format("INFO paying session {} of 10.0.10.25 ended: {}s countdown over since its {}", id,
                                    c.countdown, c.coins_at ? "last coin" : "start"));
    if (c.coins_at) {
      EXPECT_THAT(lines[1], ::testing::StartsWith("INFO watchdog finished the purchase of 10.0.10.25 (MAC "
                                                  "aa:bb:cc:dd:ee:01): 2 coins → voucher "));
      EXPECT_EQ(sql_text("SELECT mac, paid_coins FROM vouchers"), PHONE_MAC + "|2");
      EXPECT_EQ(fail_count(PHONE_KEY), std::nullopt);
      EXPECT_EQ(call(api_status, PHONE_IP).body["saved_session"], id);
    } else {
      EXPECT_EQ(lines[1], "INFO abuse.record_attempt mac:aa:bb:cc:dd:ee:01: fails=1/10 locks=0 locked=False");
      EXPECT_EQ(voucher_count(), 0);
    }
    EXPECT_EQ(row_count("coin_sessions"), 0);
  }
}

// Coins are stamped on the wall clock; the box places each on the span
// clock between its last look without it and the look that sees it. The
// wall clock steps an hour either way right after two coins, before the
// next pass looks: the purchase still ends 30 s after its last coin, at
// most one pass (4 s here) early.
TEST_F(Watchdog, AWallClockStepRightAfterACoinMovesItsCountdownByAtMostOnePass) {
  std::atomic<std::int64_t> span{NOW};
  clock::set_span_source([&] { return clock::SpanReading{span * 1000, 0}; });
  settings_store::set_value("portal_coin_countdown_secs", 30);
  for (const std::int64_t step : {3600, -3600}) {
    SCOPED_TRACE(step);
    reset_state();
    std::int64_t shift = 0;
    const auto pass_at = [&](std::int64_t t) {
      span = t;
      at(t + shift);
      call(api_status, PHONE_IP);
      _watchdog_pass();
      return holder() == PHONE_IP;
    };
    span = NOW;
    at(NOW);
    ASSERT_EQ(call(insert_coin_start, PHONE_IP).status, 200);
    for (std::int64_t t = NOW + 4; t <= NOW + 16; t += 4) ASSERT_TRUE(pass_at(t)) << t - NOW;
    span = NOW + 20;
    at(NOW + 20);
    testkit::FakeCoinDaemon::insert_coins(2);
    shift = step;
    std::int64_t t = NOW + 20;
    while (t < NOW + 60 && pass_at(t)) t += 4;
    EXPECT_GE(t, NOW + 50 - 4);
    EXPECT_LE(t, NOW + 50 + 4);
  }
}

// A page that stopped polling with coins in (a phone that locked its
// screen) loses nothing: its purchase is finished as done would, the
// voucher bound to the device.
TEST_F(Watchdog, OnePassEndsEveryStaleSessionWithOneSwitchOffAndFinishesThoseWithCoins) {
  testkit::FakeCoinDaemon::insert_coins(3);
  coin_sessions().open_purchase(PHONE_IP, 0);   // 3 coins: a voucher for the phone's MAC
  coin_sessions().open_purchase(LAPTOP_IP, 3);  // none: one more empty session
  seed_counter(PHONE_KEY, 4);
  at(NOW + 16);
  coin_sessions().open_purchase("10.0.10.31", 3);           // fresh: stays
  coin_sessions().open_extension(OTHER_IP, "CODE2345", 0);  // fresh: stays
  testkit::LogCapture log;
  _watchdog_pass();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u) << log.text();
  EXPECT_EQ(lines[0],
            "WARNING stuck paying session(s) pruned by watchdog after 15s no-poll: 10.0.10.25, 10.0.10.26 — "
            "powering slot off");
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("INFO watchdog finished the purchase of 10\\.0\\.10\\.25 \\(MAC "
                                                "aa:bb:cc:dd:ee:01\\): 3 coins → voucher [A-Z2-9]{8}"));
  EXPECT_EQ(lines[2], "INFO coin slot held for aa:bb:cc:dd:ee:01 until its countdown runs out (14s)");
  EXPECT_EQ(lines[3], "INFO abuse.record_attempt ip:10.0.10.26: fails=1/10 locks=0 locked=False");
  EXPECT_THAT(daemon_->commands(), ElementsAre("slot off"));
  EXPECT_EQ(fail_count(PHONE_KEY), std::nullopt);
  EXPECT_EQ(fail_count(LAPTOP_KEY), 1);

  ASSERT_EQ(voucher_count(), 1);
  const std::string code = lines[1].substr(lines[1].size() - 8);
  const Json row = voucher_row(code);
  EXPECT_EQ(row["mac"], PHONE_MAC);
  EXPECT_EQ(row["status"], "pending");
  EXPECT_EQ(row["source"], "vend");
  EXPECT_EQ(row["minutes_total"], 30);
  EXPECT_EQ(row["paid_coins"], 3);
  const auto left = coin_sessions().prune_purchases(std::numeric_limits<std::int64_t>::max());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, "10.0.10.31");
  EXPECT_EQ(coin_sessions().take_extension(OTHER_IP, 0), (ExtendSession{"CODE2345", NOW + 16, NOW + 16, 0}));
}

// Every purchase the box finishes for a device is its own sale: its own
// voucher with its own coins, rates and time of sale, beside any voucher
// already saved for the device, which stays as it was.
TEST_F(Watchdog, EachFinishedPurchaseIsItsOwnSale) {
  sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source, "
      "rate_combo_json, paid_pesos, paid_coins) VALUES "
      "('SAVED234', ?, 10, 60, ?, ?, 'pending', 'vend', '[]', 1, 1)",
      {PHONE_MAC, NOW - 100, NOW + 3500});
  at(NOW);
  coin_sessions().open_purchase(PHONE_IP, 0, 0, PHONE_MAC);
  testkit::FakeCoinDaemon::insert_coins(1);
  at(NOW + 16);
  _watchdog_pass();
  at(NOW + 1000);
  coin_sessions().open_purchase(PHONE_IP, 1, 0, PHONE_MAC);
  testkit::FakeCoinDaemon::insert_coins(7);
  at(NOW + 1016);
  testkit::LogCapture log;
  _watchdog_pass();
  EXPECT_THAT(log.lines(), ::testing::Contains(::testing::MatchesRegex(
                               "INFO watchdog finished the purchase of 10\\.0\\.10\\.25 \\(MAC "
                               "aa:bb:cc:dd:ee:01\\): 7 coins → voucher [A-Z2-9]{8}")))
      << log.text();
  EXPECT_EQ(sql_text("SELECT minutes_total, validity_minutes, created_at, paid_pesos, paid_coins, rate_combo_json "
                     "FROM vouchers WHERE mac = '" + PHONE_MAC + "' AND status = 'pending' ORDER BY created_at"),
            fmt::format("10|60|{}|1|1|[]\n"
                        "10|60|{}|1|1|"
                        R"([{{"coins": 1, "minutes": 10, "validity_minutes": 60, "count": 1}}])"
                        "\n"
                        "80|300|{}|7|7|"
                        R"([{{"coins": 1, "minutes": 10, "validity_minutes": 60, "count": 2}}, )"
                        R"({{"coins": 5, "minutes": 60, "validity_minutes": 180, "count": 1}}])",
                        NOW - 100, NOW + 16, NOW + 1016));
  EXPECT_EQ(row_count("coin_sessions"), 0);
}

// The device's list of codes names the purchase of a saved code this run
// stored, so the page that paid opens its own code and not an older one
// saved for the device before it.
TEST_F(Watchdog, TheDevicesListNamesThePurchaseOfEachSavedCode) {
  sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source, "
      "rate_combo_json, paid_pesos, paid_coins) VALUES "
      "('SAVED234', ?, 10, 60, ?, ?, 'pending', 'vend', '[]', 1, 1)",
      {PHONE_MAC, NOW - 100, NOW + 3500});
  at(NOW);
  ASSERT_EQ(call(insert_coin_start, PHONE_IP).status, 200);
  const std::int64_t id = open_purchase_of(PHONE_IP)->id;
  testkit::FakeCoinDaemon::insert_coins(5);
  at(NOW + 16);
  _watchdog_pass();
  ASSERT_EQ(call(api_status, PHONE_IP).body["saved_session"], id);
  const std::string bought = sql_text("SELECT code FROM vouchers WHERE code <> 'SAVED234'");
  const std::string bought_ref = "v" + sql_text("SELECT rowid FROM vouchers WHERE code <> 'SAVED234'");
  const std::string older_ref = "v" + sql_text("SELECT rowid FROM vouchers WHERE code = 'SAVED234'");
  const Json waiting = call(api_session, PHONE_IP).body["waiting"];
  // The older code's deadline comes first: it leads the list.
  ASSERT_EQ(waiting.size(), 2u) << waiting.dump();
  EXPECT_EQ(waiting[0]["resume"], older_ref);
  EXPECT_FALSE(waiting[0].contains("session")) << waiting.dump();
  EXPECT_EQ(waiting[1]["resume"], bought_ref);
  EXPECT_EQ(waiting[1]["code_end"], bought.substr(5));
  EXPECT_EQ(waiting[1]["session"], id) << waiting.dump();
}

// Coins the pass cannot count in full are not forfeited: the sessions stay
// for the next pass.
TEST_F(Watchdog, SessionsStayUntilTheirCoinsCanBeCounted) {
  struct Case {
    std::string name;
    std::function<void()> break_it, mend_it;
    std::string log_line;
  };
  const Case cases[] = {
      {"the coin service does not confirm the switch-off", [this] { daemon_.reset(); },
       [this] { daemon_.emplace(); }, "WARNING watchdog slot_off failed: " + NO_SOCKET},
      {"the count fails", [] { sql("ALTER TABLE coin_events RENAME TO coin_events_away"); },
       [] { sql("ALTER TABLE coin_events_away RENAME TO coin_events"); },
       "WARNING watchdog: coin count failed (no such table: coin_events); sessions kept for the next pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    at(NOW);
    coin_sessions().open_purchase(PHONE_IP, 0);
    testkit::FakeCoinDaemon::insert_coins(5);
    c.break_it();
    at(NOW + 16);
    {
      testkit::LogCapture log;
      _watchdog_pass();
      const auto lines = log.lines();
      EXPECT_THAT(lines, ::testing::Contains(HasSubstr("WARNING stuck paying session(s) pruned by watchdog")));
      EXPECT_THAT(lines, ::testing::Contains(c.log_line));
    }
    EXPECT_EQ(holder(), PHONE_IP);
    EXPECT_EQ(fail_count(PHONE_KEY), std::nullopt);
    EXPECT_EQ(voucher_count(), 0);
    c.mend_it();
    at(NOW + 21);
    _watchdog_pass();
    EXPECT_EQ(holder(), std::nullopt);
    EXPECT_EQ(voucher_count(), 1);
  }
}

// The page of a stale session that polls again while the pass switches
// the slot off does not keep a session with a dead slot: the pass finishes
// it, and the page hears its coins were saved.
TEST_F(Watchdog, ASessionWhoseSlotItSwitchedOffIsFinishedThoughItsPageCameBack) {
  at(NOW);
  ASSERT_EQ(call(insert_coin_start, PHONE_IP).status, 200);
  const std::int64_t id = open_purchase_of(PHONE_IP)->id;
  testkit::FakeCoinDaemon::insert_coins(3);
  at(NOW + 20);
  daemon_->hold_slot_off();
  auto pass = std::async(std::launch::async, [] { _watchdog_pass(); });
  ASSERT_TRUE(testkit::wait_until([this] { return switching_off(*daemon_); }));
  EXPECT_EQ(call(api_status, PHONE_IP).body["paying_session_active"], true);
  daemon_->release_slot_off();
  pass.get();
  EXPECT_EQ(holder(), std::nullopt);
  EXPECT_EQ(voucher_count(), 1);
  const Reply status = call(api_status, PHONE_IP);
  EXPECT_EQ(status.body["paying_session_active"], false);
  EXPECT_EQ(status.body["saved_session"], id);
  expect_reply(call(insert_coin_done, PHONE_IP), 400,
               Json{{"ok", false}, {"error", "no paying session"}, {"saved_session", id}});
}

// The coins are the customer's until their voucher is stored: a database
// that refuses it keeps the session for the next pass.
TEST_F(Watchdog, AStalePurchaseStaysUntilItsVoucherIsStored) {
  at(NOW);
  ASSERT_EQ(call(insert_coin_start, PHONE_IP).status, 200);
  testkit::FakeCoinDaemon::insert_coins(3);
  sql("CREATE TRIGGER refuse_vouchers BEFORE INSERT ON vouchers BEGIN SELECT RAISE(ABORT, 'vouchers refused'); END");
  at(NOW + 20);
  {
    testkit::LogCapture log;
    _watchdog_pass();
    EXPECT_TRUE(log.contains("ERROR watchdog could not finish the purchase of 10.0.10.25 (MAC aa:bb:cc:dd:ee:01) yet: "
                             "3 coins kept for the next pass: vouchers refused"))
        << log.text();
  }
  EXPECT_EQ(holder(), PHONE_IP);
  EXPECT_EQ(row_count("coin_sessions"), 1);
  sql("DROP TRIGGER refuse_vouchers");
  _watchdog_pass();
  EXPECT_EQ(holder(), std::nullopt);
  EXPECT_EQ(row_count("coin_sessions"), 0);
  EXPECT_EQ(sql_text("SELECT mac, paid_coins FROM vouchers"), PHONE_MAC + "|3");
}

// A slot powered while no session is open (a start whose caller gave up
// before the coin service acted on it) is switched off by the next pass.
TEST_F(Watchdog, SwitchesOffASlotPoweredWithoutAnOpenSession) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> commands;
    std::vector<std::string> log_lines;
  };
  const Case cases[] = {
      {"powered, no session",
       [] { coin_link::slot_on(); },
       {"status", "slot off"},
       {"WARNING watchdog: slot powered with no coin session open — switching it off"}},
      {"off, no session", [] {}, {"status"}, {}},
      {"powered for an open session", [] {
         coin_link::slot_on();
         coin_sessions().open_purchase(PHONE_IP, 0);
       },
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    at(NOW);
    c.arrange();
    daemon_->clear();
    testkit::LogCapture log;
    _watchdog_pass();
    EXPECT_EQ(daemon_->commands(), c.commands);
    EXPECT_EQ(log.lines(), c.log_lines);
  }
}

// Sessions an earlier run stored are finished by the first pass, each with
// one line: with coins as done would, without them dropped; no abuse record
// for a session a restart cut short.
TEST_F(Watchdog, TheFirstPassFinishesTheSessionsAnEarlierRunStored) {
  testkit::FakeCoinDaemon::insert_coins(2);
  sql("INSERT INTO coin_sessions (kind, client_ip, mac, baseline_event_count, started_at, token_hash) "
      "VALUES ('purchase', ?, ?, 0, ?, ?), ('purchase', ?, '', 2, ?, '')",
      {PHONE_IP, PHONE_MAC, NOW, coin_token_hash("page"), LAPTOP_IP, NOW});
  page_tokens()[PHONE_IP] = "page";
  testkit::LogCapture log;
  _watchdog_pass();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u) << log.text();
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("INFO stored purchase session 1 of 10\\.0\\.10\\.25 \\(MAC "
                                                "aa:bb:cc:dd:ee:01\\) finished: 2 coins → voucher [A-Z2-9]{8}"));
  EXPECT_EQ(lines[1], "INFO coin slot held for aa:bb:cc:dd:ee:01 until its countdown runs out (30s)");
  EXPECT_EQ(lines[2], "INFO stored purchase session 2 of 10.0.10.26 dropped: no coins");
  EXPECT_EQ(lines[3], "INFO coin slot held for 10.0.10.26 until its countdown runs out (30s)");
  EXPECT_THAT(daemon_->commands(), ElementsAre("slot off", "status"));
  EXPECT_EQ(sql_text("SELECT mac, status, paid_coins FROM vouchers"), PHONE_MAC + "|pending|2");
  EXPECT_EQ(row_count("coin_sessions"), 0);
  EXPECT_EQ(holder(), std::nullopt);
  EXPECT_EQ(fail_count(LAPTOP_KEY), std::nullopt);
  EXPECT_EQ(call(api_status, PHONE_IP).body["saved_session"], 1);
}

// What an earlier run stored is finished before the slot is handed out:
// until then every start, a purchase or an extension, by the buyer or
// anyone else, is answered at once that the hotspot is starting, whether
// the rows are not taken in yet or taken in and not finished (the coin
// service cannot yet say their coins are recorded).
TEST_F(Watchdog, NoCoinSessionStartsBeforeTheStoredSessionsAreFinished) {
  testkit::FakeCoinDaemon::insert_coins(2);
  sql("INSERT INTO coin_sessions (kind, client_ip, mac, baseline_event_count, started_at, token_hash) "
      "VALUES ('purchase', ?, ?, 0, ?, ?)",
      {PHONE_IP, PHONE_MAC, NOW, coin_token_hash("page")});
  page_tokens()[PHONE_IP] = "page";
  const std::pair<Handler, std::string> starts[] = {{insert_coin_start, "insert-coin/start"},
                                                    {extend_start, "extend/start"}};
  const auto all_refused = [&] {
    for (const auto& [handler, route] : starts)
      for (const std::string& ip : {PHONE_IP, OTHER_IP}) {
        SCOPED_TRACE(route + " by " + ip);
        testkit::LogCapture log;
        expect_reply(call(handler, ip), 503,
                     Json{{"ok", false},
                          {"error", "starting"},
                          {"message", "the hotspot is starting; try again in a moment"}});
        EXPECT_THAT(log.lines(), ElementsAre(fmt::format("INFO {} by {} refused: the coin sessions of the last run "
                                                         "are not finished yet",
                                                         route, ip)));
      }
  };
  {
    SCOPED_TRACE("not taken in");
    all_refused();
    EXPECT_THAT(daemon_->commands(), IsEmpty());
  }
  {
    SCOPED_TRACE("taken in, coins not yet recorded");
    daemon_.reset();
    _watchdog_pass();
    all_refused();
  }
  daemon_.emplace();
  _watchdog_pass();
  EXPECT_EQ(sql_text("SELECT mac, paid_coins FROM vouchers"), PHONE_MAC + "|2");
  EXPECT_EQ(call(insert_coin_start, PHONE_IP).status, 200);
}

// A Done that reaches a restarted portal before it finished the device's
// stored session is told the hotspot is starting, as a start is, however
// the page asks (a purchase's or an extension's Done): the page asks again
// and, once the session is finished, learns its coins were saved and finds
// the code among the device's, from whatever address it asks. A device
// without a stored session is told at once that it has none.
TEST_F(Watchdog, ADoneBeforeTheDevicesStoredSessionIsFinishedIsAnsweredStarting) {
  testkit::FakeCoinDaemon::insert_coins(2);
  sql("INSERT INTO coin_sessions (kind, client_ip, mac, baseline_event_count, started_at, token_hash) "
      "VALUES ('purchase', ?, ?, 0, ?, ?)",
      {PHONE_IP, PHONE_MAC, NOW, coin_token_hash("page")});
  page_tokens()[PHONE_IP] = "page";
  const Json starting{
      {"ok", false}, {"error", "starting"}, {"message", "the hotspot is starting; try again in a moment"}};
  {
    testkit::LogCapture log;
    expect_reply(call(insert_coin_done, PHONE_IP), 503, starting);
    expect_reply(call(extend_done, PHONE_IP), 503, starting);
    EXPECT_THAT(log.lines(), ::testing::Contains("INFO insert-coin/done by 10.0.10.25 answered starting: its coin session of "
                                      "the last run is not finished yet"));
    expect_reply(call(insert_coin_done, OTHER_IP), 400, refusal("no paying session"));
    // The page itself, come back at an address where its device is not
    // known yet, is told to wait too.
    expect_reply(call_with_body(insert_coin_done, "10.0.10.40", "page"), 503, starting);
    EXPECT_EQ(row_count("coin_sessions"), 1);
  }
  _watchdog_pass();
  const Reply after = call(insert_coin_done, PHONE_IP);
  EXPECT_EQ(after.status, 400);
  EXPECT_EQ(after.body["error"], "no paying session");
  EXPECT_EQ(after.body["saved_session"], 1) << after.body.dump();
  const Json waiting = call(api_session, PHONE_IP).body["waiting"];
  ASSERT_EQ(waiting.size(), 1u) << waiting.dump();
  EXPECT_EQ(waiting[0]["session"], 1);
  EXPECT_EQ(waiting[0]["code_end"], sql_text("SELECT code FROM vouchers").substr(5));
}

// The phone now at ip, another device at its old address.
void phone_moves_to(const std::string& ip) {
  testkit::plant_neighbour(PHONE_IP, "aa:bb:cc:dd:ee:77", "eth1");
  testkit::plant_neighbour(ip, PHONE_MAC, "eth1");
}

// Tab A of the phone drops 2 coins and the portal restarts: its start
// finishes A's stored session into a saved code. Whatever the phone does
// next, A's Done and polls name A's own purchase, and the device's list
// names A's code with it.
class SavedPurchase : public Watchdog {
 protected:
  static constexpr std::int64_t A_ID = 1;

  void SetUp() override {
    Watchdog::SetUp();
    if (IsSkipped()) return;
    testkit::FakeCoinDaemon::insert_coins(2);
    sql("INSERT INTO coin_sessions (id, kind, client_ip, mac, baseline_event_count, started_at, token_hash) "
        "VALUES (?, 'purchase', ?, ?, 0, ?, ?)",
        {A_ID, PHONE_IP, PHONE_MAC, NOW, coin_token_hash("page-a")});
    _watchdog_pass();
    a_code_ = sql_text("SELECT code FROM vouchers");
    ASSERT_EQ(a_code_.size(), 8u) << a_code_;
  }

  // Tab B of the same phone buys 1 coin at its address; B's session id.
  std::int64_t second_purchase() {
    at(NOW + 60);
    EXPECT_EQ(call(insert_coin_start, PHONE_IP).status, 200);
    const std::int64_t id = open_purchase_of(PHONE_IP)->id;
    testkit::FakeCoinDaemon::insert_coins(1);
    EXPECT_EQ(call(insert_coin_done, PHONE_IP).status, 200);
    return id;
  }

  // A's page at ip is told its coins were saved; B's purchase, when there
  // is one, keeps its own code.
  void expect_a_named_at(const std::string& ip, std::optional<std::int64_t> b_id) {
    expect_reply(call_with_body(insert_coin_done, ip, "page-a"), 400,
                 Json{{"ok", false}, {"error", "no paying session"}, {"saved_session", A_ID}});
    EXPECT_EQ(call_with_body(api_status, ip, "page-a").body["saved_session"], A_ID);
    expect_reply(call_with_body(insert_coin_done, ip, "page-x"), 400, refusal("no paying session"));
    const Json waiting = call(api_session, ip).body["waiting"];
    ASSERT_EQ(waiting.size(), b_id ? 2u : 1u) << waiting.dump();
    for (const Json& saved : waiting)
      EXPECT_EQ(saved.value("session", Json()), saved["code_end"] == a_code_.substr(5) ? Json(A_ID) : Json(*b_id))
          << waiting.dump();
    // Each sale stands once.
    EXPECT_EQ(sql_text("SELECT paid_coins FROM vouchers ORDER BY paid_coins DESC"), b_id ? "2\n1" : "2");
  }

  std::string a_code_;
};

TEST_F(SavedPurchase, ASecondPurchaseFromTheSameAddressLeavesTheFirstNamed) {
  const std::int64_t b_id = second_purchase();
  expect_a_named_at(PHONE_IP, b_id);
}

TEST_F(SavedPurchase, ThePhoneBackAtAnotherAddressFindsItsPurchaseNamed) {
  phone_moves_to(OTHER_IP);
  expect_a_named_at(OTHER_IP, std::nullopt);
}

TEST_F(SavedPurchase, ThePhoneBackAtAnotherAddressAfterASecondPurchaseFindsBothNamed) {
  const std::int64_t b_id = second_purchase();
  phone_moves_to(OTHER_IP);
  expect_a_named_at(OTHER_IP, b_id);
}

// The box taken back one release, then updated again. The release before
// (its statements word for word) finds this release's last purchase at the
// phone's address and records its own sale there; back on this release,
// each page is told its coins were saved.
TEST_F(SavedPurchase, APurchaseOfEitherReleaseIsNamedAfterGoingBackAndForward) {
  const std::string older_lookup = "SELECT session_id, mac, token_hash FROM credited_purchases WHERE client_ip = ?";
  const std::string older_record =
      "INSERT OR REPLACE INTO credited_purchases (client_ip, session_id, mac, token_hash, voucher_code, credited_at) "
      "VALUES (?, ?, ?, ?, ?, ?)";
  const auto found = db::open_db(true)->execute(older_lookup, {PHONE_IP}).fetchone();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->get_int("session_id"), A_ID);
  EXPECT_EQ(found->get_text("mac"), PHONE_MAC);
  EXPECT_EQ(found->get_text("token_hash"), coin_token_hash("page-a"));

  constexpr std::int64_t B_ID = 2;
  sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source, "
      "rate_combo_json, paid_pesos, paid_coins) VALUES ('OLDERB12', ?, 12, 24, ?, ?, 'pending', 'vend', '[]', 1, 1)",
      {PHONE_MAC, NOW + 60, NOW + 3660});
  sql(older_record, {PHONE_IP, B_ID, PHONE_MAC, coin_token_hash("page-b"), "OLDERB12", NOW + 60});
  state_db::migrate();

  expect_a_named_at(PHONE_IP, B_ID);
  expect_reply(call_with_body(insert_coin_done, PHONE_IP, "page-b"), 400,
               Json{{"ok", false}, {"error", "no paying session"}, {"saved_session", B_ID}});
}

// A purchase the release before credited, the box then updated: its
// record, kept by address, names the purchase's token and device, so the
// page's Done after the update is told of it. A saved code no record names
// (that release's link to it was lost with another purchase at the
// address, or never stored) is not told of, but the Done sends the
// customer to the device's saved codes.
TEST_F(Watchdog, APurchaseCreditedByTheReleaseBeforeIsNamedWhenItsRecordSurvives) {
  sql("DROP TABLE credited_purchases");
  sql("CREATE TABLE credited_purchases (client_ip TEXT NOT NULL PRIMARY KEY, session_id INTEGER NOT NULL, mac TEXT "
      "NOT NULL DEFAULT '', token_hash TEXT NOT NULL, voucher_code TEXT NOT NULL, credited_at INTEGER NOT NULL)");
  for (const std::string code : {"OLDCODE2", "LOSTCOD3"})
    sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source, "
        "rate_combo_json, paid_pesos, paid_coins) VALUES (?, ?, 10, 60, ?, ?, 'pending', 'vend', '[]', 1, 1)",
        {code, PHONE_MAC, NOW - 100, NOW + 3500});
  sql("INSERT INTO credited_purchases VALUES (?, 7, ?, ?, 'OLDCODE2', ?)",
      {PHONE_IP, PHONE_MAC, coin_token_hash("page-old"), NOW - 100});
  state_db::migrate();
  phone_moves_to(OTHER_IP);

  expect_reply(call_with_body(insert_coin_done, OTHER_IP, "page-old"), 400,
               Json{{"ok", false}, {"error", "no paying session"}, {"saved_session", 7}});
  EXPECT_EQ(call_with_body(api_status, OTHER_IP, "page-old").body["saved_session"], 7);
  const Json waiting = call(api_session, OTHER_IP).body["waiting"];
  ASSERT_EQ(waiting.size(), 2u) << waiting.dump();
  for (const Json& saved : waiting)
    EXPECT_EQ(saved.value("session", Json()), saved["code_end"] == "DE2" ? Json(7) : Json()) << waiting.dump();

  expect_reply(call_with_body(insert_coin_done, OTHER_IP, "page-lost"), 400,
               Json{{"ok", false}, {"error", "no paying session"}, {"message", SAVED_FOR_DEVICE}});
  // Once every saved code is named, a Done without a purchase is only told so.
  sql("DELETE FROM vouchers WHERE code = 'LOSTCOD3'");
  expect_reply(call_with_body(insert_coin_done, OTHER_IP, "page-lost"), 400, refusal("no paying session"));
}

// A purchase the box ended on its own, by a restart or because its page went
// quiet, keeps the slot for its device until its countdown would have run
// out: the customer may still be at the slot, and a coin dropped then must
// not go to whoever starts next. The device's own start gets the slot.
TEST_F(Watchdog, TheSlotStaysTheBuyersUntilTheirCountdownWouldHaveRunOut) {
  struct Case {
    std::string name;
    std::function<void(Watchdog&)> open;
    std::int64_t ended_at;
  };
  const Case cases[] = {
      // First: an earlier run's rows are taken in once per process.
      {"a restart", [](Watchdog&) {
         sql("INSERT INTO coin_sessions (kind, client_ip, mac, baseline_event_count, started_at, token_hash) "
             "VALUES ('purchase', ?, ?, 0, ?, ?)",
             {PHONE_IP, PHONE_MAC, NOW, coin_token_hash("page")});
       },
       NOW + 12},
      {"a quiet page", [](Watchdog&) { ASSERT_EQ(call(insert_coin_start, PHONE_IP).status, 200); }, NOW + 26},
  };
  settings_store::set_value("portal_coin_countdown_secs", 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    settings_store::set_value("portal_coin_countdown_secs", 30);
    at(NOW);
    c.open(*this);
    at(NOW + 10);
    testkit::FakeCoinDaemon::insert_coins(2);
    at(c.ended_at);
    {
      testkit::LogCapture log;
      _watchdog_pass();
      EXPECT_TRUE(log.contains(fmt::format("INFO coin slot held for {} until its countdown runs out ({}s)", PHONE_MAC,
                                           NOW + 40 - c.ended_at)))
          << log.text();
    }
    EXPECT_EQ(sql_text("SELECT mac, paid_coins FROM vouchers"), PHONE_MAC + "|2");
    daemon_->clear();
    // The countdown's last second, 30 s after the last coin.
    at(NOW + 40);
    {
      testkit::LogCapture log;
      expect_reply(call(insert_coin_start, OTHER_IP), 409,
                   Json{{"ok", false}, {"error", "slot_busy"}, {"message", "Coinslot in use"}, {"wait_seconds", 0}});
      EXPECT_THAT(log.lines(), ElementsAre("INFO insert-coin/start by 10.0.10.30 blocked: slot held for "
                                           "aa:bb:cc:dd:ee:01 until its countdown runs out"));
    }
    EXPECT_THAT(daemon_->commands(), ::testing::Not(::testing::Contains("slot on")));
    at(NOW + 41);
    ASSERT_EQ(call(insert_coin_start, OTHER_IP).status, 200);
    ASSERT_EQ(call(insert_coin_cancel, OTHER_IP).status, 200);
  }
  // Within the hold the device itself starts again, and its coins are its own.
  reset_state();
  at(NOW);
  ASSERT_EQ(call(insert_coin_start, PHONE_IP).status, 200);
  testkit::FakeCoinDaemon::insert_coins(1);
  at(NOW + 16);
  _watchdog_pass();
  at(NOW + 20);
  EXPECT_EQ(call(insert_coin_start, OTHER_IP).status, 409);
  ASSERT_EQ(call(insert_coin_start, PHONE_IP).status, 200);
  testkit::FakeCoinDaemon::insert_coins(3);
  const Reply done = call(insert_coin_done, PHONE_IP);
  ASSERT_EQ(done.status, 200) << done.body.dump();
  EXPECT_EQ(voucher_row(done.body["voucher"]["code"])["paid_coins"], 3);
  EXPECT_EQ(voucher_row(done.body["voucher"]["code"])["mac"], PHONE_MAC);
  // Its own start ended the hold: the slot is free for the next customer.
  EXPECT_EQ(call(insert_coin_start, OTHER_IP).status, 200);
}

// Made-up devices that start one after another, each the moment the box
// ends the previous one's empty session, never keep the slot from a
// customer who asks for it meanwhile: the customer gets it at the next
// turn, before every device that held it empty in the last few minutes,
// and before any device that did not ask while it was taken.
TEST_F(Watchdog, ACustomerWhoAskedGetsTheSlotBeforeDevicesThatHeldItEmpty) {
  const std::vector<std::pair<std::string, std::string>> made_up = {
      {"10.0.10.41", "02:00:00:00:00:41"}, {"10.0.10.42", "02:00:00:00:00:42"}, {"10.0.10.43", "02:00:00:00:00:43"}};
  for (const auto& [ip, mac] : made_up) testkit::plant_neighbour(ip, mac, "eth1");
  settings_store::set_value("portal_coin_countdown_secs", 30);
  at(NOW);
  ASSERT_EQ(call(insert_coin_start, made_up[0].first).status, 200);
  // The customer's page asks every 3 s while it waits; the rotation's next
  // device asks the moment the slot is free.
  std::optional<std::int64_t> got_it_at;
  std::size_t next = 1;
  for (std::int64_t t = NOW + 3; t <= NOW + 120 && !got_it_at; t += 3) {
    at(t);
    _watchdog_pass();
    if (!holder()) {
      testkit::LogCapture log;
      const auto& [ip, mac] = made_up[next % made_up.size()];
      EXPECT_EQ(call(insert_coin_start, ip).status, 409) << t - NOW;
      EXPECT_THAT(log.lines(), ElementsAre(fmt::format("INFO insert-coin/start by {} blocked: {} is before it in "
                                                       "line for the slot",
                                                       ip, PHONE_MAC)));
      ++next;
    }
    const Reply asked = call(insert_coin_start, PHONE_IP);
    if (asked.status == 200) got_it_at = t;
  }
  // The first empty session ended when its page had been quiet 15 s; the
  // customer's next ask got the slot.
  ASSERT_TRUE(got_it_at);
  EXPECT_EQ(*got_it_at, NOW + 18);
}

// The turn: first asked, first served, devices that held the slot empty
// within the last EMPTY_HOLD_COOL_OFF_SECS last; a device that stops asking
// leaves the line; alone, a device gets the slot again at once.
TEST_F(CoinSessionTable, TheLineGoesByFirstAskExceptForRecentEmptyHolders) {
  struct Ask {
    std::string device;
    std::int64_t at;
  };
  struct Case {
    std::string name;
    std::vector<Ask> asks;
    std::vector<std::pair<std::string, std::int64_t>> held_empty;
    std::int64_t turn_at;
    std::optional<std::string> before_c;  // the device before "C" then
  };
  const Case cases[] = {
      {"nobody else asked", {}, {}, NOW, std::nullopt},
      {"the first to ask", {{"A", NOW - 5}, {"B", NOW - 3}}, {}, NOW, "A"},
      {"an earlier ask of a recent empty holder", {{"A", NOW - 5}}, {{"A", NOW - 30}}, NOW, std::nullopt},
      {"an empty hold longer ago than the cool-off", {{"A", NOW - 5}}, {{"A", NOW - EMPTY_HOLD_COOL_OFF_SECS - 1}},
       NOW, "A"},
      {"a device that stopped asking", {{"A", NOW - SLOT_LINE_LAPSE_SECS - 1}}, {}, NOW, std::nullopt},
      {"a device that asked again in time", {{"A", NOW - 20}, {"A", NOW - SLOT_LINE_LAPSE_SECS}}, {}, NOW, "A"},
      {"alone, a recent empty holder", {}, {{"C", NOW - 1}}, NOW, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoinSessions sessions;
    for (const auto& [device, at] : c.held_empty) sessions.held_empty(device, at);
    for (const auto& ask : c.asks) sessions.ask_for_slot(ask.device, ask.at);
    EXPECT_EQ(sessions.turn_before("C", c.turn_at), c.before_c);
  }
  // The device whose turn it is leaves the line; one refused keeps its place.
  CoinSessions sessions;
  sessions.ask_for_slot("A", NOW);
  EXPECT_EQ(sessions.turn_before("B", NOW + 1), "A");
  EXPECT_EQ(sessions.turn_before("A", NOW + 2), std::nullopt);
  EXPECT_EQ(sessions.turn_before("C", NOW + 3), "B");
  EXPECT_EQ(sessions.turn_before("B", NOW + 4), std::nullopt);
  // A device the slot is held for (its session was ended by the box) goes first.
  sessions.ask_for_slot("D", NOW + 5);
  sessions.hold_slot_for("E", NOW + 20);
  EXPECT_EQ(sessions.turn_before("E", NOW + 6), std::nullopt);
}

// A purchase an earlier release stored, in its table without tokens: the
// table is brought up to date and the purchase finished for its device,
// whose saved code no page can be told of, but its next visit finds.
TEST_F(Watchdog, APurchaseStoredByAnEarlierReleaseIsFinishedForItsDevice) {
  sql("DROP TABLE coin_sessions");
  sql("CREATE TABLE coin_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, client_ip TEXT NOT "
      "NULL, mac TEXT NOT NULL DEFAULT '', voucher_code TEXT, baseline_event_count INTEGER NOT NULL, started_at "
      "INTEGER NOT NULL)");
  sql("INSERT INTO coin_sessions (kind, client_ip, mac, baseline_event_count, started_at) "
      "VALUES ('purchase', ?, ?, 0, ?)",
      {PHONE_IP, PHONE_MAC, NOW});
  testkit::FakeCoinDaemon::insert_coins(5);
  testkit::LogCapture log;
  _watchdog_pass();
  EXPECT_TRUE(log.contains("INFO schema migration: ALTER TABLE coin_sessions ADD COLUMN token_hash")) << log.text();
  EXPECT_TRUE(log.contains("INFO stored purchase session 1 of 10.0.10.25 (MAC aa:bb:cc:dd:ee:01) finished: 5 coins"))
      << log.text();
  EXPECT_EQ(sql_text("SELECT mac, status, paid_coins FROM vouchers"), PHONE_MAC + "|pending|5");
  EXPECT_EQ(row_count("coin_sessions"), 0);
  EXPECT_EQ(call(api_status, PHONE_IP).body["saved_session"], nullptr);
  // New sessions store their token's hash in the upgraded table.
  ASSERT_EQ(call(insert_coin_start, PHONE_IP).status, 200);
  EXPECT_EQ(sql_text("SELECT token_hash FROM coin_sessions"), coin_token_hash(page_tokens()[PHONE_IP]));
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// The clock stays put while the thread may read it.
TEST_F(Watchdog, RunsOnOneNamedThreadThatPrunesBySelf) {
  at(NOW + 100);
  coin_sessions().open_purchase(PHONE_IP, 0);
  at(NOW + 200);
  start_watchdog();
  start_watchdog();
  const auto names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "paying-session-"), 1);
  // The abuse record is the pass's last step; the next pass is a tick away.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3 * WATCHDOG_TICK_SECS);
  while (!fail_count(PHONE_KEY) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fail_count(PHONE_KEY), 1);
  EXPECT_EQ(holder(), std::nullopt);
  // Then each pass asks whether the slot is off.
  const auto commands = daemon_->commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.front(), "slot off");
  EXPECT_EQ(std::count(commands.begin() + 1, commands.end(), "status"), std::ssize(commands) - 1);
}

}  // namespace
}  // namespace quillet::quillet_portal
