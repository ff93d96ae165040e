#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "coin/ipc_server.h"
#include "coin/pulse_journal.h"
#include "platform/db.h"

namespace quillet::quillet_coin {

// How long a switch-off waits for the pulses accepted before it to be
// recorded before it answers that they are not.
inline constexpr std::chrono::milliseconds SETTLE_BOUND{10'000};

// One coin_events row for the pulse, committed (the connection's autocommit
// in effect); the unique seq makes a second insert of it fail.
void insert_coin_event(db::Connection& conn, std::int64_t ts_unix, std::int64_t ts_monotonic_ns,
                       std::int64_t journal_seq);
// Records every pulse once with its seq; a busy database is retried after
// a few waits, any other error (or the last busy one) is thrown.
void record_coin(db::Connection& conn, const Pulse& pulse);

// Records, in one transaction, every journaled pulse that has no row yet;
// gives the seq of the next pulse.
std::int64_t replay_journal(db::Connection& conn, PulseJournal& journal);

// Between the pulse loop and the database: the loop writes each accepted
// pulse to the journal and queues it, and never waits on the disk or the
// database. A sync thread puts the written entries on the disk in batches;
// a writer thread records each pulse whose entry is on the disk into
// coin_events. The socket thread asks, at a switch-off, for every pulse
// accepted before it to be recorded.
class CoinRecorder {
 public:
  // on_failure runs once, on the thread that met the first failure: a
  // pulse that cannot be written to the journal or synced (no later pulse
  // is journaled then), or one that cannot be recorded (the writer stops;
  // the pulse stays in the journal).
  // wake_loop ends the pulse loop's edge wait in progress, or else its next
  // one, at once.
  CoinRecorder(std::unique_ptr<db::Connection> conn, std::unique_ptr<PulseJournal> journal,
               std::shared_ptr<Stats> stats, std::int64_t next_seq, std::function<void()> on_failure,
               std::function<void()> wake_loop);
  ~CoinRecorder();
  CoinRecorder(const CoinRecorder&) = delete;
  CoinRecorder& operator=(const CoinRecorder&) = delete;

  void start();
  // Puts the entries written so far on the disk, ends the writer after the
  // pulse in hand and closes the connection; queued pulses stay in the
  // journal for the next start. Logs one ERROR with the number of pulses
  // that could not be journaled, if any.
  void stop();
  // The error that stopped the writer, if any.
  std::exception_ptr failure() const;

  // The pulse loop: one pass is one edge wait (begin_pass to edges_read)
  // and the handling of the edges it read (to end_pass).
  void begin_pass();
  void edges_read();
  // Writes the pulse to the journal and queues it for the sync. A pulse
  // that cannot be written, or comes after one, is counted as not saved.
  void accept(std::int64_t ts_unix, std::int64_t ts_ns);
  void end_pass();

  // Wakes the loop; the edges read by the edge wait in progress (or, while
  // the loop is not waiting, by its next wait) are handled and every
  // accepted pulse is recorded: true, or false when that takes longer than
  // bound or the writer has stopped.
  bool settle(std::chrono::milliseconds bound = SETTLE_BOUND);

 private:
  void sync_loop();
  void write_loop();
  void fail(std::exception_ptr error);
  // Called with mutex_ held.
  void journal_failed(std::int64_t unsaved, const std::exception& error);

  std::unique_ptr<db::Connection> conn_;
  std::unique_ptr<PulseJournal> journal_;
  std::shared_ptr<Stats> stats_;
  std::function<void()> on_failure_;
  std::function<void()> wake_loop_;
  std::int64_t next_seq_;  // the pulse loop's alone

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pulse> queue_;     // written to the journal, not yet recorded
  std::int64_t written_ = 0;   // seq of the newest pulse written to the journal
  std::int64_t synced_ = 0;    // seq of the newest pulse on the disk
  std::int64_t recorded_ = 0;  // seq of the newest pulse recorded
  std::uint64_t passes_begun_ = 0;
  std::uint64_t passes_ended_ = 0;
  bool waiting_ = false;  // inside the edge wait of the current pass
  bool stopping_ = false;
  std::exception_ptr failure_;
  // Pulses accepted but never on the disk, once the journal failed.
  bool journal_failed_ = false;
  std::int64_t unsaved_ = 0;
  std::string journal_error_;
  std::thread syncer_;
  std::thread writer_;
};

}  // namespace quillet::quillet_coin
