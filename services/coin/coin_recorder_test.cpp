#include "coin/coin_recorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "state_db/state_db.h"
#include "log_capture.h"
#include "platform/read_file.h"
#include "running_program.h"
#include "write_lock.h"

using namespace quillet;
using namespace quillet::quillet_coin;
using quillet::state_db::init_db;
namespace fs = std::filesystem;

namespace {

using quillet::testkit::wait_until;

// "seq:ts_unix:ts_ns" per row with a seq, in id order.
std::vector<std::string> journaled_rows() {
  auto conn = db::open_db(true);
  std::vector<std::string> out;
  for (const auto& r : conn->execute("SELECT journal_seq, ts_unix, ts_monotonic_ns FROM coin_events "
                                     "WHERE journal_seq IS NOT NULL ORDER BY id")
                           .fetchall())
    out.push_back(*r[0].as_text() + ":" + *r[1].as_text() + ":" + *r[2].as_text());
  return out;
}

std::int64_t row_count() {
  return *(*db::open_db(true)->execute("SELECT COUNT(*) FROM coin_events").fetchone())[0].as_int();
}

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override { init_db()->close(); }

  std::unique_ptr<CoinRecorder> recorder(std::int64_t next_seq = 1, SyncFile sync = {}) {
    return std::make_unique<CoinRecorder>(init_db(), std::make_unique<PulseJournal>(PULSE_JOURNAL_PATH, sync), stats,
                                          next_seq, [this] { ++failures; }, [this] { ++wakes; });
  }

  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  std::atomic<int> failures{0};
  std::atomic<int> wakes{0};
};

}  // namespace

TEST_F(Recorder, StartRecordsEveryJournaledPulseWithoutARowOnceAndEmptiesTheJournal) {
  {
    auto conn = init_db();
    // A row without a seq from before the journal, and two journaled pulses
    // that were recorded before the service died.
    conn->execute("INSERT INTO coin_events(ts_unix, ts_monotonic_ns) VALUES (90, 9)");
    conn->commit();
    insert_coin_event(*conn, 100, 10, 1);
    insert_coin_event(*conn, 100, 20, 2);
  }
  // The power went while the last entry was written.
  std::ofstream(PULSE_JOURNAL_PATH) << "1 100 10\n2 100 20\n3 101 30\n4 101 40\n5 10";
  testkit::LogCapture logs;
  {
    PulseJournal journal;
    auto conn = init_db();
    EXPECT_EQ(replay_journal(*conn, journal), 5);
  }
  EXPECT_EQ(journaled_rows(), (std::vector<std::string>{"1:100:10", "2:100:20", "3:101:30", "4:101:40"}));
  EXPECT_EQ(row_count(), 5);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"WARNING coin journal: cut the unfinished last entry '5 10'",
                                                     "WARNING coin journal: recorded 2 accepted pulse(s) that had no row"}));
  EXPECT_EQ(fs::file_size(PULSE_JOURNAL_PATH), 0u);

  // A second start finds nothing to do and numbers on after the rows.
  PulseJournal journal;
  auto conn = init_db();
  EXPECT_EQ(replay_journal(*conn, journal), 5);
  EXPECT_EQ(row_count(), 5);
  // The database refuses a second row for one pulse whatever the caller does.
  EXPECT_THROW(insert_coin_event(*conn, 101, 30, 3), db::DbError);
}

// The power went while an entry was written, after every earlier entry had
// its row and the journal was emptied: the torn line alone is left. The next
// pulse's entry must stay readable, so a start after a kill records it.
TEST_F(Recorder, ATornLastLineIsCutAtOpenSoTheNextEntryStaysReadable) {
  struct Case {
    const char* name;
    std::string journal;
    std::string after_open;
  };
  const std::vector<Case> cases = {
      {"torn line alone", "3 17", ""},
      {"torn after whole entries", "1 100 10\n2 100 20\n3 1", "1 100 10\n2 100 20\n"},
      {"whole entries", "1 100 10\n", "1 100 10\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto conn = db::open_db(false);
      conn->execute("DELETE FROM coin_events");
      conn->commit();
    }
    std::ofstream(PULSE_JOURNAL_PATH, std::ios::trunc) << c.journal;
    {
      PulseJournal journal;
      EXPECT_EQ(read_file(PULSE_JOURNAL_PATH), c.after_open);
      auto conn = init_db();
      const std::int64_t seq = replay_journal(*conn, journal);
      journal.append({seq, 1797310925, 77});
    }
    // Killed before the pulse's row: the next start records it.
    testkit::LogCapture logs;
    PulseJournal journal;
    auto conn = init_db();
    replay_journal(*conn, journal);
    const auto rows = journaled_rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(rows.back().ends_with(":1797310925:77")) << rows.back();
    EXPECT_FALSE(logs.contains("unreadable")) << logs.text();
  }
}

