#pragma once

// The prices the customer pages show.

#include <nlohmann/json.hpp>

namespace quillet::quillet_portal {

// Every active rate and the locked base rate, fewest coins first, each as
// {coins, minutes, validity_minutes, name} with the stored values. An empty
// list (and a warning) when the table cannot be read.
nlohmann::ordered_json _load_active_rates();

}  // namespace quillet::quillet_portal
