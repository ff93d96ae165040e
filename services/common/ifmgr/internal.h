#pragma once

// Helpers shared by the library's own sources.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ifmgr/ifmgr.h"

namespace quillet::ifmgr::detail {

// Strict dotted quad; no value when the text is not one.
std::optional<std::uint32_t> parse_ipv4(const std::string& text);
// "a.b.c.d" or "a.b.c.d/n" with n from 0 to 32; prefix 32 when absent.
std::optional<Ipv4Interface> parse_ipv4_interface(const std::string& text);
std::string ipv4_text(std::uint32_t address);

// Lines of text split at each line feed, as many as there are separators
// plus one.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace quillet::ifmgr::detail
