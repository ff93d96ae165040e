/*
 * Runs the voucher actions against a test database and checks the redirects, audit entries, stored
 * rows and log lines they produce. numbered_codes replaces the random source so that drawn codes
 * are predictable, and numbered_code spells the code to expect for a given draw. The revocation
 * tests also start the box, give devices their passes and read back what the firewall and the
 * shaper still hold afterwards. Failures are staged with a broken database, a trigger or replaced
 * system tools.
 */
#include "admin/vouchers/voucher_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "admin/vouchers/test_fixture.h"
#include "voucher/voucher.h"

using namespace quillet;
using namespace quillet::quillet_admin;
using namespace quillet::quillet_admin::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Draw n gives a code of its own for n below `distinct`, and the first code
// again from then on.
void numbered_codes(int distinct = 1'000'000) {
  // The counter is static because the lambda runs later, inside the draws, when this call has long
  // returned. Calling numbered_codes again restarts at 0, while several actions in one test go on
  // counting.
  static int draws;
  draws = 0;
  voucher::set_random_source([distinct](unsigned char* out, std::size_t size) {
    const int n = draws < distinct ? draws : 0;
    ++draws;
    std::fill(out, out + size, 0);
    // The number is split into two base-32 digits, one byte each: draw 35 gives 1 and 3. The other
    // bytes stay zero, so codes differ in their first two characters only.
    out[0] = static_cast<unsigned char>(n / 32);
    out[1] = static_cast<unsigned char>(n % 32);
  });
}

// Must split the number just as numbered_codes does, or the expected codes no longer match the
// drawn ones: number 35 has alphabet symbols 1 and 3 in front and symbol 0 in the other places.
std::string numbered_code(int n) {
  std::string code(voucher::VOUCHER_CODE_LENGTH, voucher::QUILLET_ALPHABET[0]);
  code[0] = voucher::QUILLET_ALPHABET[n / 32];
  code[1] = voucher::QUILLET_ALPHABET[n % 32];
  return code;
}

class VoucherActions : public StateDbTest {
 protected:
  void TearDown() override {
    // The random source is shared by the whole test program, so a numbered one left in place would
    // reach later tests.
    voucher::set_random_source(nullptr);
    StateDbTest::TearDown();
  }
};

}  // namespace

TEST_F(VoucherActions, CustomIssueRefusesTheFirstBadFieldBeforeTouchingTheDatabase) {
  struct Case {
    CustomVoucherForm form;
    const char* key;
  };
  // In the first four rows later fields are bad as well, so the keys also pin the order of the
  // checks: the price comes before the shelf life, although the form lists them the other way
  // round. The codes below fail by length (seven and nine characters), by a hyphen and by an inner
  // blank, which stripping the ends does not remove.
  const Case cases[] = {
      {{0, -1, -1, -1, "bad"}, "invalid_minutes"},
      {{60, -1, -1, -1, "bad"}, "invalid_validity"},
      {{60, 0, -1, -1, "bad"}, "invalid_price"},
      {{60, 0, -1, 0, "bad"}, "invalid_shelf"},
      {{60, 0, 0, 0, "ABCD234"}, "code_invalid"},
      {{60, 0, 0, 0, "ABCD23456"}, "code_invalid"},
      {{60, 0, 0, 0, "ABCD-234"}, "code_invalid"},
      {{60, 0, 0, 0, "ABCD 234"}, "code_invalid"},
  };
  // With the database broken, an action that opened it before checking the form would answer
  // server instead of the expected key.
  break_database();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form.code);
    const auto outcome = vouchers_custom(c.form);
    EXPECT_EQ(outcome.location(), std::string("/vouchers?error=") + c.key);
    EXPECT_FALSE(outcome.audit);
  }
}

