// The coin path with the real coin service (the lab feeder: the service on
// an in-memory chip that drops coins on command) and the portal's purchase
// handlers: coins paid while the database is locked, and a coin service
// killed before it could record them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "coin/pulse_journal.h"
#include "coin_feeder.h"
#include "state_db/state_db.h"
#include "coin_link/coin_link.h"
#include "platform/db.h"
#include "platform/read_file.h"
#include "portal/coin_sessions.h"
#include "portal/coin_token.h"
#include "portal/purchase.h"
#include "running_program.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testkit::RunningProgram;
using testkit::wait_until;
using feeder_test::coin_rows;
using feeder_test::feed;
using feeder_test::FEEDER;
using feeder_test::WriteLock;

const std::string PHONE_IP = "10.0.10.25";

std::vector<std::string> journal_seqs() {
  std::vector<std::string> out;
  for (const auto& row :
       db::open_db(true)->execute("SELECT journal_seq FROM coin_events ORDER BY journal_seq").fetchall())
    out.push_back(row[0].as_text().value_or("NULL"));
  return out;
}

std::size_t journal_entries() {
  if (!fs::exists(quillet_coin::PULSE_JOURNAL_PATH)) return 0;
  const std::string text = read_file(quillet_coin::PULSE_JOURNAL_PATH);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class CoinPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db()->close();
    // A box with a coin slot, whatever this machine's board would default to.
    settings_store::set_value("device_role", "vendo");
  }

  std::unique_ptr<RunningProgram> start_feeder() {
    auto feeder = std::make_unique<RunningProgram>(FEEDER);
    EXPECT_TRUE(feeder->wait_for("ipc: listening on /run/quillet/coin.sock")) << feeder->output();
    return feeder;
  }
};

struct Reply {
  int status;
  nlohmann::json body;
};

const std::string OTHER_IP = "10.0.10.30";

// A request as the client's page makes it, with the coin token it keeps
// from its last start's answer.
Reply call(void (*handler)(const web::Request&, web::Response&), const std::string& peer = PHONE_IP) {
  static std::map<std::string, std::string> tokens;
  web::Request request;
  request.remote_addr = peer;
  if (const auto token = tokens.find(peer); token != tokens.end())
    request.set_header(quillet_portal::COIN_TOKEN_HEADER, token->second);
  web::Response response;
  handler(request, response);
  auto body = nlohmann::json::parse(response.body);
  if (body.contains("token")) tokens[peer] = body["token"];
  return {response.status, std::move(body)};
}

std::int64_t abuse_rows() {
  return *(*db::open_db(true)->execute("SELECT COUNT(*) FROM abuse_throttle").fetchone())[0].as_int();
}

}  // namespace

// The customer taps Done right after the last coins while another writer
// holds the database: Done waits until the coin service has recorded them,
// and the voucher is paid with every coin.
TEST_F(CoinPath, ADoneDuringALockCountsEveryCoinPaidBeforeIt) {
  auto feeder = start_feeder();
  ASSERT_EQ(call(quillet_portal::insert_coin_start).status, 200);
  WriteLock lock;
  ASSERT_EQ(feed(3), "ok 3");
  auto done = std::async(std::launch::async, [] { return call(quillet_portal::insert_coin_done); });
  ASSERT_TRUE(feeder->wait_for("WARNING coin_events insert failed (database is locked); retrying"));
  lock.release();
  const Reply reply = done.get();
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  const std::string code = reply.body["voucher"]["code"];
  EXPECT_EQ(db::open_db(true)->execute("SELECT paid_coins FROM vouchers WHERE code = ?", {code}).fetchone()->get_int(
                "paid_coins"),
            3);
  EXPECT_EQ(coin_rows(), 3) << feeder->output();
  EXPECT_EQ(quillet_portal::coin_sessions()._slot_holder_other_than("nobody"), std::nullopt);
  EXPECT_EQ(feed(1), "err slot off");
}

