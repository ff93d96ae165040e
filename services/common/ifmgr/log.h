#pragma once

// The library's logger, shared by its sources.

#include "platform/logging.h"

namespace quillet::ifmgr {

inline constexpr logging::Logger log("common.ifmgr");

}  // namespace quillet::ifmgr
