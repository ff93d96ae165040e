#include "coin/debouncer.h"

#include <algorithm>

namespace quillet::quillet_coin {

CoinDebouncer::CoinDebouncer(std::int64_t pulse_ms, std::int64_t max_per_minute)
    : pulse_ns_(pulse_ms * 1'000'000), max_per_minute_(max_per_minute) {}

std::pair<bool, std::optional<std::string>> CoinDebouncer::accept(std::int64_t ts_ns) {
  std::lock_guard guard(lock_);
  if (ts_ns - last_accepted_ns_ < pulse_ns_) return {false, "debounce"};
  const double t = static_cast<double>(ts_ns) / 1e9;
  const double cutoff = t - 60.0;
  std::erase_if(recent_, [cutoff](double entry) { return !(entry > cutoff); });
  if (static_cast<std::int64_t>(recent_.size()) >= max_per_minute_) return {false, "flood"};
  last_accepted_ns_ = ts_ns;
  recent_.push_back(t);
  return {true, std::nullopt};
}

}  // namespace quillet::quillet_coin
