#pragma once

#include <string>
#include <string_view>

namespace quillet::coin_link {

// The bytes as UTF-8 text, each invalid byte sequence (its longest invalid
// prefix, as Python's decoder takes it) becoming U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace quillet::coin_link
