#pragma once

// Makes the kernel re-check each active client's neighbour entry, so that a
// device that left turns FAILED within seconds instead of lingering STALE.

#include <set>
#include <string>

namespace quillet::quillet_session {

// Addresses of the active vouchers and grants; never throws.
std::set<std::string> _active_client_ips();
// One empty UDP datagram to port 9 of each address; never throws, never
// waits.
void _probe_clients(const std::set<std::string>& ips);

}  // namespace quillet::quillet_session
