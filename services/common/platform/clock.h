#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quillet::clock {

// Wall-clock time in whole Unix seconds.
std::int64_t now();
// Wall-clock time in Unix milliseconds; follows a replaced now() in whole
// seconds.
std::int64_t now_ms();
// Monotonic time since an unspecified start.
std::chrono::nanoseconds monotonic();

// Replace the sources (tests); an empty function restores the real one.
void set_now_source(std::function<std::int64_t()> source);
void set_monotonic_source(std::function<std::chrono::nanoseconds()> source);

}  // namespace quillet::clock
