/*
 * Pins down the coin solver and the records it returns. Most solver tests list inputs with their
 * full expected result and pass both to check, which also confirms that the rates used account for
 * the coins used. Further tests fix the order of rates, the handling of ties and forfeited coins,
 * and the exception on overflow. The static_asserts guard the shape of the records at compile
 * time.
 */
#include <gtest/gtest.h>

#include <limits>
#include <type_traits>
#include <unordered_set>

#include "platform/checked.h"
#include "voucher/voucher.h"

using namespace quillet::voucher;

namespace {

// The arguments are coins, minutes and validity minutes. A coin is worth 5, 6 and 9 minutes in
// turn, so on this ladder the larger rate wins wherever it fits.
const Rate R1(1, 5, 18, "1 peso");
const Rate R5(5, 30, 90, "5 pesos");
const Rate R10(10, 90, 360, "10 pesos");
const std::vector<Rate> LADDER{R1, R5, R10};

struct Expect {
  std::int64_t coins;
  std::int64_t minutes;
  const char* summary;
  std::int64_t validity;
  std::int64_t used;
  std::int64_t forfeited;
};

// Compares the totals and then adds up coins times count over rates_used, so a wrong count is
// noticed even where the totals happen to match. The trace names the coin amount, since many cases
// share these lines.
void check(const RateCombo& got, const Expect& e) {
  SCOPED_TRACE(testing::Message() << e.coins << " coins");
  EXPECT_EQ(got.total_minutes, e.minutes);
  EXPECT_EQ(got.summary, e.summary);
  EXPECT_EQ(got.total_validity_minutes, e.validity);
  EXPECT_EQ(got.coins_used, e.used);
  EXPECT_EQ(got.coins_forfeited, e.forfeited);
  std::int64_t coins_in_uses = 0;
  for (const auto& u : got.rates_used) {
    EXPECT_GE(u.count, 1);
    coins_in_uses += u.rate.coins * u.count;
  }
  EXPECT_EQ(coins_in_uses, got.coins_used);
}

}  // namespace

