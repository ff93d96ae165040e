#include "platform/db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "platform/checked.h"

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
