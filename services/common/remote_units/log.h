#pragma once

// The library's logger, shared by its sources.

#include "platform/logging.h"

namespace quillet::remote_units {

inline constexpr logging::Logger log("common.remote_units");

}  // namespace quillet::remote_units
