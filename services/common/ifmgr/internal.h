#pragma once

// Helpers shared by the library's own sources.

#include <optional>
#include <string>
#include <vector>

#include "ifmgr/ifmgr.h"

namespace quillet::ifmgr::detail {

// "a.b.c.d", optionally with "/" and a prefix length (or a net or host
// mask); prefix 32 when absent.
std::optional<Ipv4Interface> parse_ipv4_interface(const std::string& text);

// Lines of text split at each line feed, as many as there are separators
// plus one.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace quillet::ifmgr::detail
