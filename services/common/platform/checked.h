#pragma once

// Arithmetic on stored, typed or received numbers, never wrapping: the
// checked forms throw when the result leaves the int64 range, so it is
// refused rather than stored; the saturating forms stick at the bound, for
// figures that must always show (report totals, a peer's numbers).

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillet::checked {

class OverflowError : public std::overflow_error {
 public:
  OverflowError() : std::overflow_error("integer overflow") {}
};

inline std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) throw OverflowError();
  return r;
}

inline std::int64_t sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) throw OverflowError();
  return r;
}

inline std::int64_t mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw OverflowError();
  return r;
}

// The instant minutes after at, in Unix seconds.
inline std::int64_t minutes_after(std::int64_t at, std::int64_t minutes) { return add(at, mul(minutes, 60)); }

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return r;
}

inline std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return r;
}

// SQL for the sum of an integer expression over a group, for report totals:
// 0 over no rows, and past the int64 range it sticks at the bound where
// SQLite's SUM would fail the whole query with "integer overflow". TOTAL adds
// as a double (exact below 2^53); the cast clamps to the range.
inline std::string saturating_sql_sum(std::string_view expression) {
  return "CAST(TOTAL(" + std::string(expression) + ") AS INTEGER)";
}

}  // namespace quillet::checked
