#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace quillet::clock {

// Wall-clock time in whole Unix seconds.
std::int64_t now();
// Wall-clock time in Unix milliseconds; follows a replaced now() in whole
// seconds.
std::int64_t now_ms();
// Monotonic time since an unspecified start.
std::chrono::nanoseconds monotonic();

// The span clock, for every length of time that bills or holds (a running
// minute, a countdown, a hold): milliseconds of CLOCK_BOOTTIME placed where
// the wall clock stood when this boot first read it. No wall-clock step
// moves it, and every service of one boot reads the same clock: the
// placement is kept, with the boot's id, in SPAN_CLOCK_PATH. A new boot
// places it anew, so a stamp taken before span_boot_ms() is only as good as
// the wall clock of that time, and its caller bounds what it counts.
// While now() is replaced (tests) and the span source is not, the span
// clock follows now().
inline constexpr const char* SPAN_CLOCK_PATH = "/run/quillet/span-clock";
std::int64_t span_ms();
// Whole seconds of the span clock.
std::int64_t span_now();
// Where this boot began on the span clock; stamps before it are from an
// earlier boot (the lowest value while the clock follows a replaced now()).
std::int64_t span_boot_ms();
// Where this run of the box began on the span clock: its first reading
// since /run/quillet was emptied, as at a boot. What the kernel held before
// it (set entries, rules) is gone.
std::int64_t span_run_start_ms();

// The wall-clock second of a span-clock stamp in whole seconds, for showing
// it as a date: a stamp of this boot moves by as much as the wall clock has
// stepped since the span clock was placed; one from before this boot was
// placed on the wall clock of its own boot and stays as it is.
std::int64_t span_to_wall(std::int64_t span_s);

// Replace the sources (tests); an empty function restores the real one.
void set_now_source(std::function<std::int64_t()> source);
void set_monotonic_source(std::function<std::chrono::nanoseconds()> source);
// The span clock's milliseconds, the boot's start on it and the run's
// (the boot's start when not given).
struct SpanReading {
  std::int64_t now_ms;
  std::int64_t boot_ms;
  std::optional<std::int64_t> run_ms = std::nullopt;
};
void set_span_source(std::function<SpanReading()> source);
// Forgets the placement this process read, as a new boot would (tests).
void _forget_span_placement();

}  // namespace quillet::clock
