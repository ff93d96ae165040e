#pragma once

// The two Base64 forms the admin stores and hands out, and the kernel's
// random bytes behind its salts and session ids.

#include <optional>
#include <string>
#include <string_view>

namespace quillet::quillet_admin {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_encode(std::string_view bytes);
// Standard alphabet, lenient: characters outside it are skipped and a
// completed "=" padding ends the text. No value for a non-ASCII character
// or an incomplete final group.
std::optional<std::string> base64_decode(std::string_view text);

// count bytes from the OpenSSL generator, seeded by the kernel. Throws
// std::runtime_error when it fails.
std::string random_bytes(std::size_t count);

}  // namespace quillet::quillet_admin
