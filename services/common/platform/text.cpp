/*
 * Works on UTF-8 text byte by byte to validate, count, cut, trim and quote it and to parse
 * integers from it. decode_utf8 is the shared step: it yields one character, or a single byte
 * marked invalid, and its length is at least one, so loops that advance by it always end. read_int
 * trims with strip, then turns digits of many scripts into ASCII before it computes a value. The
 * constant tables decide what counts as a space, a digit or a character to escape.
 */
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>
#include <utility>
#include <vector>

namespace quillet::text {
namespace {

using Range = std::pair<char32_t, char32_t>;

// Assigned code points above ASCII that are not printable: controls, format
// characters, separators other than the ASCII space, private use.
constexpr std::array<Range, 27> NON_PRINTABLE = {{
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
}};

// White space as str.strip() knows it.
constexpr std::array<Range, 10> WHITE_SPACE = {{
    {0x09, 0x0D}, {0x1C, 0x20}, {0x85, 0x85}, {0xA0, 0xA0}, {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
}};

// The zero of every run of ten Unicode decimal digits.
constexpr std::array<char32_t, 66> DIGIT_ZEROS = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

template <std::size_t N>
bool in_ranges(const std::array<Range, N>& ranges, char32_t c) {
  return std::any_of(ranges.begin(), ranges.end(), [c](const Range& r) { return c >= r.first && c <= r.second; });
}

bool is_space(char32_t c) { return in_ranges(WHITE_SPACE, c); }

// A run is ten consecutive code points, so the value is the distance from its zero: U+0664 minus
// U+0660 gives 4.
std::optional<int> digit_value(char32_t c) {
  for (char32_t zero : DIGIT_ZEROS)
    if (c >= zero && c <= zero + 9) return static_cast<int>(c - zero);
  return std::nullopt;
}

}  // namespace

Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong two-byte
  // forms, so these get length 0 and are rejected as leads.
  std::size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {b0, 1, false};
  // The mask keeps the payload bits of the lead byte. For 0xC3 0xA9 it is 0x7F >> 2 = 0x1F, so cp
  // starts at 3, and 3 << 6 | 0x29 gives 0xE9.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte test already excludes two-byte overlong forms, so only lengths 3 and 4 need a
  // minimum here.
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {b0, 1, false};
  return {cp, len, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += decode_utf8(text, i).length) ++n;
  return n;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // Each round steps over one byte and the continuation bytes behind it, without decoding. For
  // "ab" plus a four-byte emoji, count 3 gives six bytes and count 2 gives two.
  for (std::size_t n = 0; i < text.size() && n < count; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

std::string quote(std::string_view value) {
  const bool has_single = value.find('\'') != std::string_view::npos;
  const bool has_double = value.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < value.size();) {
    const Utf8Char d = decode_utf8(value, i);
    const char32_t c = d.code_point;
    // For an invalid byte code_point holds the raw byte, so 0xFF shows as \xff, and decoding
    // resumes at the very next byte.
    if (!d.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && in_ranges(NON_PRINTABLE, c))) {
      if (c < 0x100)
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
      else if (c < 0x10000)
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      else
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    } else {
      out.append(value.substr(i, d.length));
    }
    i += d.length;
  }
  out += quote;
  return out;
}

std::string quote(std::nullopt_t) { return "None"; }
std::string quote(bool value) { return value ? "True" : "False"; }
// Without this overload a string literal would convert to bool and come out as True.
std::string quote(const char* value) { return quote(std::string_view(value)); }

std::string strip(std::string_view input) {
  std::size_t begin = 0, end = input.size();
  while (begin < end) {
    const Utf8Char d = decode_utf8(input, begin);
    if (!d.valid || !is_space(d.code_point)) break;
    begin += d.length;
  }
  // Walk back over whole characters from the end.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(input[start]) & 0xC0) == 0x80) --start;
    const Utf8Char d = decode_utf8(input, start);
    // The character found must reach exactly to end, otherwise the tail is malformed and trimming
    // stops. For "x" plus E3 80 80, start lands on E3, the three bytes decode to U+3000, and end
    // moves back to 1.
    if (!d.valid || start + d.length != end || !is_space(d.code_point)) break;
    end = start;
  }
  return std::string(input.substr(begin, end - begin));
}

std::string to_lower(std::string_view input) {
  std::string out(input);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_upper(std::string_view input) {
  std::string out(input);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<LenientInt> read_int(std::string_view input) {
  const std::string s = strip(input);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  bool last_was_digit = false;
  while (i < s.size()) {
    if (s[i] == '_') {
      // An underscore needs a digit right before it, so "_1" and "1__0" fail here; the same flag
      // rejects a trailing one after the loop.
      if (!last_was_digit) return std::nullopt;
      last_was_digit = false;
      ++i;
      continue;
    }
    const Utf8Char d = decode_utf8(s, i);
    const auto v = d.valid ? digit_value(d.code_point) : std::nullopt;
    if (!v) return std::nullopt;
    digits += static_cast<char>('0' + *v);
    last_was_digit = true;
    i += d.length;
  }
  if (digits.empty() || !last_was_digit) return std::nullopt;

  // Leading zeros are dropped, so "007" becomes "7". All zeros leave a single "0", which also
  // loses its minus sign.
  const auto first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  if (digits == "0") negative = false;

  LenientInt out{(negative ? "-" : "") + digits, 0, true};
  // Accumulate towards the sign so INT64_MIN itself fits.
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  std::int64_t acc = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Testing before the multiplication avoids signed overflow, and division truncating towards
    // zero gives the exact bound for both signs. For 9223372036854775808 the last digit is 8, (max
    // - 8) / 10 is 922337203685477579, and acc is already 922337203685477580, so value is clamped
    // while decimal keeps its digits.
    if (negative ? (acc < (min + d) / 10) : (acc > (max - d) / 10)) {
      out.fits = false;
      out.value = negative ? min : max;
      return out;
    }
    acc = acc * 10 + (negative ? -d : d);
  }
  out.value = acc;
  return out;
}

}  // namespace quillet::text
