#pragma once

// The rates customers can buy, as the coin solver takes them.

#include <vector>

#include "voucher/voucher.h"

namespace quillet::quillet_portal {

// The sellable rates, read afresh, in the order the database gives them
// (the solver breaks ties by it). Every record is active. Throws
// db::DbError when the database cannot be read.
std::vector<voucher::Rate> _load_rates();

}  // namespace quillet::quillet_portal
