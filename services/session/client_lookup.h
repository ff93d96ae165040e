#pragma once

// A client's current address from its MAC, through the neighbour tables.

#include <optional>
#include <string>

namespace quillet::quillet_session {

// The address of the first IPv4 entry on iface, in the kernel's order, whose
// link-layer address equals mac (case ignored); entries of every state
// count. No value when none matches or the table cannot be read.
std::optional<std::string> _ip_for_mac(const std::string& mac, const std::string& iface);
// The primary LAN first, then every remote unit's interface by VLAN; no
// value for an empty MAC. Never throws.
std::optional<std::string> _ip_for_mac_any(const std::optional<std::string>& mac);

}  // namespace quillet::quillet_session
