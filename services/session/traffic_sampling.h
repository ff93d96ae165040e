#pragma once

// Once a minute: the WAN bytes moved since the previous reading, with the
// client count, CPU temperature and tracked connections, into the history.

#include <cstdint>
#include <optional>

namespace quillet::quillet_session {

inline constexpr const char* CONNTRACK_COUNT_FILE = "/proc/sys/net/netfilter/nf_conntrack_count";

// The previous WAN reading; empty until the first one.
struct HistLast {
  std::optional<std::uint64_t> rx;
  std::optional<std::uint64_t> tx;
  std::optional<std::int64_t> ts;
};
inline HistLast _hist_last;

// Never throws; failures are logged at debug.
void sample_traffic_samples(std::int64_t now);

}  // namespace quillet::quillet_session
