#pragma once

// The library's logger, shared by its sources.

#include "platform/logging.h"

namespace quillet::shaper {

inline constexpr logging::Logger log("quillet-shaper");

}  // namespace quillet::shaper
