#pragma once

// The library's logger, shared by its sources.

#include "platform/logging.h"

namespace quillet::fw_rules {

inline constexpr logging::Logger log("quillet-fw_rules");

}  // namespace quillet::fw_rules
