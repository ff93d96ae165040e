#include "session/traffic_sampling.h"

#include <cmath>
#include <limits>

#include "cpu_temp/cpu_temp.h"
#include "device_census/device_census.h"
#include "platform/logging.h"
#include "platform/read_file.h"
#include "platform/text.h"
#include "session/presence.h"
#include "traffic_samples/traffic_samples.h"

namespace quillet::quillet_session {

namespace {

// A total below the previous one (the interface was reset) counts from the
// new total on: this minute moved nothing that can be told.
std::int64_t delta(std::uint64_t now, std::uint64_t before) {
  if (now < before) return 0;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(now - before, std::numeric_limits<std::int64_t>::max()));
}

std::int64_t whole_degrees() {
  try {
    const auto temp = cpu_temp::get_cpu_temp_c();
    if (!temp || !std::isfinite(*temp)) return 0;
    return static_cast<std::int64_t>(*temp);
  } catch (const std::exception&) {
    return 0;
  }
}

std::int64_t conntrack_count() {
  try {
    const auto value = text::read_int(read_file(CONNTRACK_COUNT_FILE));
    return value && value->fits ? value->value : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

void sample_traffic_samples(std::int64_t now) {
  try {
    // An unreadable WAN port is no reading: taking it as zero would store
    // the whole totals as one minute's traffic on the next sample.
    const auto counters = device_census::wan_byte_counters();
    if (!counters) throw std::runtime_error("WAN byte counters cannot be read");
    const HistLast previous = _hist_last;
    _hist_last = {counters->rx, counters->tx, now};
    if (!previous.rx || !previous.tx) return;

    const auto clients = static_cast<std::int64_t>(fetch_authorized_macs().size());
    traffic_samples::record_sample(delta(counters->rx, *previous.rx), delta(counters->tx, *previous.tx), clients, 0,
                                   static_cast<double>(whole_degrees()), conntrack_count(),
                                   static_cast<double>(now));
  } catch (const std::exception& e) {
    logging::debug("traffic history sample failed: {}", e.what());
  }
}

}  // namespace quillet::quillet_session
