/*
 * Checks voucher codes from creation to billing: random codes and their collisions with stored
 * rows, the lookup and form of typed codes, and the minutes a paused voucher is charged. The
 * database tests run real SQL on a connection and look at the rows afterwards. Two process-wide
 * hooks, the random source and the clock's span source, are replaced to make results exact, so the
 * fixtures that use them take them out again in TearDown. The remaining tests call plain functions
 * on tables of cases.
 */
#include "voucher/voucher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/clock.h"
#include "state_db/state_db.h"

using namespace quillet;
using namespace quillet::voucher;

namespace {

// A random source whose n-th code is eight times the n-th alphabet letter.
struct CountingSource {
  // Counts the calls to the source; the tests read it as the number of codes tried.
  int draws = 0;
};

// The state is static because the source stays installed after this function returns. Each call
// starts the count again at zero, so a pointer from an earlier call sees the reset too.
CountingSource* install_counting_source() {
  static CountingSource state;
  state = {};
  set_random_source([](unsigned char* out, std::size_t size) {
    // Every byte of a draw gets the same value, which makes all eight characters the same letter.
    // The 33rd draw wraps round to the first letter.
    std::memset(out, state.draws++ % 32, size);
  });
  return &state;
}

// The index is not checked: n must lie between 0 and 31.
std::string nth_code(int n) { return std::string(VOUCHER_CODE_LENGTH, QUILLET_ALPHABET[n]); }

class VoucherCodes : public ::testing::Test {
 protected:
  void SetUp() override { state_db::init_db(); }
  // Without this a later test in the same process would still draw the predictable codes.
  void TearDown() override { set_random_source(nullptr); }

  // Does not commit, so the row is visible only on conn until the caller commits.
  static void insert_voucher(db::Connection& conn, const std::string& code) {
    conn.execute(
        "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, "
        "source, paid_pesos, paid_coins) VALUES (?, '', 60, 60, 1, 1, 'pending', 'batch', 0, 0)",
        {code});
  }
};

}  // namespace

TEST(RandomCode, DrawsEightCharactersOfTheAlphabetAndCoversAllOfIt) {
  std::set<std::string> codes;
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = generate_random_code();
    ASSERT_EQ(code.size(), 8u);
    for (char c : code) {
      ASSERT_NE(QUILLET_ALPHABET.find(c), std::string_view::npos) << code;
      ASSERT_EQ(std::string_view("0OI1").find(c), std::string_view::npos) << code;
      seen.insert(c);
    }
    codes.insert(code);
  }
  // With 32^8, about 1.1 trillion, possible codes and some 2 million pairs among 2000, a chance
  // repeat is about a two in a million event.
  EXPECT_EQ(codes.size(), 2000u);
  // 16000 draws leave none of the 32 characters out unless the mapping is skewed.
  EXPECT_EQ(seen.size(), 32u);
}

TEST_F(VoucherCodes, SkipsTakenCodesIncludingTheCallersUncommittedRows) {
  auto conn = db::open_db(false);
  insert_voucher(*conn, nth_code(0));
  insert_voucher(*conn, nth_code(1));
  auto* source = install_counting_source();

  // Draws 0 and 1 hit the two rows inserted above, so the third draw is the first free one.
  EXPECT_EQ(generate_unique_voucher_code(*conn), nth_code(2));
  EXPECT_EQ(source->draws, 3);
  // The caller's transaction is left open and untouched.
  EXPECT_TRUE(conn->in_transaction());
  EXPECT_EQ(conn->execute("SELECT COUNT(*) FROM vouchers").fetchone()->operator[](0).as_int(), 2);
  // A second connection sees no rows, which proves that generating a code did not commit the
  // caller's inserts.
  EXPECT_EQ(db::open_db(true)->execute("SELECT COUNT(*) FROM vouchers").fetchone()->operator[](0).as_int(), 0);
}

TEST_F(VoucherCodes, OneBatchOnOneConnectionNeverRepeatsACode) {
  auto conn = db::open_db(false);
  std::set<std::string> batch;
  for (int i = 0; i < 50; ++i) {
    const std::string code = generate_unique_voucher_code(*conn);
    // Inserted before the next code is drawn, so that the next check can see it although nothing
    // is committed yet.
    insert_voucher(*conn, code);
    batch.insert(code);
  }
  conn->commit();
  EXPECT_EQ(batch.size(), 50u);
}

