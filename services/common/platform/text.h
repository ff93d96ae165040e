#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::text {

// The quoted form that messages use for an offending value: single quotes,
// or double quotes when the text holds a single quote and no double quote;
// backslash escapes for \\, \n, \r, \t and other non-printable characters.
std::string quote(std::string_view value);
std::string quote(std::nullopt_t);
std::string quote(bool value);
std::string quote(const char* value);
template <class T>
std::string quote(const std::optional<T>& value) {
  return value ? quote(*value) : quote(std::nullopt);
}

// Integer read leniently: surrounding white space, one sign, '_' between
// digits, any Unicode decimal digits, any length.
struct LenientInt {
  std::string decimal;   // canonical form: "-123", "0"
  std::int64_t value;    // clamped to the int64 range when it does not fit
  bool fits;             // decimal fits in int64
};
std::optional<LenientInt> read_int(std::string_view input);

// One character of UTF-8 text starting at byte offset. A malformed or
// truncated sequence (overlong forms and surrogates included) yields its
// first byte alone with valid false.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
Utf8Char decode_utf8(std::string_view text, std::size_t offset);
bool is_valid_utf8(std::string_view text);

// Characters of UTF-8 text; each malformed byte counts as one.
std::size_t char_count(std::string_view text);
// The first count characters of UTF-8 text, never half a character.
std::string first_chars(std::string_view text, std::size_t count);

// White space as str.strip() and str.isspace() know it.
bool is_space(char32_t c);
// Surrounding white space removed (Unicode white space included).
std::string strip(std::string_view input);
// ASCII letters only.
std::string to_lower(std::string_view input);
// Every letter with a simple one-to-one upper-case form (Unicode 14.0, as
// the quoted form): "ñandu" gives "ÑANDU", "ß" stays. Malformed bytes pass
// unchanged. The one case mapping of voucher codes and the like.
std::string to_upper(std::string_view input);

}  // namespace quillet::text
