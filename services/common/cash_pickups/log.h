#pragma once

// The library's logger, shared by its sources.

#include "platform/logging.h"

namespace quillet::cash_pickups {

inline constexpr logging::Logger log("collections");

}  // namespace quillet::cash_pickups
