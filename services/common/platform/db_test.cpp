#include "platform/db.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/checked.h"
#include "platform/command.h"
#include "write_lock.h"

using namespace quillet::db;

namespace {

void make_table() {
  auto conn = open_db(false);
  conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, note TEXT, amount REAL)");
  conn->commit();
}

std::int64_t count_rows() {
  auto conn = open_db(true);
  return *conn->execute("SELECT COUNT(*) FROM t").fetchone()->operator[](0).as_int();
}

// The state database's journal, so writers and readers meet as on a box.
void make_wal_table() {
  open_db(false)->executescript("PRAGMA journal_mode=WAL");
  make_table();
}

// Inserts name in a transaction that stays open for hold; the error's text
// when the write failed.
std::optional<std::string> insert_holding(const std::string& name, std::chrono::milliseconds hold) {
  try {
    auto conn = open_db(false);
    conn->execute("INSERT INTO t (name) VALUES (?)", {name});
    std::this_thread::sleep_for(hold);
    conn->commit();
    return std::nullopt;
  } catch (const DbError& e) {
    return e.what();
  }
}

template <class Pred>
void wait_until(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST(OpenDb, TransactionLastsUntilCommitAndCloseDiscardsTheRest) {
  make_table();
  {
    auto conn = open_db(false);
    auto r = conn->execute("INSERT INTO t (name) VALUES (?)", {"kept"});
    EXPECT_EQ(r.rowcount(), 1);
    EXPECT_EQ(r.lastrowid(), 1);
    conn->execute("UPDATE t SET note = ? WHERE id = ?", {"same transaction", r.lastrowid()});
    conn->commit();
    conn->execute("INSERT INTO t (name) VALUES (?)", {"dropped"});
    EXPECT_TRUE(conn->in_transaction());
  }
  EXPECT_EQ(count_rows(), 1);
  auto conn = open_db(true);
  EXPECT_EQ(conn->execute("SELECT note FROM t WHERE name = 'kept'").fetchone()->get_text("note"), "same transaction");
}

TEST(OpenDb, RowsReadByIndexAndNameWithNullAsNoValue) {
  make_table();
  {
    auto conn = open_db(false);
    conn->execute("INSERT INTO t (name, note, amount) VALUES (?, ?, ?)", {"a", std::nullopt, 2.5});
    conn->execute("INSERT INTO t (name, note, amount) VALUES (?, ?, ?)", {"b", "x", 7});
    conn->commit();
  }
  auto conn = open_db(true);
  auto rows = conn->execute("SELECT id, name, note, amount FROM t ORDER BY id").fetchall();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1].as_text(), "a");
  EXPECT_EQ(rows[0]["name"].as_text(), "a");
  EXPECT_TRUE(rows[0]["note"].is_null());
  EXPECT_EQ(rows[0].get_text("note"), std::nullopt);
  EXPECT_EQ(rows[0].get_double("amount"), 2.5);
  EXPECT_EQ(rows[1].get_int("amount"), 7);
  EXPECT_EQ(rows[1].columns(), (std::vector<std::string>{"id", "name", "note", "amount"}));
  EXPECT_THROW(rows[0]["missing"], DbError);
  EXPECT_FALSE(conn->execute("SELECT * FROM t WHERE id = ?", {99}).fetchone().has_value());

  std::vector<std::string> names;
  for (const auto& row : conn->execute("SELECT name FROM t ORDER BY id").fetchall()) names.push_back(*row.get_text("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST(OpenDb, UniqueViolationKeepsSqliteText) {
  make_table();
  auto conn = open_db(false);
  conn->execute("INSERT INTO t (name) VALUES ('dup')");
  try {
    conn->execute("INSERT INTO t (name) VALUES ('dup')");
    FAIL() << "no error";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos) << e.what();
  }
}

TEST(OpenDb, ReadonlyConnectionRefusesWritesAndMissingFileFails) {
  make_table();
  auto conn = open_db(true);
  EXPECT_THROW(conn->execute("INSERT INTO t (name) VALUES ('x')"), DbError);
  EXPECT_THROW(open_db(true, "/var/lib/quillet/absent.db"), DbError);
}

TEST(OpenDb, SecondWriterWaitsForTheFirstInsteadOfFailing) {
  make_table();
  auto first = open_db(false);
  first->execute("INSERT INTO t (name) VALUES ('first')");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    first->commit();
  });
  auto second = open_db(false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(second->execute("INSERT INTO t (name) VALUES ('second')"));
  second->commit();
  release.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(count_rows(), 2);
}