TEST_F(Recorder, PulsesAreJournaledAtOnceWhileTheDatabaseIsLockedAndASettleWaitsForTheirRows) {
  auto rec = recorder(7);
  rec->start();
  // The pulse loop's edge waits, one after another.
  std::atomic<bool> looping{true};
  std::thread loop([&] {
    while (looping) {
      rec->begin_pass();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      rec->edges_read();
      rec->end_pass();
    }
  });
  // Another process holds the file past several busy waits.
  testkit::WriteLockElsewhere blocker;
  testkit::LogCapture logs;

  rec->accept(1700000000, 5'000'000'000);
  rec->accept(1700000001, 5'200'000'000);
  EXPECT_EQ(read_file(PULSE_JOURNAL_PATH), "7 1700000000 5000000000\n8 1700000001 5200000000\n");
  // No row can be written yet: the bound runs out.
  EXPECT_FALSE(rec->settle(std::chrono::milliseconds(300)));

  auto settled = std::async(std::launch::async, [&] { return rec->settle(std::chrono::seconds(60)); });
  ASSERT_TRUE(wait_until([&] { return logs.contains("WARNING coin_events insert failed (database is locked)"); }));
  EXPECT_EQ(settled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  blocker.release();
  EXPECT_TRUE(settled.get());
  // Answered only once both rows are in.
  EXPECT_EQ(journaled_rows(), (std::vector<std::string>{"7:1700000000:5000000000", "8:1700000001:5200000000"}));
  EXPECT_EQ(stats->accepted, 2);
  EXPECT_TRUE(logs.contains("INFO coin pulse #2 (ts_unix=1700000001)"));
  EXPECT_TRUE(wait_until([] { return fs::file_size(PULSE_JOURNAL_PATH) == 0; }));
  EXPECT_EQ(failures, 0);
  looping = false;
  loop.join();
  rec->stop();
}

// An edge of a coin that came before the switch-off may still wait in the
// kernel's buffer: a settle needs an edge wait that ends after it was asked.
TEST_F(Recorder, ASettleNeedsAnEdgeWaitEndingAfterIt) {
  auto rec = recorder();
  rec->start();
  EXPECT_FALSE(rec->settle(std::chrono::milliseconds(300)));
  // Asked while the loop handles edges it read: the pass in hand is not
  // enough, an edge that came meanwhile is read by the next wait.
  rec->begin_pass();
  rec->edges_read();
  auto handling = std::async(std::launch::async, [&] { return rec->settle(std::chrono::seconds(60)); });
  rec->end_pass();
  EXPECT_EQ(handling.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  rec->begin_pass();
  rec->edges_read();
  rec->end_pass();
  EXPECT_TRUE(handling.get());
  std::atomic<bool> looping{true};
  std::thread loop([&] {
    while (looping) {
      rec->begin_pass();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      rec->edges_read();
      rec->end_pass();
    }
  });
  EXPECT_TRUE(rec->settle(std::chrono::seconds(60)));
  looping = false;
  loop.join();
  rec->stop();
}

TEST_F(Recorder, AFailedWriteStopsTheWriterAndKeepsThePulseInTheJournal) {
  auto rec = recorder();
  rec->start();
  {
    auto conn = db::open_db(false);
    conn->execute("ALTER TABLE coin_events RENAME TO coin_events_away");
    conn->commit();
  }
  rec->begin_pass();
  rec->edges_read();
  rec->accept(1700000000, 5'000'000'000);
  rec->end_pass();
  ASSERT_TRUE(wait_until([&] { return failures == 1; }));
  EXPECT_FALSE(rec->settle(std::chrono::seconds(60)));
  ASSERT_TRUE(rec->failure());
  EXPECT_THROW(std::rethrow_exception(rec->failure()), db::DbError);
  EXPECT_EQ(stats->accepted, 0);
  rec->stop();
  EXPECT_EQ(read_file(PULSE_JOURNAL_PATH), "1 1700000000 5000000000\n");

  // The next start records it.
  {
    auto conn = db::open_db(false);
    conn->execute("ALTER TABLE coin_events_away RENAME TO coin_events");
    conn->commit();
  }
  auto conn = init_db();
  PulseJournal journal;
  EXPECT_EQ(replay_journal(*conn, journal), 2);
  EXPECT_EQ(journaled_rows(), std::vector<std::string>{"1:1700000000:5000000000"});
}

// The disk refuses to sync: neither the pulses written before nor any later
// pulse counts as accepted, and the ERROR at the stop counts them all.
TEST_F(Recorder, ASyncThatFailsCountsEveryPulseNotOnTheDiskOnce) {
  auto rec = recorder(1, [](int) {
    errno = EIO;
    return -1;
  });
  rec->start();
  testkit::LogCapture logs;
  rec->accept(1700000000, 5'000'000'000);
  rec->accept(1700000000, 5'200'000'000);
  ASSERT_TRUE(wait_until([&] { return failures == 1; }));
  rec->accept(1700000001, 5'400'000'000);
  EXPECT_FALSE(rec->settle(std::chrono::seconds(60)));
  rec->stop();
  EXPECT_EQ(failures, 1);
  EXPECT_THROW(std::rethrow_exception(rec->failure()), std::system_error);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"ERROR coin journal: 3 accepted pulse(s) could not be saved (sync "
                                                   "/var/lib/quillet/coin-pulses.journal: Input/output error); the "
                                                   "slot is off"});
  EXPECT_EQ(row_count(), 0);
  EXPECT_EQ(stats->accepted, 0);
}

// A switch-off with nothing on its way: the loop's edge wait, which would
// not end on its own here, is woken, and the settle answers.
TEST_F(Recorder, ASettleWakesTheEdgeWaitInProgress) {
  auto rec = recorder();
  rec->start();
  std::atomic<bool> looping{true};
  std::thread loop([&] {
    // A wake that comes between two waits ends the next one.
    int consumed = 0;
    while (looping) {
      rec->begin_pass();
      while (wakes == consumed && looping) std::this_thread::yield();
      consumed = wakes;
      rec->edges_read();
      rec->end_pass();
    }
  });
  EXPECT_TRUE(rec->settle(std::chrono::seconds(60)));
  EXPECT_TRUE(rec->settle(std::chrono::seconds(60)));
  looping = false;
  loop.join();
  rec->stop();
}
