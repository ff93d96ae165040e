#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quillet::quillet_coin {

// Judges coin pulses by their kernel time stamps: a debounce gap measured
// from the last accepted pulse and a ceiling of accepted pulses per 60 s.
// Rejected pulses change nothing, so they never prolong a lock-out.
class CoinDebouncer {
 public:
  CoinDebouncer(std::int64_t pulse_ms, std::int64_t max_per_minute);

  // (true, absent) or (false, "debounce" / "flood").
  std::pair<bool, std::optional<std::string>> accept(std::int64_t ts_ns);

 private:
  std::int64_t pulse_ns_;
  std::int64_t max_per_minute_;
  std::int64_t last_accepted_ns_ = 0;
  std::deque<double> recent_;  // seconds, oldest first
  std::mutex lock_;
};

}  // namespace quillet::quillet_coin