TEST(OpenDb, ExecutescriptStandsWithoutCommit) {
  {
    auto conn = open_db(false);
    conn->executescript("CREATE TABLE a (x INTEGER); CREATE TABLE b (y TEXT); INSERT INTO a VALUES (1);");
  }
  auto conn = open_db(true);
  EXPECT_EQ(conn->execute("SELECT x FROM a").fetchone()->operator[](0).as_int(), 1);
  EXPECT_EQ(conn->execute("SELECT COUNT(*) FROM b").fetchone()->operator[](0).as_int(), 0);
}

TEST(OpenDb, WrongParameterCountIsAnError) {
  make_table();
  auto conn = open_db(false);
  EXPECT_THROW(conn->execute("INSERT INTO t (name) VALUES (?)"), DbError);
  EXPECT_THROW(conn->execute("SELECT ?", {1, 2}), DbError);
}

TEST(OpenDb, ReusedReadonlyHandlesReadTheLatestCommitAndFollowTheFile) {
  make_table();
  EXPECT_EQ(count_rows(), 0);  // leaves an idle handle behind
  {
    auto writer = open_db(false);
    writer->execute("INSERT INTO t (name) VALUES ('a')");
    writer->commit();
  }
  EXPECT_EQ(count_rows(), 1);
  {
    auto reader = open_db(true);  // a reused handle is still read-only
    EXPECT_THROW(reader->execute("INSERT INTO t (name) VALUES ('b')"), DbError);
  }

  // A database put in the old one's place is read, not the old file.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(std::string(STATE_DB_PATH) + suffix);
  make_table();
  EXPECT_EQ(count_rows(), 0);

  // Once the file is gone, opening fails as it would the first time.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(std::string(STATE_DB_PATH) + suffix);
  EXPECT_THROW(open_db(true), DbError);
  std::filesystem::create_directory(STATE_DB_PATH);
  EXPECT_THROW(count_rows(), DbError);
}

// A reused read-only handle keeps the statements it prepared: a statement
// that failed (bad bindings, a failed step) is ready for its next use, its
// earlier bindings gone, and one prepared before the schema changed reads
// the new schema.
TEST(OpenDb, StatementsKeptOnReusedReadonlyHandlesStayCorrect) {
  make_table();
  {
    auto writer = open_db(false);
    writer->execute("INSERT INTO t (name, note) VALUES ('a', 'first'), ('b', NULL)");
    writer->commit();
  }
  const std::string by_name = "SELECT note FROM t WHERE name = ?";
  EXPECT_EQ(open_db(true)->execute(by_name, {"a"}).fetchone()->get_text("note"), "first");
  EXPECT_THROW(open_db(true)->execute(by_name, {"a", "b"}), DbError);
  EXPECT_THROW(open_db(true)->execute(by_name), DbError);
  EXPECT_EQ(open_db(true)->execute(by_name, {"b"}).fetchone()->get_text("note"), std::nullopt);
  EXPECT_THROW(open_db(true)->execute("SELECT abs(?)", {std::numeric_limits<std::int64_t>::min()}), DbError);
  EXPECT_EQ((*open_db(true)->execute("SELECT abs(?)", {-3}).fetchone())[0].as_int(), 3);
  {
    auto writer = open_db(false);
    writer->executescript("ALTER TABLE t RENAME COLUMN note TO remark; ALTER TABLE t ADD COLUMN note TEXT DEFAULT 'new'");
  }
  EXPECT_EQ(open_db(true)->execute(by_name, {"a"}).fetchone()->get_text("note"), "new");
}

