#pragma once

// Test helper: a remote-unit segment row with optional bandwidth overrides.

#include <cstdint>

#include "platform/db.h"

namespace quillet::shaper::testing {

void add_segment(std::int64_t vlan, db::Value down = {}, db::Value up = {});

}  // namespace quillet::shaper::testing