TEST_F(VoucherActions, CustomIssueStoresAPendingVoucherWithTheDefaultsApplied) {
  testkit::LogCapture log;
  // Blanks and lower case are normalised before the code is checked, and 1, I, O and 0 are
  // accepted in a typed code. The two zeros after the minutes ask for the default validity and
  // shelf life.
  const auto outcome = vouchers_custom({60, 0, 0, 25, "  abcd1io0 "});
  EXPECT_EQ(outcome.location(), "/vouchers?flash=custom_created&code=ABCD1IO0");
  ASSERT_TRUE(outcome.audit);
  EXPECT_EQ(outcome.audit->action, "voucher.custom");
  EXPECT_EQ(outcome.audit->target_kind, "voucher");
  EXPECT_EQ(outcome.audit->target_id, db::Value("ABCD1IO0"));
  EXPECT_EQ(details(outcome), R"({"paid_pesos":25,"minutes":60,"validity_minutes":60})");

  auto conn = db::open_db(true);
  const auto row = conn->execute("SELECT * FROM vouchers WHERE code = 'ABCD1IO0'").fetchone();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("mac"), "");
  EXPECT_EQ(row->get_int("minutes_total"), 60);
  EXPECT_EQ(row->get_int("validity_minutes"), 60);
  EXPECT_EQ(row->get_int("shelf_life_minutes"), 10080);
  EXPECT_EQ(row->get_int("created_at"), NOW);
  // The default shelf life of 10080 minutes is 604800 seconds; the validity plays no part in the
  // end before the first use.
  EXPECT_EQ(row->get_int("expires_at"), NOW + 604800);
  EXPECT_EQ(row->get_text("status"), "pending");
  EXPECT_EQ(row->get_text("source"), "custom");
  EXPECT_EQ(row->get_int("paid_pesos"), 25);
  EXPECT_EQ(row->get_int("paid_coins"), 0);
  EXPECT_TRUE((*row)["first_used_at"].is_null());
  EXPECT_TRUE((*row)["rate_combo_json"].is_null());
  EXPECT_THAT(at_level(log, "INFO"),
              ElementsAre("INFO custom voucher ABCD1IO0 issued: ₱25, 60 min / 60 val (sale records on first use)"));
}

TEST_F(VoucherActions, CustomIssueKeepsAShortValidityAndDrawsACodeWhenNoneIsTyped) {
  numbered_codes();
  // The first draw meets this stored code, so the new voucher must come out with the second.
  put_voucher({.code = numbered_code(0)});
  // The validity of 30 is below the 60 minutes and is not raised. The end follows the 90 minutes
  // of shelf life.
  const auto outcome = vouchers_custom({60, 30, 90, 0, ""});
  EXPECT_EQ(outcome.location(), "/vouchers?flash=custom_created&code=" + numbered_code(1));
  EXPECT_EQ(voucher_column(numbered_code(1), "validity_minutes"), db::Value(30));
  EXPECT_EQ(voucher_column(numbered_code(1), "expires_at"), db::Value(NOW + 90 * 60));
}

TEST_F(VoucherActions, CustomIssueRefusesACodeEverUsedAndReportsAStoreFailure) {
  put_voucher({.code = "QWER6789", .status = "revoked"});
  EXPECT_EQ(vouchers_custom({60, 0, 0, 0, "qwer6789"}).location(), "/vouchers?error=code_taken");
  EXPECT_EQ(count_rows("vouchers"), 1);

  break_database();
  testkit::LogCapture log;
  EXPECT_EQ(vouchers_custom({60, 0, 0, 0, ""}).location(), "/vouchers?error=server");
  ASSERT_FALSE(at_level(log, "ERROR").empty());
  // Finding the prefix at position 0 tests only the start of the line; the rest is left to the
  // error raised underneath.
  EXPECT_EQ(at_level(log, "ERROR")[0].rfind("ERROR vouchers_custom failed: ", 0), 0u);
}