// Idle handles of a file that was replaced are closed, statements first,
// however many of them there are.
TEST(OpenDb, IdleHandlesOfAReplacedFileCloseWithTheirStatements) {
  make_table();
  {
    auto first = open_db(true), second = open_db(true);
    first->execute("SELECT name FROM t");
    second->execute("SELECT note FROM t");
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(std::string(STATE_DB_PATH) + suffix);
  make_table();
  EXPECT_EQ(count_rows(), 0);
}

// A read scope's connections read one commit, however many open and close
// in it, while other threads write beside it; once it ends, reads see the
// latest commit again. A scope inside it does not end its read.
TEST(ReadScope, ConnectionsInAScopeReadOneCommitUntilItEnds) {
  make_wal_table();
  insert_holding("a", std::chrono::milliseconds(0));
  {
    const ReadScope scope;
    EXPECT_EQ(count_rows(), 1);
    std::thread([] { EXPECT_EQ(insert_holding("b", std::chrono::milliseconds(0)), std::nullopt); }).join();
    EXPECT_EQ(count_rows(), 1);
    {
      const ReadScope inner;
      EXPECT_EQ(count_rows(), 1);
    }
    auto reader = open_db(true);
    auto other = open_db(true);
    other->close();
    EXPECT_THROW(other->execute("SELECT 1"), DbError);
    EXPECT_EQ(reader->execute("SELECT COUNT(*) FROM t").fetchone()->operator[](0).as_int(), 1);
    EXPECT_FALSE(reader->in_transaction());
    reader->commit();
    EXPECT_THROW(reader->execute("INSERT INTO t (name) VALUES ('c')"), DbError);
    EXPECT_THROW(reader->executescript("SELECT 1"), DbError);
    EXPECT_EQ(count_rows(), 1);
  }
  EXPECT_EQ(count_rows(), 2);
}

// What the scope's own thread commits, in a transaction or a script, is
// read from then on (a page that resumed a code reads it running).
TEST(ReadScope, TheThreadsOwnCommitsAreReadFromThenOn) {
  make_wal_table();
  const ReadScope scope;
  EXPECT_EQ(count_rows(), 0);
  auto writer = open_db(false);
  writer->execute("INSERT INTO t (name) VALUES ('a')");
  EXPECT_EQ(count_rows(), 0);
  writer->commit();
  EXPECT_EQ(count_rows(), 1);
  writer->executescript("INSERT INTO t (name) VALUES ('b')");
  EXPECT_EQ(count_rows(), 2);
  std::thread([] { insert_holding("c", std::chrono::milliseconds(0)); }).join();
  EXPECT_EQ(count_rows(), 2);
}

// The scope belongs to its thread: another thread's reads see the latest
// commit.
TEST(ReadScope, OtherThreadsReadTheLatestCommit) {
  make_wal_table();
  const ReadScope scope;
  EXPECT_EQ(count_rows(), 0);
  std::thread([] { insert_holding("a", std::chrono::milliseconds(0)); }).join();
  std::int64_t seen = -1;
  std::thread([&] { seen = count_rows(); }).join();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(count_rows(), 0);
}

// A scope that cannot open changes nothing: each read meets the trouble
// as it would without it.
TEST(ReadScope, ScopeOnAMissingDatabaseLeavesTheReadsTheirOwnError) {
  const ReadScope scope;
  EXPECT_THROW(open_db(true), DbError);
  make_table();
  EXPECT_EQ(count_rows(), 0);
}

TEST(OpenDb, SaturatingSumNeverFailsAndSticksAtTheBounds) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::vector<std::int64_t> values;
    std::int64_t sum;
  } cases[] = {
      {{}, 0},
      {{1, 2, -4}, -1},
      {{(1LL << 52) + 1, 1LL << 51}, (1LL << 52) + (1LL << 51) + 1},  // exact while it fits a double's mantissa
      {{MAX - 3, 10}, MAX},
      {{MIN, -1}, MIN},
  };
  for (const auto& c : cases) {
    auto conn = open_db(false);
    conn->executescript("DROP TABLE IF EXISTS n; CREATE TABLE n (v INTEGER)");
    for (const auto v : c.values) conn->execute("INSERT INTO n (v) VALUES (?)", {static_cast<long long>(v)});
    const auto sum = conn->execute("SELECT " + quillet::checked::saturating_sql_sum("v") + " FROM n").fetchone();
    EXPECT_EQ((*sum)[0].as_int(), c.sum);
  }
}

TEST(WriterTurns, WritersOfOneProcessAreServedInTheOrderTheyAsked) {
  make_wal_table();
  auto holder = open_db(false);
  holder->execute("INSERT INTO t (name) VALUES ('holder')");
  // Each writer starts once the one before it is seen waiting.
  constexpr int WRITERS = 8;
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> errors(WRITERS);
  for (int i = 0; i < WRITERS; ++i) {
    threads.emplace_back([&, i] { errors[i] = insert_holding("w" + std::to_string(i), std::chrono::milliseconds(0)); });
    wait_until([&] { return writers_waiting() == static_cast<std::size_t>(i + 1); });
  }
  holder->commit();
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, std::nullopt);
  std::vector<std::string> order;
  for (const auto& row : open_db(true)->execute("SELECT name FROM t ORDER BY id").fetchall())
    order.push_back(*row.get_text("name"));
  std::vector<std::string> expected{"holder"};
  for (int i = 0; i < WRITERS; ++i) expected.push_back("w" + std::to_string(i));
  EXPECT_EQ(order, expected);
}

