#include "platform/db.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quillet::db {
namespace {

using FileId = std::pair<std::uint64_t, std::uint64_t>;

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace

// The statements a read-only handle has prepared, by their text: preparing
// costs more than most of the services' reads, and the texts are the
// code's own. Finalized before their handle closes.
struct StatementCache {
  static constexpr std::size_t MAX = 64;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements;
  ~StatementCache() {
    for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
  }
};

namespace {

// Idle read-only handles, with their prepared statements. One whose file
// was replaced or removed is dropped, so a vanished database fails to open
// as it would without the pool.
struct IdleHandle {
  std::string path;
  FileId id;
  std::unique_ptr<SQLite::Database> db;
  std::unique_ptr<StatementCache> statements;
};
// Pages read on several threads at once (the portal's login page runs off
// the handler lock): with fewer kept, most of them opened a handle of their
// own, parsing the schema and preparing every statement again. About
// 200 KiB each.
constexpr std::size_t MAX_IDLE_HANDLES = 8;
std::mutex idle_mutex;
// A list, since a vector's erase moves the handles behind it onto the
// erased one, closing its database before its statements are finalized.
std::list<IdleHandle> idle_handles;

std::optional<IdleHandle> take_idle(const std::string& path, const std::optional<FileId>& id) {
  std::lock_guard lock(idle_mutex);
  std::optional<IdleHandle> found;
  for (auto it = idle_handles.begin(); it != idle_handles.end();) {
    if (it->path != path) {
      ++it;
    } else if (!found && id && it->id == *id) {
      found = std::move(*it);
      it = idle_handles.erase(it);
    } else if (!id || it->id != *id) {
      it = idle_handles.erase(it);
    } else {
      ++it;
    }
  }
  return found;
}

// The process's writers, one at a time in the order they asked. SQLite's
// own busy wait polls with growing sleeps and serves whoever polls at the
// right moment, so under a crowd a writer could wait past any time-out
// while later ones got through.
//
// A writer's wait counts against its time-out only while the turn's holder
// waits for a lock another process holds: behind its own process's writers,
// each getting through in turn, no writer gives up, however long the
// queue. The stopwatch below runs exactly while that holder waits.
class WriterQueue {
 public:
  enum class Outcome { Taken, Nested, TimedOut };
  using Clock = std::chrono::steady_clock;

  // used: how much of limit the wait took.
  Outcome take(std::chrono::milliseconds limit, Clock::duration& used) {
    std::unique_lock lock(mutex_);
    // A second transaction of the thread that holds the turn cannot wait
    // for it: it meets SQLite's lock as it would without the queue.
    if (held_ && holder_ == std::this_thread::get_id()) return Outcome::Nested;
    const std::uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    const Clock::duration start = stalled();
    while (held_ || waiting_.front() != ticket) {
      used = stalled() - start;
      if (used >= limit) {
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
        changed_.notify_all();
        return Outcome::TimedOut;
      }
      if (stalled_from_)
        changed_.wait_for(lock, limit - used);
      else
        changed_.wait(lock);
    }
    used = stalled() - start;
    waiting_.pop_front();
    held_ = true;
    holder_ = std::this_thread::get_id();
    return Outcome::Taken;
  }

  // The holder waits for the database's lock, or has it.
  void lock_wait(bool waiting) {
    {
      std::lock_guard lock(mutex_);
      stop_or_start(waiting);
    }
    changed_.notify_all();
  }

