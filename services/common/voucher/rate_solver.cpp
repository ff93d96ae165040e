/*
 * Finds the purchase that gives the most minutes for a number of coins, where each rate may be
 * bought repeatedly. A table of the best minutes for every amount up to the cap is filled from
 * below, and the choices stored beside it are then walked back to recover which rates were bought.
 * Validity, summary and forfeited coins are derived from that walk. Sums of minutes and validity
 * are checked and throw on overflow.
 */
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/checked.h"
#include "voucher/voucher.h"

namespace quillet::voucher {

namespace {

RateCombo nothing_bought(std::int64_t forfeited, std::string summary) {
  return RateCombo(0, 0, {}, 0, forfeited, std::move(summary));
}

// Lists the largest coins first, so 7 coins on rates of 1 and 5 read "P5 + 2xP1". Pointers are
// sorted because a RateUse cannot be assigned, and the stable sort keeps equal coin values in
// walk-back order.
std::string summarize(const std::vector<RateUse>& uses) {
  if (uses.empty()) return "(none)";
  std::vector<const RateUse*> order;
  for (const auto& u : uses) order.push_back(&u);
  std::stable_sort(order.begin(), order.end(),
                   [](const RateUse* a, const RateUse* b) { return a->rate.coins > b->rate.coins; });
  std::string out;
  for (const RateUse* u : order) {
    if (!out.empty()) out += " + ";
    out += u->count == 1 ? fmt::format("P{}", u->rate.coins) : fmt::format("{}xP{}", u->count, u->rate.coins);
  }
  return out;
}

}  // namespace

RateCombo find_optimal_combo(std::int64_t coins, const std::vector<Rate>& rates) {
  if (coins <= 0) return nothing_bought(0, "(none)");

  std::vector<const Rate*> active_rates;
  // Only positive coin values may enter: a rate of 0 coins would never lower c in the walk back,
  // which would then not end.
  for (const auto& r : rates)
    if (r.active && r.coins > 0) active_rates.push_back(&r);
  if (active_rates.empty()) return nothing_bought(coins, "(none)");

  const auto n = static_cast<std::size_t>(std::min(coins, MAX_COINS_PER_TX));
  std::vector<std::int64_t> dp(n + 1, 0);
  std::vector<int> parent(n + 1, -1);
  for (std::size_t c = 1; c <= n; ++c) {
    // Starts from leaving this coin unused. With 1 coin for 5 minutes and 5 coins for 30, dp[5]
    // starts at dp[4] = 20, rises to 25 with the first rate and to 30 with the second, which
    // becomes the parent.
    dp[c] = dp[c - 1];
    parent[c] = -1;
    for (std::size_t ri = 0; ri < active_rates.size(); ++ri) {
      const Rate& rate = *active_rates[ri];
      if (rate.coins > static_cast<std::int64_t>(c)) continue;
      // Strictly greater: a dropped coin or an earlier rate keeps a tie.
      const std::int64_t cand = checked::add(dp[c - static_cast<std::size_t>(rate.coins)], rate.minutes);
      if (cand > dp[c]) {
        dp[c] = cand;
        parent[c] = static_cast<int>(ri);
      }
    }
  }
  const std::int64_t total_minutes = dp[n];

  // Walk back from n; counts keeps the order in which each rate is met.
  std::vector<std::pair<int, std::int64_t>> counts;
  std::int64_t coins_used = 0;
  for (std::size_t c = n; c > 0;) {
    const int ri = parent[c];
    // No rate was chosen here, so this coin is dropped and stays out of coins_used.
    if (ri < 0) {
      --c;
      continue;
    }
    auto it = std::find_if(counts.begin(), counts.end(), [ri](const auto& e) { return e.first == ri; });
    if (it == counts.end())
      counts.emplace_back(ri, 1);
    else
      ++it->second;
    const Rate& rate = *active_rates[static_cast<std::size_t>(ri)];
    coins_used += rate.coins;
    c -= static_cast<std::size_t>(rate.coins);
  }

  // Each use adds its validity: two of 18 and one of 90 make 126. A sum of 0 is left at 0 below,
  // even when minutes were bought.
  std::int64_t validity = 0;
  std::vector<RateUse> rates_used;
  for (const auto& [ri, count] : counts) {
    const Rate& rate = *active_rates[static_cast<std::size_t>(ri)];
    validity = checked::add(validity, checked::mul(rate.validity_minutes, count));
    rates_used.emplace_back(rate, count);
  }
  // Validity never runs out before the minutes bought can be used.
  if (validity > 0 && validity < total_minutes) validity = total_minutes;

  // Has to be built before rates_used is moved into the result.
  std::string summary = summarize(rates_used);
  // Coins are money: every inserted coin that bought nothing is forfeited,
  // including those beyond MAX_COINS_PER_TX.
  return RateCombo(total_minutes, validity, std::move(rates_used), coins_used, coins - coins_used,
                   std::move(summary));
}

// Differs from a fresh purchase only when there are no coins: the summary is then empty instead of
// "(none)".
RateCombo compute_extend(std::int64_t coins_inserted, const std::vector<Rate>& rates) {
  if (coins_inserted <= 0) return nothing_bought(0, "");
  return find_optimal_combo(coins_inserted, rates);
}

}  // namespace quillet::voucher
