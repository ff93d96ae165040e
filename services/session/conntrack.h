#pragma once

// The kernel's connection-tracking limits, set at every start.

#include <array>
#include <utility>

namespace quillet::quillet_session {

inline constexpr std::array<std::pair<const char*, const char*>, 2> _CONNTRACK_TUNING = {{
    {"/proc/sys/net/netfilter/nf_conntrack_tcp_timeout_established", "7200"},
    {"/proc/sys/net/netfilter/nf_conntrack_max", "65536"},
}};

// Writes each setting on its own, but leaves one that is read-only here;
// never throws.
void tune_conntrack();

}  // namespace quillet::quillet_session