TEST_F(VoucherCodes, FailsAfterExactlyMaxAttemptsCollisions) {
  auto conn = db::open_db(false);
  // Takes all 32 codes the counting source can produce, so every attempt collides.
  for (int i = 0; i < 32; ++i) insert_voucher(*conn, nth_code(i));

  struct Case {
    // Empty means the call leaves the argument out, which pins the default at 10.
    std::optional<int> max_attempts;
    int draws;
    const char* message;
  };
  for (const Case& c : {Case{std::nullopt, 10, "Could not generate a unique voucher code in 10 attempts"},
                        Case{3, 3, "Could not generate a unique voucher code in 3 attempts"},
                        Case{1, 1, "Could not generate a unique voucher code in 1 attempts"}}) {
    // Installed anew for each case so that draws counts this case alone.
    auto* source = install_counting_source();
    try {
      c.max_attempts ? generate_unique_voucher_code(*conn, *c.max_attempts) : generate_unique_voucher_code(*conn);
      ADD_FAILURE() << "no failure for " << c.draws;
    } catch (const VoucherError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.reason(), "no_unique_code");
    }
    EXPECT_EQ(source->draws, c.draws);
  }
}

TEST_F(VoucherCodes, NoAttemptsFailsAtOnceWithoutAQuery) {
  auto conn = db::open_db(false);
  conn->close();  // any query would now fail with a database error
  // A negative limit behaves like zero and appears unchanged in the message: "in -2 attempts".
  for (int attempts : {0, -2}) {
    try {
      generate_unique_voucher_code(*conn, attempts);
      ADD_FAILURE() << attempts;
    } catch (const VoucherError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Could not generate a unique voucher code in " + std::to_string(attempts) + " attempts");
    }
  }
}

// Uses no fixture, since VoucherCodes would create the tables in SetUp.
TEST(VoucherCodeQuery, DatabaseErrorsPassThroughUnchanged) {
  auto conn = db::open_db(false);  // a fresh file without the vouchers table
  try {
    generate_unique_voucher_code(*conn);
    ADD_FAILURE();
  } catch (const db::DbError& e) {
    EXPECT_EQ(std::string(e.what()), "no such table: vouchers");
  }
}

TEST(TypedCode, BlanksAndDashesBetweenGroupsAreDropped) {
  const std::pair<std::string, std::string> cases[] = {
      {"p2nw qtvb", "p2nwqtvb"}, {"P2NW-QTVB", "P2NWQTVB"}, {" P2 NW\tQT-VB\n", "P2NWQTVB"},
      {"--", ""},                {"P2NWQTVB", "P2NWQTVB"}, {"aa:bb:cc", "aa:bb:cc"},
  };
  for (const auto& [typed, code] : cases) EXPECT_EQ(without_separators(typed), code) << '"' << typed << '"';
}

// Units' codes are kept as sent; the box's own never hold blanks or dashes.
TEST(TypedCode, IsLookedUpAsTypedFirstThenWithoutSeparators) {
  // Holds both AB-12 and AB12, so the first case shows that the typed form wins over the stripped
  // one.
  const std::set<std::string> stored = {"AB-12", "AB12", "CD 34", "P2NWQTVB"};
  struct Case {
    std::string typed;
    std::optional<std::string> found;
    // The exact lookups in order. A code without separators is looked up once, because stripping
    // it changes nothing, and lower case is not folded.
    std::vector<std::string> looked_up;
  };
  const Case cases[] = {
      {"AB-12", "AB-12", {"AB-12"}},
      {"AB 12", "AB12", {"AB 12", "AB12"}},
      {"CD 34", "CD 34", {"CD 34"}},
      {"CD-34", std::nullopt, {"CD-34", "CD34"}},
      {"P2NW QTVB", "P2NWQTVB", {"P2NW QTVB", "P2NWQTVB"}},
      {"p2nwqtvb", std::nullopt, {"p2nwqtvb"}},
      {" -", std::nullopt, {" -"}},  // nothing is left to look up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE('"' + c.typed + '"');
    std::vector<std::string> looked_up;
    const auto found = find_typed_code(c.typed, [&](const std::string& code) {
      looked_up.push_back(code);
      return stored.count(code) > 0;
    });
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(looked_up, c.looked_up);
  }
}

