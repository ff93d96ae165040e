#pragma once

// The library's logger, shared by its sources.

#include "platform/logging.h"

namespace quillet::device_census {

inline constexpr logging::Logger log("common.device_census");

}  // namespace quillet::device_census