TEST(WriterTurns, ScriptTransactionHoldsTheTurnUntilCommitAndRollbackGivesItBack) {
  make_wal_table();
  auto scripted = open_db(false);
  scripted->executescript("BEGIN IMMEDIATE");
  std::optional<std::string> error;
  std::thread writer([&] { error = insert_holding("after script", std::chrono::milliseconds(0)); });
  wait_until([] { return writers_waiting() == 1; });
  scripted->execute("INSERT INTO t (name) VALUES ('script')");
  scripted->commit();
  writer.join();
  EXPECT_EQ(error, std::nullopt);

  // A transaction rolled back, or a connection closed mid-transaction,
  // lets the next writer in.
  auto rolled = open_db(false);
  rolled->execute("INSERT INTO t (name) VALUES ('rolled back')");
  rolled->rollback();
  auto dropped = open_db(false);
  dropped->execute("INSERT INTO t (name) VALUES ('dropped')");
  dropped.reset();
  EXPECT_EQ(insert_holding("last", std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(count_rows(), 3);
}

// A crowd of this process's writers and another process writing beside
// them: none of them meets "database is locked", though together they hold
// the database longer than SQLite's own busy wait. The other process writes
// for a time set by the clock, each transaction holding the lock around a
// started sleep, so however slow a busy machine makes its processes it
// holds the database well inside a writer's limit in all.
TEST(WriterTurns, ACrowdOfWritersBesideAnotherProcessAllGetThrough) {
  make_wal_table();
  constexpr int THREADS = 24;
  constexpr int TRANSACTIONS = 4;
  constexpr auto HOLD = std::chrono::milliseconds(60);  // 24 x 4 x 60 ms = 5.8 s of writing
  constexpr int OTHER_WRITES_MS = 1500;
  const std::string other_writes = fmt::format(
      "end=$(( $(date +%s%3N) + {ms} )); n=0; "
      "while [ \"$(date +%s%3N)\" -lt \"$end\" ]; do "
      "sqlite3 '{db}' '.timeout 60000' 'BEGIN IMMEDIATE' \"INSERT INTO t (name) VALUES ('other $n')\" "
      "'.shell sleep 0.05' COMMIT || exit 1; n=$((n + 1)); done; echo \"$n\"",
      fmt::arg("ms", OTHER_WRITES_MS), fmt::arg("db", STATE_DB_PATH));
  std::optional<quillet::command::Result> other_result;
  std::thread other_process(
      [&] { other_result = quillet::command::run({"sh", "-c", other_writes}, std::chrono::seconds(120)); });
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> errors(THREADS);
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < TRANSACTIONS; ++n)
        if (auto error = insert_holding(fmt::format("t{}n{}", t, n), HOLD)) errors[t].push_back(*error);
    });
  for (auto& t : threads) t.join();
  other_process.join();
  for (const auto& e : errors) EXPECT_THAT(e, ::testing::IsEmpty());
  ASSERT_TRUE(other_result && other_result->ok()) << (other_result ? other_result->err : "");
  const int other_writes_done = std::stoi(other_result->out);
  EXPECT_GT(other_writes_done, 0);
  EXPECT_EQ(count_rows(), THREADS * TRANSACTIONS + other_writes_done);
}

namespace {

// Behind its own process's writers no writer gives up, however long they
// take together: only what the turn's holder waits for another process's
// lock counts against a writer's wait, and that keeps the limit. Three
// writers, the first two holding the database 2.6 s each: the last waits
// 5.2 s in the queue, plus whatever the lock held elsewhere first costs.
TEST(WriterTurns, OnlyALockHeldElsewhereCountsAgainstTheWait) {
  make_wal_table();
  constexpr auto HOLD = std::chrono::milliseconds(2600);
  struct Case {
    const char* what;
    std::chrono::milliseconds elsewhere;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"own writers only", std::chrono::milliseconds(0), std::nullopt},
      {"held elsewhere 2 s first", std::chrono::milliseconds(2000), std::nullopt},
      {"held elsewhere past the limit", std::chrono::milliseconds(6500), "database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<quillet::testkit::WriteLockElsewhere> other;
    if (c.elsewhere.count() > 0) other.emplace(c.elsewhere);
    std::vector<std::optional<std::string>> errors(3);
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i)
      writers.emplace_back([&, i] { errors[i] = insert_holding(fmt::format("{} {}", c.what, i), HOLD); });
    wait_until([] { return writers_waiting() == 1; });
    writers.emplace_back([&] { errors[2] = insert_holding(fmt::format("{} last", c.what), std::chrono::milliseconds(0)); });
    for (auto& w : writers) w.join();
    for (const auto& e : errors) EXPECT_EQ(e, c.error);
  }
}

}  // namespace
