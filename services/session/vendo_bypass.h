#pragma once

// Keeps the firewall set vendo_bypass equal to the remote units' recorded
// addresses that lie outside their segment's DHCP pool.

#include <cstdint>
#include <map>
#include <string>

namespace quillet::quillet_session {

// VLAN to the pool address the "not bypassed" message was last given for.
inline std::map<std::int64_t, std::string> _bypass_skip_warned;

// Rewrites the whole set; never throws.
void reconcile_vendo_bypass();

}  // namespace quillet::quillet_session
