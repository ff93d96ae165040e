#pragma once

// Grant times shown in whole minutes.

#include <cstdint>

namespace quillet::device_census {

// Rounded down, also below zero.
inline std::int64_t floor_minutes(std::int64_t seconds) { return seconds / 60 - (seconds % 60 < 0 ? 1 : 0); }

}  // namespace quillet::device_census
