#pragma once

// The library's logger, shared by its sources.

#include "platform/logging.h"

namespace quillet::qlt_id {

inline constexpr logging::Logger log("common.qlt_id");

}  // namespace quillet::qlt_id