  void give_back() {
    {
      std::lock_guard lock(mutex_);
      stop_or_start(false);
      held_ = false;
    }
    changed_.notify_all();
  }

  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  // The stopwatch's reading.
  Clock::duration stalled() const { return stalled_total_ + (stalled_from_ ? Clock::now() - *stalled_from_ : Clock::duration{}); }
  void stop_or_start(bool run) {
    if (run && !stalled_from_) stalled_from_ = Clock::now();
    if (!run && stalled_from_) {
      stalled_total_ += Clock::now() - *stalled_from_;
      stalled_from_.reset();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  bool held_ = false;
  std::thread::id holder_;
  Clock::duration stalled_total_{};
  std::optional<Clock::time_point> stalled_from_;
};

WriterQueue writers;

// The thread's read scope, and the path it reads.
struct ActiveScope {
  Connection* conn = nullptr;
  std::string path;
};
thread_local ActiveScope active_scope;

// A write this thread committed is read by what the thread reads next: the
// scope's read starts again (from the next statement's commit on).
void after_own_write() {
  if (!active_scope.conn) return;
  try {
    active_scope.conn->execute("COMMIT");
    active_scope.conn->execute("BEGIN");
  } catch (const DbError&) {
    // Left outside a transaction, each read sees the latest commit anyway.
  }
}

}  // namespace

std::size_t writers_waiting() { return writers.waiting(); }

std::optional<std::int64_t> Value::as_int() const {
  if (auto i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
  return std::nullopt;
}

std::optional<double> Value::as_double() const {
  if (auto d = std::get_if<double>(&v_)) return *d;
  if (auto i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<std::string> Value::as_text() const {
  if (auto s = std::get_if<std::string>(&v_)) return *s;
  if (auto i = std::get_if<std::int64_t>(&v_)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v_)) {
    if (std::isfinite(*d) && *d == std::floor(*d) && std::fabs(*d) < 1e16) return fmt::format("{:.1f}", *d);
    return fmt::format("{}", *d);
  }
  return std::nullopt;
}

bool Row::has(std::string_view column) const {
  for (const auto& c : *columns_)
    if (c == column) return true;
  return false;
}

const Value& Row::operator[](std::size_t index) const {
  if (index >= values_.size()) throw DbError(fmt::format("row has no column {}", index));
  return values_[index];
}

const Value& Row::operator[](std::string_view column) const {
  for (std::size_t i = 0; i < columns_->size(); ++i)
    if ((*columns_)[i] == column) return values_[i];
  throw DbError(fmt::format("row has no column '{}'", column));
}

std::optional<Row> Result::fetchone() const {
  if (rows_.empty()) return std::nullopt;
  return rows_.front();
}

Connection::Connection(const std::string& path, bool readonly) : readonly_(readonly), path_(path) {
  // SQLite's allocation statistics take one process-wide lock per
  // allocation, which every handler thread would queue on. The setting only
  // takes before the library's first use.
  static const bool memstatus_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)memstatus_off;
  if (readonly_) {
    file_id_ = file_id(path);
    if (auto idle = take_idle(path, file_id_)) {
      db_ = std::move(idle->db);
      statements_ = std::move(idle->statements);
      return;
    }
    statements_ = std::make_unique<StatementCache>();
  }
  try {
    const int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_FULLMUTEX | (readonly_ ? 0 : SQLite::OPEN_CREATE);
    db_ = std::make_unique<SQLite::Database>(path, flags,
                                             BUSY_TIMEOUT_MS);
    db_->exec("PRAGMA synchronous = NORMAL");
    if (readonly_) db_->exec("PRAGMA query_only = ON");
  } catch (const SQLite::Exception& e) {
    throw DbError(e.what());
  }
}

Connection::Connection(Connection& scope) : readonly_(true), path_(scope.path_), scope_(&scope) {}

Connection::~Connection() { close(); }

namespace {

// Finalizes the statement on every path; one kept in a cache is only
// reset for its next use.
struct Prepared {
  sqlite3_stmt* stmt = nullptr;
  bool cached = false;
  ~Prepared() {
    if (!cached) {
      sqlite3_finalize(stmt);
    } else if (stmt) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  }
};

[[noreturn]] void raise(sqlite3* handle) { throw DbError(sqlite3_errmsg(handle)); }

void bind_all(sqlite3* handle, sqlite3_stmt* stmt, const Params& params) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(params.size()))
    throw DbError(fmt::format("Incorrect number of bindings supplied. The current statement uses {}, and there are {} supplied.",
                              expected, params.size()));
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const Value& p = params[i];
    int rc = SQLITE_OK;
    switch (p.type()) {
      case Value::Type::Null: rc = sqlite3_bind_null(stmt, index); break;
      case Value::Type::Integer: rc = sqlite3_bind_int64(stmt, index, *p.as_int()); break;
      case Value::Type::Real: rc = sqlite3_bind_double(stmt, index, *p.as_double()); break;
      case Value::Type::Text: {
        const std::string text = *p.as_text();
        rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        break;
      }
    }
    if (rc != SQLITE_OK) raise(handle);
  }
}

Value read_column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return Value(static_cast<long long>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, i));
    case SQLITE_NULL: return Value();
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Value(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
  }
}

}  // namespace

Result Connection::execute(std::string_view sql, const Params& params) {
  if (scope_) return scope_->execute(sql, params);
  if (!db_) throw DbError("Cannot operate on a closed database.");
  sqlite3* handle = db_->getHandle();
  Prepared p;
  if (statements_) {
    if (const auto it = statements_->statements.find(sql); it != statements_->statements.end()) {
      p.stmt = it->second;
      p.cached = true;
    }
  }
  if (!p.stmt) {
    const bool keep = statements_ && statements_->statements.size() < StatementCache::MAX;
    if (sqlite3_prepare_v3(handle, sql.data(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                           &p.stmt, nullptr) != SQLITE_OK)
      raise(handle);
    if (keep && p.stmt) {
      statements_->statements.emplace(sql, p.stmt);
      p.cached = true;
    }
  }
  if (!p.stmt) return Result({}, -1, sqlite3_last_insert_rowid(handle));
  bind_all(handle, p.stmt, params);
  const bool writes = !sqlite3_stmt_readonly(p.stmt);
  // A write opens the transaction that lasts until commit(), in the
  // process's writer turn.
  struct Settle {
    Connection* conn;
    ~Settle() { conn->settle_writer_turn(); }
  } settle{this};
  if (writes && !readonly_ && !in_transaction()) {
    take_writer_turn();
    waiting_for_lock(true);
    const int begun = sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    waiting_for_lock(false);
    if (begun != SQLITE_OK) raise(handle);
  }
  const int count = sqlite3_column_count(p.stmt);
  auto columns = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < count; ++i) columns->push_back(sqlite3_column_name(p.stmt, i));
  std::vector<Row> rows;
  while (true) {
    const int rc = sqlite3_step(p.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) raise(handle);
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) values.push_back(read_column(p.stmt, i));
    rows.emplace_back(columns, std::move(values));
  }
  return Result(std::move(rows), writes ? sqlite3_changes64(handle) : -1, sqlite3_last_insert_rowid(handle));
}

