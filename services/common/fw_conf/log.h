#pragma once

// The library's logger, shared by its sources.

#include "platform/logging.h"

namespace quillet::fw_conf {

inline constexpr logging::Logger log("common.fw_conf");

}  // namespace quillet::fw_conf
