#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace SQLite {
class Database;
}

namespace quillet::db {

struct StatementCache;

inline constexpr const char* STATE_DB_PATH = "/var/lib/quillet/state.db";
// The longest a statement waits for another process's lock, and a writer
// in all, for its process's writer turn and then for the lock, before the
// database counts as locked: writers queued behind a lock held elsewhere
// share one wait instead of each waiting its own in turn.
inline constexpr int BUSY_TIMEOUT_MS = 5000;

// Any failure to open, read or write. what() keeps SQLite's own text
// ("UNIQUE constraint failed: vouchers.code").
class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One SQLite value: NULL, INTEGER, REAL or TEXT.
class Value {
 public:
  enum class Type { Null, Integer, Real, Text };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool v) : v_(static_cast<std::int64_t>(v)) {}
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}
  Value(long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(unsigned v) : v_(static_cast<std::int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  // INTEGER as is, REAL truncated; NULL and TEXT give no value.
  std::optional<std::int64_t> as_int() const;
  std::optional<double> as_double() const;
  // TEXT as is, numbers in their decimal text; NULL gives no value.
  std::optional<std::string> as_text() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string> v_;
};

using Params = std::vector<Value>;

// One result row, read by position or by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& columns() const { return *columns_; }
  bool has(std::string_view column) const;
  // Throws DbError for an index or a column that the row lacks.
  const Value& operator[](std::size_t index) const;
  const Value& operator[](std::string_view column) const;

  std::optional<std::int64_t> get_int(std::string_view column) const { return (*this)[column].as_int(); }
  std::optional<std::string> get_text(std::string_view column) const { return (*this)[column].as_text(); }
  std::optional<double> get_double(std::string_view column) const { return (*this)[column].as_double(); }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// What one statement gave: its rows (read eagerly), the rows it changed and
// the id of the row it inserted.
class Result {
 public:
  Result(std::vector<Row> rows, std::int64_t rowcount, std::int64_t lastrowid)
      : rows_(std::move(rows)), rowcount_(rowcount), lastrowid_(lastrowid) {}

  std::optional<Row> fetchone() const;
  const std::vector<Row>& fetchall() const& { return rows_; }
  // On a temporary result the rows move out, so looping over
  // conn->execute(...).fetchall() never reads a destroyed result.
  std::vector<Row> fetchall() && { return std::move(rows_); }
  std::int64_t rowcount() const { return rowcount_; }
  std::int64_t lastrowid() const { return lastrowid_; }

 private:
  std::vector<Row> rows_;
  std::int64_t rowcount_;
  std::int64_t lastrowid_;
};

// A connection owned by one call. A writable connection opens a transaction
// before its first write; it lasts until commit(), and closing (or
// destroying) the connection without commit() rolls it back. The writers of
// one process take turns in the order they asked: a transaction (or a
// script) first waits for the process's writer turn and holds it until it
// ends, so writers queue in order instead of polling SQLite's lock. A read-only
// connection holds no transaction between statements, so it always reads
// the latest commit; behind it the process reuses a few open handles,
// since opening one parses the schema and maps the shared memory again.
class Connection {
 public:
  Connection(const std::string& path, bool readonly);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result execute(std::string_view sql, const Params& params = {});
  // Runs several statements in one call. Like a plain script run, it first
  // commits any open transaction and then runs outside one, so each
  // statement stands on its own unless the script says BEGIN itself.
  void executescript(std::string_view script);
  void commit();
  void rollback();
  void close();
  bool in_transaction() const;

 private:
  friend class ReadScope;
  friend std::unique_ptr<Connection> open_db(bool readonly, const std::string& path);

  // A read-only connection on the thread's read scope (see ReadScope).
  explicit Connection(Connection& scope);

  void take_writer_turn();
  // Gives the turn back once no transaction is open.
  void settle_writer_turn();
  // Whether the turn's holder waits for the database's lock now.
  void waiting_for_lock(bool waiting);

  std::unique_ptr<SQLite::Database> db_;
  // A read-only handle's prepared statements, kept with it in the pool.
  std::unique_ptr<StatementCache> statements_;
  bool readonly_;
  std::string path_;
  // The database file this connection opened (device, inode); read-only
  // connections go back to an idle pool on close while it is unchanged.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> file_id_;
  bool holds_writer_turn_ = false;
  // Set on a connection of a read scope: its statements run on the
  // scope's handle, and closing it leaves the handle to the scope.
  Connection* scope_ = nullptr;
};

// While one lives, the thread's read-only connections to path share one
// handle and one read transaction: a page's many small reads see one commit
// and take the file's locks once instead of once a statement. What the
// thread itself commits meanwhile is read from then on; other threads' and
// processes' commits are not, until the scope ends.
// Connections opened in a scope are closed before it ends. A scope inside
// another changes nothing; one that cannot open leaves the reads to open
// their own connections, as without it.
class ReadScope {
 public:
  explicit ReadScope(const std::string& path = STATE_DB_PATH);
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  std::unique_ptr<Connection> conn_;
};

// Opens the state database. readonly connections refuse writes.
std::unique_ptr<Connection> open_db(bool readonly, const std::string& path = STATE_DB_PATH);

// Writers of this process waiting for their turn (tests watch the queue).
std::size_t writers_waiting();

// Number of rows in coin_events, read on conn: the portal's coin baseline.
// Throws DbError.
std::int64_t count_coin_events_total(Connection& conn);
// The sellable rates (active = 1), fewest coins first, with at least the
// columns coins, minutes, validity_minutes, name, locked. Throws DbError.
std::vector<Row> get_active_rates(Connection& conn);

}  // namespace quillet::db