void Connection::executescript(std::string_view script) {
  // A script would end the scope's transaction under its other readers.
  if (scope_) throw DbError("a read scope's connection runs no scripts");
  if (!db_) throw DbError("Cannot operate on a closed database.");
  try {
    if (in_transaction()) db_->exec("COMMIT");
    settle_writer_turn();
    // A script may write, or begin a transaction that lasts until commit().
    if (!readonly_) take_writer_turn();
    waiting_for_lock(true);
    db_->exec(std::string(script));
    waiting_for_lock(false);
  } catch (const SQLite::Exception& e) {
    waiting_for_lock(false);
    settle_writer_turn();
    throw DbError(e.what());
  }
  settle_writer_turn();
  if (!readonly_) after_own_write();
}

void Connection::take_writer_turn() {
  if (holds_writer_turn_) return;
  const std::chrono::milliseconds limit(BUSY_TIMEOUT_MS);
  WriterQueue::Clock::duration used{};
  switch (writers.take(limit, used)) {
    case WriterQueue::Outcome::Nested: return;
    case WriterQueue::Outcome::TimedOut: throw DbError("database is locked");
    case WriterQueue::Outcome::Taken: break;
  }
  holds_writer_turn_ = true;
  // What the queue waited for another process's lock is not waited again.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(used);
  sqlite3_busy_timeout(db_->getHandle(), static_cast<int>(std::max(limit - waited, std::chrono::milliseconds(0)).count()));
}

void Connection::waiting_for_lock(bool waiting) {
  if (holds_writer_turn_) writers.lock_wait(waiting);
}

void Connection::settle_writer_turn() {
  if (!holds_writer_turn_ || in_transaction()) return;
  holds_writer_turn_ = false;
  if (db_) sqlite3_busy_timeout(db_->getHandle(), BUSY_TIMEOUT_MS);
  writers.give_back();
}

bool Connection::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_->getHandle()); }

void Connection::commit() {
  if (scope_) return;
  if (!db_) throw DbError("Cannot operate on a closed database.");
  try {
    if (in_transaction()) db_->exec("COMMIT");
  } catch (const SQLite::Exception& e) {
    settle_writer_turn();
    throw DbError(e.what());
  }
  settle_writer_turn();
  if (!readonly_) after_own_write();
}

void Connection::rollback() {
  if (!db_) return;
  try {
    if (in_transaction()) db_->exec("ROLLBACK");
  } catch (const SQLite::Exception& e) {
    settle_writer_turn();
    throw DbError(e.what());
  }
  settle_writer_turn();
}

void Connection::close() {
  if (scope_) {
    scope_ = nullptr;
    return;
  }
  if (!db_) return;
  try {
    rollback();
  } catch (const DbError&) {
    // Closing discards the transaction either way.
  }
  if (readonly_ && file_id_ && sqlite3_get_autocommit(db_->getHandle())) {
    std::lock_guard lock(idle_mutex);
    if (idle_handles.size() < MAX_IDLE_HANDLES) {
      idle_handles.push_back({path_, *file_id_, std::move(db_), std::move(statements_)});
      return;
    }
  }
  statements_.reset();
  db_.reset();
  settle_writer_turn();
}

std::unique_ptr<Connection> open_db(bool readonly, const std::string& path) {
  if (readonly && active_scope.conn && active_scope.path == path)
    return std::unique_ptr<Connection>(new Connection(*active_scope.conn));
  return std::make_unique<Connection>(path, readonly);
}

ReadScope::ReadScope(const std::string& path) {
  if (active_scope.conn) return;
  try {
    auto conn = std::make_unique<Connection>(path, true);
    conn->db_->exec("BEGIN");
    conn_ = std::move(conn);
  } catch (const std::exception&) {
    // The reads open their own connections and meet the trouble there.
    return;
  }
  active_scope = {conn_.get(), path};
}

ReadScope::~ReadScope() {
  if (!conn_) return;
  active_scope = {};
  try {
    conn_->db_->exec("COMMIT");
  } catch (const std::exception&) {
    // Closing ends the read either way.
  }
  conn_->close();
}

std::int64_t count_coin_events_total(Connection& conn) {
  auto row = conn.execute("SELECT COUNT(*) FROM coin_events").fetchone();
  return row ? (*row)[0].as_int().value_or(0) : 0;
}

std::vector<Row> get_active_rates(Connection& conn) {
  return conn
      .execute("SELECT id, coins, minutes, validity_minutes, name, active, locked FROM rates "
               "WHERE active = 1 ORDER BY coins, id")
      .fetchall();
}

}  // namespace quillet::db
