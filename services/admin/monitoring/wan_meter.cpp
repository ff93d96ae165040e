// The WAN throughput: growth of the uplink's own byte counters between two
// calls, against the operator's caps.

#include <mutex>

#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/readers.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

struct WanSample {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  double ts_monotonic = 0;
};

std::mutex _wan_throughput_lock;
// Empty until the first call has stored a sample, so that call reports 0 in both directions.
std::optional<WanSample> _wan_throughput_last_sample;

std::int64_t cap_kbps(std::string_view key, std::int64_t fallback) {
  const auto value = settings_store::get(key);
  // An unset key, a value that is not an integer and a stored 0 all lead to the fallback. A
  // negative cap is passed on, and pct_of_cap then answers 0.
  const std::int64_t kbps = value && value->is_int() ? value->integer() : 0;
  return kbps == 0 ? fallback : kbps;
}

std::int64_t pct_of_cap(std::int64_t kbps, std::int64_t cap) {
  if (cap <= 0) return 0;
  // The fraction is cut off and the result stops at 100: 333 of 1000 gives 33, and 1500 of 1000
  // gives 100.
  return std::min<std::int64_t>(100, static_cast<std::int64_t>(100.0 * static_cast<double>(kbps) / static_cast<double>(cap)));
}

}  // namespace

void to_json(json& out, const WanThroughput& w) {
  out = json{{"down_kbps", w.down_kbps},         {"up_kbps", w.up_kbps}, {"down_cap_kbps", w.down_cap_kbps},
             {"up_cap_kbps", w.up_cap_kbps}, {"down_pct", w.down_pct}, {"up_pct", w.up_pct}};
}

std::int64_t _rate_kbps(std::uint64_t prev, std::uint64_t now, double elapsed) {
  // A counter that went backwards, as after a reset, gives 0; subtracting it unsigned would wrap
  // to a huge rate.
  if (!(elapsed > 0 && elapsed <= MAX_RATE_INTERVAL_S) || now <= prev) return 0;
  // 1,250,000 bytes in 2 s are 10,000 kilobits, so 5000 kbps.
  return static_cast<std::int64_t>(static_cast<double>(now - prev) * 8 / 1000 / elapsed);
}

WanThroughput get_wan_throughput() {
  const auto counters = device_census::read_wan_byte_counters();
  const double now = _monotonic_seconds();
  std::optional<WanSample> prev;
  {
    // Taking the old sample and storing the new one under one lock means no two calls measure from
    // the same sample.
    std::lock_guard lock(_wan_throughput_lock);
    prev = _wan_throughput_last_sample;
    _wan_throughput_last_sample = WanSample{counters.rx, counters.tx, now};
  }
  WanThroughput w;
  if (prev) {
    const double elapsed = now - prev->ts_monotonic;
    w.down_kbps = _rate_kbps(prev->rx_bytes, counters.rx, elapsed);
    w.up_kbps = _rate_kbps(prev->tx_bytes, counters.tx, elapsed);
  }
  w.down_cap_kbps = cap_kbps("portal_bandwidth_total_wan_down_kbps", DEFAULT_WAN_DOWN_CAP_KBPS);
  w.up_cap_kbps = cap_kbps("portal_bandwidth_total_wan_up_kbps", DEFAULT_WAN_UP_CAP_KBPS);
  w.down_pct = pct_of_cap(w.down_kbps, w.down_cap_kbps);
  w.up_pct = pct_of_cap(w.up_kbps, w.up_cap_kbps);
  return w;
}

}  // namespace quillet::quillet_admin