TEST(CustomCode, FormOfAnOperatorTypedCode) {
  struct Case {
    const char* code;
    bool valid;
  };
  // A valid code is exactly eight characters from A-Z and 0-9. The two non-ASCII cases are eight
  // bytes long, 4+2+2 and 4+3+1, so a length check alone would let them through. Their literals
  // are split because a hex escape would otherwise swallow the digits that follow.
  for (const Case& c : {
           Case{"PROMO2024", false},   // nine characters
           Case{"PROMO202", true},
           Case{"0O1IABCD", true},     // confusable characters are the operator's choice
           Case{"12345678", true},
           Case{"ZZZZZZZZ", true},
           Case{"PROMo202", false},
           Case{"PROM 202", false},
           Case{"PROM-202", false},
           Case{"PROM\xC3\x89" "20", false},  // accented letter
           Case{"PROM\xEF\xBC\xA1" "2", false},  // full-width A
           Case{"PROMO20", false},
           Case{"", false},
           Case{" PROMO202", false},
           Case{"PROMO202 ", false},
           Case{"PROM@202", false},    // '@' sits just below 'A'
           Case{"PROM[202", false},    // '[' just above 'Z'
           Case{"PROM/202", false},    // '/' just below '0'
           Case{"PROM:202", false},    // ':' just above '9'
       }) {
    EXPECT_EQ(is_valid_custom_code(c.code), c.valid) << '"' << c.code << '"';
  }
}

namespace {

class ServedMinutes : public ::testing::Test {
 protected:
  static constexpr std::int64_t MINUTE_MS = 60'000;
  static constexpr std::int64_t BOOT_MS = 1'000'000'000;
  void SetUp() override {
    state_db::init_db()->close();
    // A fixed reading ten minutes after BOOT_MS, so a case's began_ms falls before or after the
    // boot regardless of the real clock.
    clock::set_span_source([] { return clock::SpanReading{BOOT_MS + 600'000, BOOT_MS}; });
  }
  void TearDown() override { clock::set_span_source({}); }
};

// A pause bills the whole minutes served and keeps the rest; a minute that
// began before this boot was measured across the power cut on two boots'
// wall clocks and counts one minute at most.
TEST_F(ServedMinutes, APauseBillsWholeMinutesAndAnEarlierBootsMinuteAtMostOne) {
  struct Case {
    const char* what;
    std::int64_t began_ms;
    std::int64_t served_ms;
    std::int64_t minutes_used;
    std::int64_t kept_ms;
    const char* status;
  };
  // 150,000 ms is two minutes of 60,000 with 30,000 kept. 600,000 ms is ten minutes, the voucher's
  // whole minutes_total, so it expires. The earlier boot's 3,600,000 ms would be 60 minutes but
  // bills one and keeps nothing.
  const Case cases[] = {
      {"part of a minute", BOOT_MS + 1000, 45'000, 0, 45'000, "paused"},
      {"two and a half minutes", BOOT_MS + 1000, 150'000, 2, 30'000, "paused"},
      {"the last minute", BOOT_MS + 1000, 600'000, 10, 0, "expired"},
      {"an earlier boot's minute, an hour by the wall clocks", BOOT_MS - 1000, 3'600'000, 1, 0, "paused"},
      {"an earlier boot's part of a minute", BOOT_MS - 1000, 20'000, 0, 20'000, "paused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = db::open_db(false);
    // Leaves one row per case, which the SELECT below relies on as it has no WHERE.
    conn->execute("DELETE FROM vouchers");
    conn->execute(
        "INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, source, "
        "paid_pesos, paid_coins, minute_began_ms, minute_served_ms) "
        "VALUES ('PAUSED', 'aa:bb:cc:dd:ee:01', 10, 60, 1, 9999999999, 'paused', 'vend', 5, 5, ?, ?)",
        {c.began_ms, c.served_ms});
    // The result is 1 when anything was billed, not the number of minutes: ten minutes also give
    // 1.
    EXPECT_EQ(bill_served_minutes(*conn, "aa:bb:cc:dd:ee:01", MINUTE_MS), c.minutes_used > 0 ? 1 : 0);
    const auto row = conn->execute("SELECT minutes_used, minute_served_ms, status FROM vouchers").fetchone();
    EXPECT_EQ(row->get_int("minutes_used"), c.minutes_used);
    EXPECT_EQ(row->get_int("minute_served_ms"), c.kept_ms);
    EXPECT_EQ(row->get_text("status"), c.status);
    conn->commit();
  }
}

}  // namespace
