#pragma once

// The library's logger, shared by its sources.

#include "platform/logging.h"

namespace quillet::lan_settings {

inline constexpr logging::Logger log("common.lan_settings");

}  // namespace quillet::lan_settings