// The customer cancels right after a coin while another writer holds the
// database past the coin service's settle bound: the coin has no row yet,
// so cancel answers 503 and keeps the session. Nothing is counted against
// the customer, and the next customer is not credited that coin.
TEST_F(CoinPath, ACancelBeforeTheCoinsAreRecordedKeepsTheSession) {
  auto feeder = start_feeder();
  ASSERT_EQ(call(quillet_portal::insert_coin_start).status, 200);
  {
    WriteLock lock;
    ASSERT_EQ(feed(3), "ok 3");
    ASSERT_TRUE(feeder->wait_for("WARNING coin_events insert failed (database is locked); retrying"));
    auto cancel = std::async(std::launch::async, [] { return call(quillet_portal::insert_coin_cancel); });
    // The switch-off was answered "not recorded": the reply is on its way.
    ASSERT_TRUE(feeder->wait_for("slot off: coins accepted before it are not all recorded yet"))
        << feeder->output();
    lock.release();
    const Reply refused = cancel.get();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body["error"], "coins are still being recorded, try again");
  }
  EXPECT_EQ(quillet_portal::coin_sessions()._slot_holder_other_than("nobody"), PHONE_IP);
  EXPECT_EQ(abuse_rows(), 0);
  ASSERT_TRUE(wait_until([] { return coin_rows() == 3; })) << feeder->output();
  // Still the customer's: another customer cannot start meanwhile.
  EXPECT_EQ(call(quillet_portal::insert_coin_start, OTHER_IP).status, 409);

  const Reply cancelled = call(quillet_portal::insert_coin_cancel);
  EXPECT_EQ(cancelled.status, 200) << cancelled.body.dump();
  EXPECT_EQ(quillet_portal::coin_sessions()._slot_holder_other_than("nobody"), std::nullopt);
  EXPECT_EQ(abuse_rows(), 0);
  ASSERT_EQ(call(quillet_portal::insert_coin_start, OTHER_IP).status, 200);
  EXPECT_EQ(call(quillet_portal::insert_coin_done, OTHER_IP).body["error"], "no coins inserted");
}

// The feeder stands in for an acceptor, which takes no coin into a slot
// that is off: a slot switched off in the middle of a handful of coins
// gets none of those still in the customer's hand. Every coin the feeder
// says it dropped is recorded, and no other.
TEST_F(CoinPath, TheFeederDropsNoCoinAfterTheSlotGoesOffMidInsert) {
  auto feeder = start_feeder();
  coin_link::slot_on();
  auto feeding = std::async(std::launch::async, [] { return feed(20); });
  ASSERT_TRUE(wait_until([] { return coin_rows() >= 2; })) << feeder->output();
  // Answered once every coin dropped before it is recorded.
  coin_link::slot_off();
  const std::int64_t recorded = coin_rows();
  EXPECT_LT(recorded, 20);
  EXPECT_EQ(feeding.get(), fmt::format("err slot off after {} coins", recorded));
  coin_link::slot_off();
  EXPECT_EQ(coin_rows(), recorded) << feeder->output();
  EXPECT_EQ(feed(1), "err slot off");
}

// Killed while the database is locked, the coin service has only journaled
// the coins; its next start records each of them once.
TEST_F(CoinPath, AKilledCoinServiceRecordsEveryAcceptedCoinOnceAfterItsRestart) {
  {
    auto feeder = start_feeder();
    coin_link::slot_on();
    WriteLock lock;
    ASSERT_EQ(feed(3), "ok 3");
    ASSERT_TRUE(wait_until([] { return journal_entries() == 3; }));
    feeder->signal(SIGKILL);
    feeder->wait();
    lock.release();
  }
  EXPECT_EQ(coin_rows(), 0);
  {
    auto feeder = start_feeder();
    EXPECT_NE(feeder->output().find("WARNING coin journal: recorded 3 accepted pulse(s) that had no row"),
              std::string::npos)
        << feeder->output();
    EXPECT_EQ(journal_seqs(), (std::vector<std::string>{"1", "2", "3"}));
    // The next coin numbers on.
    coin_link::slot_on();
    ASSERT_EQ(feed(1), "ok 1");
    ASSERT_TRUE(wait_until([] { return coin_rows() == 4; }));
    EXPECT_EQ(feeder->stop(), 0);
  }
  // A further start finds nothing left to record.
  auto feeder = start_feeder();
  EXPECT_EQ(feeder->output().find("coin journal: recorded"), std::string::npos) << feeder->output();
  EXPECT_EQ(journal_seqs(), (std::vector<std::string>{"1", "2", "3", "4"}));
}

}  // namespace quillet
