#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillet::interfaces {

// Every address the host's interfaces hold now, IPv4 and IPv6, in the form
// inet_ntop writes; none when they cannot be read. One netlink dump: keep
// it off any path that runs per request.
std::optional<std::vector<std::string>> addresses();

}  // namespace quillet::interfaces
