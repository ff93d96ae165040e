#pragma once

// The rates customers can buy, as the coin solver takes them.

#include <nlohmann/json.hpp>
#include <vector>

#include "voucher/voucher.h"

namespace quillet::quillet_portal {

// The sellable rates, read afresh, in the order the database gives them
// (the solver breaks ties by it). Every record is active. Throws
// db::DbError when the database cannot be read.
std::vector<voucher::Rate> _load_rates();

// What a combination buys, as the pages are told it: minutes,
// validity_minutes, summary, coins_used, coins_forfeited.
nlohmann::ordered_json combo_json(const voucher::RateCombo& combo);

}  // namespace quillet::quillet_portal
