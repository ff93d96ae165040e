#pragma once

// The sales analytics behind the dashboard's statistics: revenue over time,
// the hours of the day, the price mix, totals and customer counts, all
// aggregated afresh from the vouchers table on every call.

#include <nlohmann/json.hpp>
#include <string>

namespace quillet::quillet_admin {

// Seconds to add to UTC for the process's local time; 28800 when unknown.
std::int64_t _manila_utc_offset_secs();

// The statistics record of the range "24h", "7d" or "30d" (any other key
// gets the 7-day window). Never throws: a database failure is logged at
// debug level and leaves what was filled so far.
nlohmann::ordered_json get_business_stats(const std::string& range_key = "7d");

}  // namespace quillet::quillet_admin