TEST(RateRecords, DefaultsEqualityAndHash) {
  const Rate plain(1, 5, 18);
  EXPECT_EQ(plain.name, "");
  EXPECT_TRUE(plain.active);
  EXPECT_FALSE(plain.locked);

  EXPECT_EQ(Rate(1, 5, 18, "a"), Rate(1, 5, 18, "a", true, false));
  EXPECT_EQ(std::hash<Rate>{}(Rate(1, 5, 18, "a")), std::hash<Rate>{}(Rate(1, 5, 18, "a")));
  // Each of these differs from the reference in exactly one field, so equality that skipped a
  // field would fail here.
  for (const Rate& other : {Rate(2, 5, 18, "a"), Rate(1, 6, 18, "a"), Rate(1, 5, 19, "a"), Rate(1, 5, 18, "b"),
                            Rate(1, 5, 18, "a", false), Rate(1, 5, 18, "a", true, true)})
    EXPECT_NE(Rate(1, 5, 18, "a"), other);

  // The third element equals R1 and must collapse into it, which needs hash and equality to agree.
  std::unordered_set<Rate> set{R1, R5, Rate(1, 5, 18, "1 peso")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(RateUse(R1, 2), RateUse(R1, 3));
  EXPECT_EQ(std::unordered_set<RateCombo>({find_optimal_combo(7, LADDER), find_optimal_combo(7, LADDER)}).size(), 1u);
}

TEST(RateRecords, PositionFollowsFieldOrder) {
  // The used and forfeited coins are neighbouring integers, so swapping them would still compile.
  // The 5 in fifth place shows which is which.
  const RateCombo combo(0, 0, {}, 0, 5, "(none)");
  EXPECT_EQ(combo.coins_forfeited, 5);
  EXPECT_EQ(combo.coins_used, 0);
  EXPECT_EQ(combo.summary, "(none)");
}

// Immutability and required fields are enforced by the compiler.
static_assert(!std::is_copy_assignable_v<Rate> && !std::is_move_assignable_v<Rate>);
static_assert(!std::is_copy_assignable_v<RateUse> && !std::is_copy_assignable_v<RateCombo>);
// The inner parentheses make decltype yield a reference to the member. Without them a plain
// integer type would be tested, which is not assignable as an rvalue, and the assertion would hold
// even for a mutable field.
static_assert(!std::is_assignable_v<decltype((std::declval<Rate&>().coins)), std::int64_t>);
static_assert(!std::is_assignable_v<decltype((std::declval<RateCombo&>().summary)), std::string>);
static_assert(!std::is_constructible_v<Rate, std::int64_t, std::int64_t>);
static_assert(!std::is_constructible_v<RateUse, Rate>);
static_assert(!std::is_constructible_v<RateCombo, std::int64_t, std::int64_t, std::vector<RateUse>, std::int64_t,
                                       std::int64_t>);

TEST(Solver, LadderOfOneFiveAndTenCoins) {
  for (const Expect& e : {
           Expect{0, 0, "(none)", 0, 0, 0},
           Expect{1, 5, "P1", 18, 1, 0},
           Expect{2, 10, "2xP1", 36, 2, 0},
           Expect{3, 15, "3xP1", 54, 3, 0},
           Expect{5, 30, "P5", 90, 5, 0},
           Expect{6, 35, "P5 + P1", 108, 6, 0},
           Expect{7, 40, "P5 + 2xP1", 126, 7, 0},
           Expect{10, 90, "P10", 360, 10, 0},
           Expect{12, 100, "P10 + 2xP1", 396, 12, 0},
           Expect{15, 120, "P10 + P5", 450, 15, 0},
           Expect{16, 125, "P10 + P5 + P1", 468, 16, 0},
           Expect{20, 180, "2xP10", 720, 20, 0},
           Expect{50, 450, "5xP10", 1800, 50, 0},
           // Coins beyond the 50 of one call bought nothing: forfeited.
           Expect{60, 450, "5xP10", 1800, 50, 10},
           Expect{-3, 0, "(none)", 0, 0, 0},
       })
    check(find_optimal_combo(e.coins, LADDER), e);
}

TEST(Solver, RatesUsedFollowTheWalkBackOrder) {
  const RateCombo seven = find_optimal_combo(7, LADDER);
  // At 7 coins, 1 coin plus the best of 6 and 5 coins plus the best of 2 both give 40 minutes. The
  // tie goes to the earlier rate, so the walk meets R1 twice before it reaches R5 at 5 coins, the
  // reverse of the summary.
  EXPECT_EQ(seven.rates_used, (std::vector<RateUse>{RateUse(R1, 2), RateUse(R5, 1)}));
  const RateCombo twelve = find_optimal_combo(12, LADDER);
  EXPECT_EQ(twelve.rates_used, (std::vector<RateUse>{RateUse(R1, 2), RateUse(R10, 1)}));
  EXPECT_TRUE(find_optimal_combo(0, LADDER).rates_used.empty());
}

TEST(Solver, OnlyLargerRatesDropTheCoinsThatCannotCompleteACombination) {
  const std::vector<Rate> rates{R5, R10};
  for (const Expect& e : {
           // With nothing below 5 coins, amounts in between keep the result of the next lower
           // amount: 7 coins buy P5 and forfeit 2.
           Expect{1, 0, "(none)", 0, 0, 1},
           Expect{3, 0, "(none)", 0, 0, 3},
           Expect{5, 30, "P5", 90, 5, 0},
           Expect{7, 30, "P5", 90, 5, 2},
           Expect{11, 90, "P10", 360, 10, 1},
           Expect{12, 90, "P10", 360, 10, 2},
       })
    check(find_optimal_combo(e.coins, rates), e);
}

TEST(Solver, NoUsableRateForfeitsEveryCoin) {
  const Rate inactive_one(1, 10, 30, "", false);
  const Rate free_rate(0, 100, 100);
  struct Case {
    std::vector<Rate> rates;
    Expect e;
  };
  // No rates, only unusable rates, and a rate of 60 coins that exceeds the 50 counted in one call
  // all buy nothing. The last case does buy, but only with 50 of its 60 coins.
  for (const Case& c : {
           Case{{}, Expect{60, 0, "(none)", 0, 0, 60}},
           Case{{inactive_one, free_rate}, Expect{4, 0, "(none)", 0, 0, 4}},
           Case{{Rate(60, 600, 600)}, Expect{60, 0, "(none)", 0, 0, 60}},
           Case{{Rate(1, 5, 10)}, Expect{60, 250, "50xP1", 500, 50, 10}},
       })
    check(find_optimal_combo(c.e.coins, c.rates), c.e);
}

TEST(Solver, InactiveAndFreeRatesNeverTakePart) {
  const Rate inactive_one(1, 10, 30, "", false);
  const Rate two(2, 30, 60);
  check(find_optimal_combo(3, {inactive_one, two}), Expect{3, 30, "P2", 60, 2, 1});
  // A rate of 0 coins is filtered out, so its 100 minutes are not given away.
  check(find_optimal_combo(3, {Rate(0, 100, 100), two}), Expect{3, 30, "P2", 60, 2, 1});
  // A rate of no minutes is never chosen.
  check(find_optimal_combo(3, {Rate(1, 0, 30)}), Expect{3, 0, "(none)", 0, 0, 3});
}

TEST(Solver, TiesFollowTheOrderOfRates) {
  const Rate a(1, 5, 10);
  const Rate b(5, 25, 100);
  // Both ways give 25 minutes for 5 coins, so the rate listed first is kept. Validity shows the
  // choice: 5 x 10 = 50 against 100.
  check(find_optimal_combo(5, {a, b}), Expect{5, 25, "5xP1", 50, 5, 0});
  check(find_optimal_combo(5, {b, a}), Expect{5, 25, "P5", 100, 5, 0});
  // Equal coin values keep their order in the summary.
  const Rate c(2, 10, 10, "c");
  const Rate d(2, 10, 20, "d");
  // Minutes and summary are the same for c and d, so only the validity of 10 or 20 tells which one
  // was taken.
  check(find_optimal_combo(2, {c, d}), Expect{2, 10, "P2", 10, 2, 0});
  check(find_optimal_combo(2, {d, c}), Expect{2, 10, "P2", 20, 2, 0});
}

TEST(Solver, DroppingACoinBeatsAnEqualRate) {
  // At 6 coins, dropping one already gives the 30 minutes of P5, and the second rate only equals
  // that. The walk therefore drops the sixth coin and buys P5 with the rest.
  check(find_optimal_combo(6, {Rate(5, 30, 60), Rate(6, 30, 60)}), Expect{6, 30, "P5", 60, 5, 1});
}

TEST(Solver, ValidityIsRaisedToTheMinutesOnlyWhenSomeIsCarried) {
  // A validity of 5 is raised to the 60 minutes bought, 0 in the next case stays 0, and 200 in the
  // last is already above its 20 minutes.
  check(find_optimal_combo(1, {Rate(1, 60, 5)}), Expect{1, 60, "P1", 60, 1, 0});
  check(find_optimal_combo(3, {Rate(1, 10, 0)}), Expect{3, 30, "3xP1", 0, 3, 0});
  check(find_optimal_combo(2, {Rate(1, 10, 100)}), Expect{2, 20, "2xP1", 200, 2, 0});
}

// Minutes or validity past the int64 range are no combination to sell: the
// solver throws instead of handing out a wrapped, negative total.
TEST(Solver, TotalsThatDoNotFitAreRefused) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  // The first two cases overflow while minutes are added, the first at its fifth coin. The other
  // two overflow in the validity, where MAX / 2 + 1 taken twice is one more than MAX.
  const struct {
    std::int64_t coins;
    std::vector<Rate> rates;
  } cases[] = {
      {7, {Rate(1, MAX / 4, 0)}},
      {2, {Rate(1, MAX, 0)}},
      {2, {Rate(1, 10, MAX / 2 + 1)}},
      {10, {Rate(1, 5, 18), Rate(5, 30, MAX / 2 + 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rates.back().minutes);
    EXPECT_THROW(find_optimal_combo(c.coins, c.rates), quillet::checked::OverflowError);
    EXPECT_THROW(compute_extend(c.coins, c.rates), quillet::checked::OverflowError);
  }
  // Three times MAX / 4 still fits, so large totals are accepted up to the limit.
  check(find_optimal_combo(3, {Rate(1, MAX / 4, 0)}), Expect{3, MAX / 4 * 3, "3xP1", 0, 3, 0});
}

TEST(Extend, SameAsAFreshPurchaseAndEmptySummaryForNoCoins) {
  for (std::int64_t coins : {1, 3, 5, 7, 10, 16})
    EXPECT_EQ(compute_extend(coins, LADDER), find_optimal_combo(coins, LADDER)) << coins;
  for (std::int64_t coins : {0, -1})
    check(compute_extend(coins, LADDER), Expect{coins, 0, "", 0, 0, 0});

  const std::vector<Rate> ladder{Rate(1, 10, 30), Rate(5, 120, 360), Rate(10, 300, 900)};
  // One P5 and two P1 give 120 + 20 minutes and 360 + 60 minutes of validity.
  check(compute_extend(7, ladder), Expect{7, 140, "P5 + 2xP1", 420, 7, 0});
}
