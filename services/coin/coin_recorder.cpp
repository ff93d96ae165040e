#include "coin/coin_recorder.h"

#include <pthread.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "platform/logging.h"

namespace quillet::quillet_coin {
namespace {

// A coin is money: a busy database gets a few more tries (each after the
// connection's own 5 s busy wait) before the insert counts as failed.
constexpr std::chrono::milliseconds INSERT_BACKOFF[] = {std::chrono::milliseconds(250),
                                                        std::chrono::milliseconds(750),
                                                        std::chrono::milliseconds(1500)};

bool is_busy(const db::DbError& e) {
  const std::string_view what = e.what();
  // SQLITE_BUSY and SQLITE_LOCKED in SQLite's own words.
  return what.find("database is locked") != std::string_view::npos ||
         what.find("database table is locked") != std::string_view::npos;
}

void rollback_quietly(db::Connection& conn) {
  try {
    conn.rollback();
  } catch (const db::DbError&) {
    // The failed write is what gets reported.
  }
}

}  // namespace

void insert_coin_event(db::Connection& conn, std::int64_t ts_unix, std::int64_t ts_monotonic_ns,
                       std::int64_t journal_seq) {
  conn.execute("INSERT INTO coin_events(ts_unix, ts_monotonic_ns, journal_seq) VALUES (?, ?, ?)",
               {ts_unix, ts_monotonic_ns, journal_seq});
  // Each coin is durable and visible to the portal as soon as it is recorded.
  conn.commit();
}

void record_coin(db::Connection& conn, const Pulse& pulse) {
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      insert_coin_event(conn, pulse.ts_unix, pulse.ts_ns, pulse.seq);
      return;
    } catch (const db::DbError& e) {
      rollback_quietly(conn);
      if (!is_busy(e) || attempt == std::size(INSERT_BACKOFF)) throw;
      logging::warning("coin_events insert failed ({}); retrying", e.what());
      std::this_thread::sleep_for(INSERT_BACKOFF[attempt]);
    }
  }
}

std::int64_t replay_journal(db::Connection& conn, PulseJournal& journal) {
  const std::int64_t recorded =
      (*conn.execute("SELECT COALESCE(MAX(journal_seq), 0) FROM coin_events").fetchone())[0].as_int().value_or(0);
  const auto entries = journal.entries();
  std::int64_t newest = recorded;
  int replayed = 0;
  try {
    for (const Pulse& p : entries) {
      if (p.seq > recorded) {
        conn.execute("INSERT INTO coin_events(ts_unix, ts_monotonic_ns, journal_seq) VALUES (?, ?, ?)",
                     {p.ts_unix, p.ts_ns, p.seq});
        ++replayed;
      }
      newest = std::max(newest, p.seq);
    }
    conn.commit();
  } catch (const db::DbError&) {
    rollback_quietly(conn);
    throw;
  }
  if (replayed > 0) logging::warning("coin journal: recorded {} accepted pulse(s) that had no row", replayed);
  if (!entries.empty()) journal.compact(entries.back().seq);
  return newest + 1;
}

CoinRecorder::CoinRecorder(std::unique_ptr<db::Connection> conn, std::unique_ptr<PulseJournal> journal,
                           std::shared_ptr<Stats> stats, std::int64_t next_seq, std::function<void()> on_failure,
                           std::function<void()> wake_loop)
    : conn_(std::move(conn)),
      journal_(std::move(journal)),
      stats_(std::move(stats)),
      on_failure_(std::move(on_failure)),
      wake_loop_(std::move(wake_loop)),
      next_seq_(next_seq),
      written_(next_seq - 1),
      synced_(next_seq - 1),
      recorded_(next_seq - 1) {}

CoinRecorder::~CoinRecorder() { stop(); }

void CoinRecorder::start() {
  syncer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "coin-sync");
    sync_loop();
  });
  writer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "coin-writer");
    write_loop();
  });
}

