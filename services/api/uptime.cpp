/*
 * Converts between uptime text and seconds. parse_uptime strips the text and sends it to the colon
 * parser if it holds a colon, otherwise to the compact one; both add up with saturating
 * arithmetic, so huge numbers stick at the limit instead of overflowing. format_uptime goes the
 * other way and drops the seconds below a whole minute.
 */
#include "api/uptime.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/checked.h"
#include "platform/text.h"

namespace quillet::quillet_api {
namespace {

std::int64_t unit_seconds(char unit) {
  switch (unit) {
    case 'w':
      return 604800;
    case 'd':
      return 86400;
    case 'h':
      return 3600;
    case 'm':
      return 60;
    case 's':
      return 1;
    // parse_compact_form passes 0 when no letter follows the digits, so bare numbers count as
    // seconds.
    default:
      return 1;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One piece of the colon form: blanks, an optional sign, ASCII digits.
std::optional<std::int64_t> colon_piece(std::string_view piece) {
  const std::string s = text::strip(piece);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // An empty piece or a lone sign is unreadable, which makes parse_colon_form give 0 for the whole
  // text, as with "1:".
  if (i == s.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    value = checked::saturating_add(checked::saturating_mul(value, 10), s[i] - '0');
  }
  return negative ? -value : value;
}

// Each further piece multiplies the total so far by 60: "1:30:00" goes 1, 90, 5400. The last piece
// is therefore seconds, and "5:30" is 330.
std::int64_t parse_colon_form(std::string_view s) {
  std::int64_t total = 0;
  std::size_t start = 0;
  for (;;) {
    const auto colon = s.find(':', start);
    const auto piece = colon_piece(s.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (!piece) return 0;
    total = checked::saturating_add(checked::saturating_mul(total, 60), *piece);
    if (colon == std::string_view::npos) return total;
    start = colon + 1;
  }
}

// Every run of digits, optional blanks, and at most one unit letter.
std::int64_t parse_compact_form(std::string_view s) {
  std::int64_t total = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Characters outside a match are skipped, a minus sign included, so "-5m" reads as 300.
    if (!is_digit(s[i])) {
      ++i;
      continue;
    }
    std::int64_t number = 0;
    for (; i < s.size() && is_digit(s[i]); ++i)
      number = checked::saturating_add(checked::saturating_mul(number, 10), s[i] - '0');
    std::size_t j = i;
    while (j < s.size() && is_space(s[j])) ++j;
    char unit = 0;
    if (j < s.size() && std::string_view("wdhms").find(s[j]) != std::string_view::npos) {
      unit = s[j];
      i = j + 1;
    } else {
      // Blanks without a unit letter after them belong to no match.
      i = j;
    }
    // Matches add up in any order and may repeat: "1h30m" is 3600 + 1800 = 5400.
    total = checked::saturating_add(total, checked::saturating_mul(number, unit_seconds(unit)));
  }
  return total;
}

}  // namespace

std::int64_t parse_uptime(std::string_view s) {
  const std::string trimmed = text::strip(s);
  if (trimmed.empty()) return 0;
  if (trimmed.find(':') != std::string::npos) return parse_colon_form(trimmed);
  return parse_compact_form(trimmed);
}

std::string format_uptime(double seconds) {
  // Floor division as the firmware's own arithmetic does; absurd values are
  // clamped before they become integers.
  const double whole = std::isfinite(seconds) ? std::clamp(std::trunc(seconds), -9.0e15, 9.0e15) : 0.0;
  // C++ division rounds toward zero, so a negative operand with a remainder needs one less. For
  // -30 seconds this gives minute -1, hour -1 and rest 59, written "-1h59m"; the rest thus stays
  // within 0 to 59.
  const auto floor_div = [](std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  const std::int64_t minutes = floor_div(static_cast<std::int64_t>(whole), 60);
  const std::int64_t hours = floor_div(minutes, 60);
  const std::int64_t rest = minutes - hours * 60;
  return (hours != 0 ? std::to_string(hours) + "h" : std::string()) + std::to_string(rest) + "m";
}

}  // namespace quillet::quillet_api
