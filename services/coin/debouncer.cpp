/*
 * Judges each pulse under one lock, first by its gap to the last accepted pulse, then by how many
 * accepted ones remain in the sliding window.
 */
#include "coin/debouncer.h"

#include <algorithm>
#include <limits>

namespace quillet::quillet_coin {

namespace {

// Settings are not range-checked; an absurd window saturates rather than
// overflowing.
std::int64_t to_ns(std::int64_t ms) {
  std::int64_t ns;
  if (__builtin_mul_overflow(ms, 1'000'000, &ns))
    return ms < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return ns;
}

}  // namespace

CoinDebouncer::CoinDebouncer(std::int64_t pulse_ms, std::int64_t max_per_minute)
    : pulse_ns_(to_ns(pulse_ms)), max_per_minute_(max_per_minute) {}

std::pair<bool, std::optional<std::string>> CoinDebouncer::accept(std::int64_t ts_ns) {
  std::lock_guard guard(lock_);
  if (ts_ns - last_accepted_ns_ < pulse_ns_) return {false, "debounce"};
  const double t = static_cast<double>(ts_ns) / 1e9;
  const double cutoff = t - 60.0;
  // An entry exactly 60 s old leaves: at t = 160 the cutoff is 100, and an entry of 100 is
  // dropped.
  std::erase_if(recent_, [cutoff](double entry) { return !(entry > cutoff); });
  // The signed cast keeps a negative ceiling below any size; compared as unsigned it would turn
  // huge and admit everything.
  if (static_cast<std::int64_t>(recent_.size()) >= max_per_minute_) return {false, "flood"};
  last_accepted_ns_ = ts_ns;
  recent_.push_back(t);
  return {true, std::nullopt};
}

}  // namespace quillet::quillet_coin
