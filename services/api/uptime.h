#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillet::quillet_api {

// RouterOS uptime text to seconds: "1h30m", "2d", bare digits, or the colon
// form "1:30:00". Unreadable text gives 0 (colon form) or the sum of what
// reads (compact form); never fails.
std::int64_t parse_uptime(std::string_view s);
// Whole minutes as the firmware writes them: 5400 gives "1h30m", 59 "0m".
std::string format_uptime(double seconds);

}  // namespace quillet::quillet_api
