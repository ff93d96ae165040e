#pragma once

#include <string_view>

#include "platform/logging.h"

namespace quillet::pppoe_users {

inline constexpr logging::Logger log{"common.pppoe_users"};

// Whether value would break its quoted field in chap-secrets: a double
// quote, a backslash, white space, a control character or broken UTF-8.
bool breaks_secrets_line(std::string_view value);

}  // namespace quillet::pppoe_users