TEST_F(VoucherActions, BatchIssueChecksQuantityFirstAndAppliesItsDefaults) {
  struct Case {
    BatchVoucherForm form;
    const char* key;
  };
  // 101 is the first quantity above the limit. Other rows leave later fields bad, which pins the
  // order quantity, minutes, validity, shelf life.
  const Case cases[] = {
      {{0, 0, -1, -1, 0}, "invalid_quantity"},   {{101, 60, 0, 0, 0}, "invalid_quantity"},
      {{1, 0, -1, -1, 0}, "invalid_minutes"},    {{1, 60, -1, -1, 0}, "invalid_validity"},
      {{1, 60, 0, -1, 0}, "invalid_shelf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto outcome = vouchers_batch(c.form);
    EXPECT_EQ(outcome.location(), std::string("/vouchers?error=") + c.key);
    EXPECT_FALSE(outcome.audit);
  }
  EXPECT_EQ(count_rows("vouchers"), 0);
}

// The batch's answer is the address of the print sheet of exactly its
// codes: a reload of the sheet prints again and issues nothing.
TEST_F(VoucherActions, BatchIssueStoresIdenticalPendingVouchersAndPointsAtTheirSheet) {
  numbered_codes();
  testkit::LogCapture log;
  // A face value of -5 is not refused but printed as price 0.
  const auto outcome = vouchers_batch({25, 30, 0, 0, -5});
  std::string codes;
  for (int n = 0; n < 25; ++n) codes += (n == 0 ? "" : "%2C") + numbered_code(n);
  EXPECT_EQ(outcome.location(), "/vouchers/print?codes=" + codes + "&price=0");
  // The numbering runs on from the first batch, so these codes are numbers 25 and 26. The price of
  // 20 goes to the sheet, while the row check below still expects paid_pesos 0.
  EXPECT_EQ(vouchers_batch({2, 30, 0, 0, 20}).location(),
            "/vouchers/print?codes=" + numbered_code(25) + "%2C" + numbered_code(26) + "&price=20");
  // The 25 and 2 vouchers make 27 rows with equal fields; 43200 minutes of shelf life are 2592000
  // seconds.
  EXPECT_EQ(count_rows("vouchers WHERE status = 'pending' AND source = 'batch' AND created_at = ? AND "
                       "expires_at = ? AND shelf_life_minutes = 43200 AND paid_pesos = 0 AND mac = '' AND "
                       "minutes_total = 30 AND validity_minutes = 30",
                       {NOW, NOW + 2592000}),
            27);
  ASSERT_TRUE(outcome.audit);
  EXPECT_EQ(outcome.audit->target_id, db::Value("25 vouchers"));
  EXPECT_EQ(details(outcome), R"({"count":25,"minutes":30,"validity_minutes":30})");
  EXPECT_EQ(at_level(log, "INFO").front(),
            "INFO voucher batch: 25 generated (30 min / 30 val, face ₱0) — inventory, no sale");
}

TEST_F(VoucherActions, BatchIssueStoresNothingWhenTheCodeDrawGivesUpPartWay) {
  // Draws 0 to 35 give 36 different codes and later ones repeat the first. Voucher 37 therefore
  // meets only a code already inserted in the same transaction, the generator gives up, and the 36
  // rows before it must vanish with the uncommitted transaction.
  numbered_codes(36);
  testkit::LogCapture log;
  const auto outcome = vouchers_batch({50, 60, 0, 0, 10});
  EXPECT_EQ(outcome.location(), "/vouchers?error=server");
  EXPECT_FALSE(outcome.audit);
  EXPECT_EQ(count_rows("vouchers"), 0);
  ASSERT_FALSE(at_level(log, "ERROR").empty());
  EXPECT_EQ(at_level(log, "ERROR")[0],
            "ERROR vouchers_batch failed: Could not generate a unique voucher code in 10 attempts");
}

TEST_F(VoucherActions, BatchIssueDrawsAgainOnlyForACodeAnotherWriterTookMeanwhile) {
  numbered_codes();
  // Another writer storing the second drawn code between the draw's look-up
  // and the insert: the insert meets the primary key.
  sql("CREATE TRIGGER taken BEFORE INSERT ON vouchers WHEN NEW.code = '" + numbered_code(1) +
      "' BEGIN SELECT RAISE(ABORT, 'UNIQUE constraint failed: vouchers.code'); END");
  // Number 1 is missing: the trigger aborts its insert with the text is_code_conflict looks for,
  // and the retry draws number 2. The abort undoes that one insert and leaves the voucher inserted
  // before it in the transaction.
  const std::string drawn = numbered_code(0) + "%2C" + numbered_code(2) + "%2C" + numbered_code(3);
  EXPECT_EQ(vouchers_batch({3, 60, 0, 0, 0}).location(), "/vouchers/print?codes=" + drawn + "&price=0");
  EXPECT_EQ(count_rows("vouchers"), 3);
}

TEST_F(VoucherActions, ExtendMovesTheEndOfAUsedVoucherSoItsMinutesFit) {
  const std::int64_t T = NOW - 7000;
  put_voucher({.code = "USED0001", .status = "active", .minutes_total = 60, .minutes_used = 50,
               .validity_minutes = 120, .first_used_at = T, .expires_at = T + 7200, .paid_pesos = 5});
  // Ample validity: only the added validity moves the end.
  const std::int64_t U = NOW - 600;
  put_voucher({.code = "USED0002", .status = "paused", .minutes_total = 60, .minutes_used = 10,
               .validity_minutes = 1440, .first_used_at = U, .expires_at = U + 86400});
  testkit::LogCapture log;

  // The added validity is 0 and so follows the 30 minutes. The old end plus 30 minutes is T +
  // 9000, but the 40 minutes now left run until NOW + 2400 = T + 9400, so that becomes the end.
  // 9400 seconds round up to 157 minutes of validity.
  const auto first = vouchers_extend(" used0001 ", {30, 0, 20});
  EXPECT_EQ(first.location(), "/vouchers?flash=extended&code=USED0001");
  EXPECT_EQ(details(first), R"({"minutes":30,"validity_minutes":30,"paid_pesos":20})");
  EXPECT_EQ(voucher_column("USED0001", "minutes_total"), db::Value(90));
  EXPECT_EQ(voucher_column("USED0001", "expires_at"), db::Value(T + 9400));
  EXPECT_EQ(voucher_column("USED0001", "validity_minutes"), db::Value(157));
  EXPECT_EQ(voucher_column("USED0001", "paid_pesos"), db::Value(25));
  EXPECT_EQ(voucher_column("USED0001", "minutes_used"), db::Value(50));
  EXPECT_EQ(voucher_column("USED0001", "status"), db::Value("active"));

  // The 80 minutes left would end at NOW + 4800, far before the moved end, so the validity is
  // simply 1440 + 30 and the end moves by 1800 seconds.
  EXPECT_EQ(vouchers_extend("USED0002", {30, 0, 0}).location(), "/vouchers?flash=extended&code=USED0002");
  EXPECT_EQ(voucher_column("USED0002", "minutes_total"), db::Value(90));
  EXPECT_EQ(voucher_column("USED0002", "validity_minutes"), db::Value(1470));
  EXPECT_EQ(voucher_column("USED0002", "expires_at"), db::Value(U + 86400 + 1800));
  EXPECT_EQ(voucher_column("USED0002", "status"), db::Value("paused"));
  EXPECT_THAT(at_level(log, "INFO"), ElementsAre("INFO admin extend USED0001: +30 min / +30 val / ₱20",
                                                 "INFO admin extend USED0002: +30 min / +30 val / ₱0"));
}

TEST_F(VoucherActions, ExtendKeepsTheUseByOfAVoucherNeverUsed) {
  // The use-by moment is 10 seconds past while the status is still pending. Extending is allowed
  // and must not move that moment; the minutes (60 + 15) and the validity (60 + 45) grow.
  put_voucher({.code = "PEND0001", .status = "pending", .minutes_total = 60, .validity_minutes = 60,
               .expires_at = NOW - 10});
  EXPECT_EQ(vouchers_extend("PEND0001", {15, 45, 0}).location(), "/vouchers?flash=extended&code=PEND0001");
  EXPECT_EQ(voucher_column("PEND0001", "minutes_total"), db::Value(75));
  EXPECT_EQ(voucher_column("PEND0001", "validity_minutes"), db::Value(105));
  EXPECT_EQ(voucher_column("PEND0001", "expires_at"), db::Value(NOW - 10));
  EXPECT_EQ(voucher_column("PEND0001", "shelf_life_minutes"), db::Value(1440));
}

TEST_F(VoucherActions, ExtendRefusalsChangeNothing) {
  put_voucher({.code = "EXPD0001", .status = "expired"});
  put_voucher({.code = "RVKD0001", .status = "revoked"});
  struct Case {
    const char* code;
    ExtendVoucherForm form;
    const char* key;
  };
  // The bad fields come with a code that does not exist, which shows that the form is judged
  // before the look-up.
  const Case cases[] = {
      {"NOPE0001", {0, -1, -1}, "invalid_minutes"},   {"NOPE0001", {10, -1, -1}, "invalid_validity"},
      {"NOPE0001", {10, 0, -1}, "invalid_price"},     {"NOPE0001", {10, 0, 0}, "extend_not_found"},
      {"EXPD0001", {10, 0, 0}, "extend_bad_status"}, {"rvkd0001", {10, 0, 0}, "extend_bad_status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto outcome = vouchers_extend(c.code, c.form);
    EXPECT_EQ(outcome.location(), std::string("/vouchers?error=") + c.key);
    EXPECT_FALSE(outcome.audit);
  }
  // Both rows still have the 60 minutes StoredVoucher sets by default; a stored extension would
  // make them 70.
  EXPECT_EQ(count_rows("vouchers WHERE minutes_total = 60"), 2);
}

// Sums and products of typed and stored numbers that leave the int64 range
// answer server and store nothing, never a wrapped value.
TEST_F(VoucherActions, NumbersThatOverflowAreRefusedAndNothingIsStored) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  put_voucher({.code = "USED0001", .status = "active", .minutes_total = 60, .minutes_used = 10,
               .validity_minutes = 120, .first_used_at = NOW - 600, .expires_at = NOW + 6600, .paid_pesos = 5});
  put_voucher({.code = "RICH0001", .status = "pending", .minutes_total = MAX - 5, .validity_minutes = 60,
               .paid_pesos = MAX - 3});
  testkit::LogCapture log;
  // Times 60 this is 9223372036854775860, 53 above the largest int64, so the product itself
  // overflows.
  EXPECT_EQ(vouchers_custom({60, 0, 153722867280912931, 0, ""}).location(), "/vouchers?error=server");
  EXPECT_EQ(vouchers_custom({60, 0, MAX, 0, ""}).location(), "/vouchers?error=server");
  // Here the product still fits, at 9223372036854775800, and adding the current time is what
  // overflows.
  EXPECT_EQ(vouchers_batch({3, 60, 0, MAX / 60, 0}).location(), "/vouchers?error=server");
  EXPECT_EQ(count_rows("vouchers"), 2);

  // The last extension passes its first sums, as MAX - 5 + 1 still fits, and fails only at MAX - 3
  // + 10 for the money.
  const struct {
    const char* code;
    ExtendVoucherForm form;
  } extensions[] = {
      {"USED0001", {153722867280912931, 0, 0}},  // the end moves by the added validity
      {"USED0001", {60, MAX / 2, 0}},
      {"RICH0001", {10, 0, 0}},  // minutes_total
      {"RICH0001", {1, 1, 10}},  // paid_pesos
  };
  for (const auto& e : extensions) {
    SCOPED_TRACE(e.form.minutes);
    EXPECT_EQ(vouchers_extend(e.code, e.form).location(), "/vouchers?error=server");
  }
  EXPECT_EQ(voucher_column("USED0001", "expires_at"), db::Value(NOW + 6600));
  EXPECT_EQ(voucher_column("USED0001", "minutes_total"), db::Value(60));
  EXPECT_EQ(voucher_column("RICH0001", "paid_pesos"), db::Value(MAX - 3));
  for (const char* failed : {"vouchers_custom failed: integer overflow", "vouchers_batch failed: integer overflow",
                             "vouchers_extend failed: integer overflow"})
    EXPECT_TRUE(log.contains(failed)) << failed;
}

class Revoke : public VoucherActions {
 protected:
  void SetUp() override {
    VoucherActions::SetUp();
    started_box();
  }
};

TEST_F(Revoke, RevokesEveryLiveStatusAndTakesTheBoundMacOutOfTheSet) {
  // The voucher stores its MAC in upper case while the set holds it in lower case, so the entry
  // goes only if the action converts it.
  put_voucher({.code = "PAUS0001", .status = "paused", .mac = "AA:BB:CC:00:00:01", .minutes_used = 7,
               .expires_at = NOW + 500});
  put_voucher({.code = "ACTV0001", .status = "active", .mac = "aa:bb:cc:00:00:02"});
  fw_rules::add_authorized_mac("aa:bb:cc:00:00:01", 30);
  // No voucher of this test has this MAC, so it must be the one entry left in the set.
  fw_rules::add_authorized_mac("aa:bb:cc:00:00:03", 30);
  testkit::LogCapture log;
  // The span clock an hour behind the wall clock, as after a clock
  // corrected later in the boot: last_seen_at holds span-clock seconds
  // whoever writes it.
  clock::set_span_source([] { return clock::SpanReading{(NOW - 3600) * 1000, (NOW - 86400) * 1000}; });

  const auto paused = vouchers_revoke("  paus0001 ");
  EXPECT_EQ(paused.location(), "/vouchers?flash=revoked");
  ASSERT_TRUE(paused.audit);
  EXPECT_EQ(paused.audit->action, "voucher.revoke");
  EXPECT_EQ(paused.audit->target_id, db::Value("PAUS0001"));
  EXPECT_EQ(details(paused), R"({"mac":"AA:BB:CC:00:00:01","prior_status":"paused"})");
  // Its MAC was in the set; the active voucher's was not, which is no failure.
  EXPECT_EQ(vouchers_revoke("ACTV0001").location(), "/vouchers?flash=revoked");

  EXPECT_EQ((std::vector<std::string>{"aa:bb:cc:00:00:03"}),
            [] {
              std::vector<std::string> macs;
              for (const auto& [mac, timeout] : authorized_macs()) macs.push_back(mac);
              return macs;
            }());
  EXPECT_EQ(voucher_column("PAUS0001", "status"), db::Value("revoked"));
  clock::set_span_source({});
  // The source gives milliseconds, so the reading is stored as NOW - 3600 seconds; the wall clock
  // would have left NOW here.
  EXPECT_EQ(voucher_column("PAUS0001", "last_seen_at"), db::Value(NOW - 3600));
  EXPECT_EQ(voucher_column("PAUS0001", "minutes_used"), db::Value(7));
  EXPECT_EQ(voucher_column("PAUS0001", "expires_at"), db::Value(NOW + 500));
  EXPECT_EQ(voucher_column("PAUS0001", "mac"), db::Value("AA:BB:CC:00:00:01"));
  EXPECT_THAT(at_level(log, "WARNING"), IsEmpty());
  EXPECT_THAT(at_level(log, "INFO"), ::testing::Contains("INFO voucher PAUS0001 revoked by admin"));
}

TEST_F(Revoke, APendingVoucherWithoutMacNeedsNoFirewall) {
  put_voucher({.code = "PEND0001", .status = "pending"});
  // With the system tools hidden, a call to nft would fail and log a warning, so the empty warning
  // list below shows that none was tried.
  fw_test::hide_sbin();
  testkit::LogCapture log;
  const auto outcome = vouchers_revoke("PEND0001");
  EXPECT_EQ(outcome.location(), "/vouchers?flash=revoked");
  EXPECT_EQ(details(outcome), R"({"mac":null,"prior_status":"pending"})");
  EXPECT_THAT(at_level(log, "WARNING"), IsEmpty());
}

TEST_F(Revoke, AFailingFirewallStillRevokesWithOneWarning) {
  put_voucher({.code = "ACTV0001", .status = "active", .mac = "aa:bb:cc:00:00:02"});
  // This voucher has no stored client address, so removing the MAC is the only step tried and
  // exactly one warning is expected.
  fw_test::fake_tool("/usr/sbin/nft", "echo 'Error: Operation not permitted' >&2; exit 1");
  testkit::LogCapture log;
  const auto outcome = vouchers_revoke("ACTV0001");
  EXPECT_EQ(outcome.location(), "/vouchers?flash=revoked");
  EXPECT_TRUE(outcome.audit);
  EXPECT_EQ(voucher_column("ACTV0001", "status"), db::Value("revoked"));
  const auto warnings = at_level(log, "WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("WARNING nft remove failed for aa:bb:cc:00:00:02 on revoke: ", 0), 0u);
}

TEST_F(Revoke, RefusesVouchersThatAreOverOrMissing) {
  // last_seen_at is set 5 seconds back so that the count below can tell an untouched row from one
  // the update has reached.
  put_voucher({.code = "EXPD0001", .status = "expired", .last_seen_at = NOW - 5});
  put_voucher({.code = "RVKD0001", .status = "revoked", .last_seen_at = NOW - 5});
  for (const auto& [code, key] : {std::pair{"EXPD0001", "already_expired"}, {"rvkd0001", "already_revoked"},
                                  {"NOPE0001", "not_found"}}) {
    SCOPED_TRACE(code);
    const auto outcome = vouchers_revoke(code);
    EXPECT_EQ(outcome.location(), std::string("/vouchers?error=") + key);
    EXPECT_FALSE(outcome.audit);
  }
  EXPECT_EQ(count_rows("vouchers WHERE last_seen_at = ?", {NOW - 5}), 2);
  break_database();
  EXPECT_EQ(vouchers_revoke("EXPD0001").location(), "/vouchers?error=server");
}

// Customers with a pass, a mark rule and a shaping class, as the portal
// leaves them: one on the LAN, one on segment 12, and a bystander.
class RevokeWithShaping : public Revoke {
 protected:
  void SetUp() override {
    Revoke::SetUp();
    for (const auto& [code, mac, ip, iface, vlan] :
         {std::tuple{"LANC0001", "aa:00:00:00:00:0a", "10.0.10.25", "eth1", std::optional<std::int64_t>()},
          {"SEGC0001", "aa:00:00:00:00:0c", "10.0.12.50", "eth0.12", std::optional<std::int64_t>(12)},
          {"BYST0001", "aa:00:00:00:00:0b", "10.0.10.26", "eth1", std::optional<std::int64_t>()}}) {
      put_voucher({.code = code, .status = "active", .mac = mac});
      // StoredVoucher has no field for the client address, so it is set afterwards; without it,
      // revocation would skip the mark rule and the class.
      sql("UPDATE vouchers SET client_ip = ? WHERE code = ?", {std::string(ip), std::string(code)});
      fw_rules::add_authorized_mac(mac, 30);
      fw_rules::add_client_mark(ip, mac, shaper::class_minor_for_ip(ip, vlan), iface);
      shaper::add_client_class(ip, 5000, 2000, vlan);
    }
  }
};

TEST_F(RevokeWithShaping, TakesMarkRuleAndClassOfTheStoredAddressUnderItsSegment) {
  testkit::LogCapture log;
  EXPECT_EQ(vouchers_revoke("LANC0001").location(), "/vouchers?flash=revoked");
  EXPECT_EQ(vouchers_revoke("SEGC0001").location(), "/vouchers?flash=revoked");

  EXPECT_FALSE(tc_classes("eth1").count("1:19"));
  EXPECT_FALSE(tc_classes("eth0").count("1:19"));
  EXPECT_FALSE(tc_classes("eth0.12").count("1:232"));
  EXPECT_FALSE(tc_classes("eth0").count("1:232"));
  EXPECT_TRUE(tc_classes("eth1").count("1:1a"));
  EXPECT_TRUE(tc_classes("eth0").count("1:1a"));
  // Three mark rules were set up; the one left must be the bystander's.
  ASSERT_EQ(chain_rules("client_mark").size(), 1u);
  EXPECT_THAT(chain_rules("client_mark")[0], ::testing::HasSubstr("10.0.10.26"));
  std::vector<std::string> macs;
  for (const auto& [mac, timeout] : authorized_macs()) macs.push_back(mac);
  EXPECT_THAT(macs, ElementsAre("aa:00:00:00:00:0b"));
  EXPECT_THAT(at_level(log, "WARNING"), IsEmpty());
}

TEST_F(RevokeWithShaping, AClassThatStaysIsAWarningAndTheRevocationStands) {
  // tc cannot delete anything, but lists what is there.
  wrap_tool("/usr/sbin/tc", "case \"$2\" in del) echo 'RTNETLINK answers: Device or resource busy' >&2; exit 2;; esac");
  testkit::LogCapture log;
  const auto outcome = vouchers_revoke("LANC0001");
  EXPECT_EQ(outcome.location(), "/vouchers?flash=revoked");
  EXPECT_EQ(details(outcome), R"({"mac":"aa:00:00:00:00:0a","prior_status":"active"})");
  EXPECT_EQ(voucher_column("LANC0001", "status"), db::Value("revoked"));
  // Contains leaves room for further warnings, since tc refuses deletions on the other interface
  // as well.
  EXPECT_THAT(at_level(log, "WARNING"),
              ::testing::Contains("WARNING tc remove failed for 10.0.10.25 on revoke: class 1:19 still on eth1"));
  // The mark rule went all the same; the segment customer's and the
  // bystander's stay.
  EXPECT_EQ(chain_rules("client_mark").size(), 2u);
}
