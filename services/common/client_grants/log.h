#pragma once

// The library's logger, shared by its sources.

#include "platform/logging.h"

namespace quillet::client_grants {

inline constexpr logging::Logger log("common.client_grants");

}  // namespace quillet::client_grants