void CoinRecorder::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (syncer_.joinable()) syncer_.join();
  if (writer_.joinable()) writer_.join();
  if (conn_) conn_->close();
  std::lock_guard lock(mutex_);
  if (unsaved_ > 0)
    logging::error("coin journal: {} accepted pulse(s) could not be saved ({}); the slot is off", unsaved_,
                   journal_error_);
  unsaved_ = 0;
}

std::exception_ptr CoinRecorder::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void CoinRecorder::begin_pass() {
  std::lock_guard lock(mutex_);
  ++passes_begun_;
  waiting_ = true;
}

void CoinRecorder::edges_read() {
  std::lock_guard lock(mutex_);
  waiting_ = false;
}

void CoinRecorder::accept(std::int64_t ts_unix, std::int64_t ts_ns) {
  {
    std::lock_guard lock(mutex_);
    if (journal_failed_) {
      ++unsaved_;
      return;
    }
  }
  const Pulse pulse{next_seq_++, ts_unix, ts_ns};
  try {
    journal_->append(pulse);
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(mutex_);
      journal_failed(1, e);
    }
    fail(std::current_exception());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // A sync that failed while this entry was on its way counted only the
    // entries before it: this one is no more on the disk than they are.
    if (journal_failed_) {
      ++unsaved_;
      return;
    }
    queue_.push_back(pulse);
    written_ = pulse.seq;
  }
  changed_.notify_all();
}

void CoinRecorder::end_pass() {
  {
    std::lock_guard lock(mutex_);
    ++passes_ended_;
  }
  changed_.notify_all();
}

bool CoinRecorder::settle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // An edge of a coin that came before this call is in the kernel's buffer
  // by now: the wait in progress returns it, or, while the loop handles
  // earlier edges, its next wait reads it.
  const std::uint64_t pass = waiting_ ? passes_begun_ : passes_begun_ + 1;
  // Nothing pending or not, that wait need not run out its time.
  lock.unlock();
  wake_loop_();
  lock.lock();
  const auto settled = [&] { return passes_ended_ >= pass && recorded_ >= written_; };
  changed_.wait_for(lock, bound, [&] { return settled() || failure_ || stopping_; });
  return settled();
}

void CoinRecorder::journal_failed(std::int64_t unsaved, const std::exception& error) {
  journal_failed_ = true;
  unsaved_ += unsaved;
  journal_error_ = error.what();
}

void CoinRecorder::fail(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return;
    failure_ = std::move(error);
  }
  changed_.notify_all();
  on_failure_();
}

void CoinRecorder::sync_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || written_ > synced_; });
    // Whatever was written before a stop reaches the disk first.
    if (written_ == synced_) return;
    // One sync covers every entry written before it starts.
    const std::int64_t batch_end = written_;
    lock.unlock();
    try {
      journal_->sync();
    } catch (const std::system_error& e) {
      lock.lock();
      journal_failed(written_ - synced_, e);
      lock.unlock();
      fail(std::current_exception());
      return;
    }
    lock.lock();
    synced_ = batch_end;
    changed_.notify_all();
  }
}

void CoinRecorder::write_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    // A pulse counts as accepted once its entry is on the disk.
    changed_.wait(lock, [this] { return stopping_ || (!queue_.empty() && queue_.front().seq <= synced_); });
    if (stopping_) return;
    const Pulse pulse = queue_.front();
    lock.unlock();
    try {
      record_coin(*conn_, pulse);
    } catch (...) {
      fail(std::current_exception());
      return;
    }
    const auto count = ++stats_->accepted;
    logging::info("coin pulse #{} (ts_unix={})", count, pulse.ts_unix);
    lock.lock();
    queue_.pop_front();
    recorded_ = pulse.seq;
    const bool drained = queue_.empty();
    lock.unlock();
    changed_.notify_all();
    if (drained) journal_->compact(pulse.seq);
    lock.lock();
  }
}

}  // namespace quillet::quillet_coin
