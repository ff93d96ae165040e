#pragma once

// Translation between a client's address, which is all the portal sees of a
// customer, and its device's MAC, which access is sold and billed by. Every
// answer comes from the kernel's neighbour table at the time of the call,
// held against what else the box knows of the device.

#include <optional>
#include <string>
#include <string_view>

namespace quillet::quillet_portal {

// The neighbour table's MAC for an address, and whether it holds. It holds
// unless dnsmasq leased the address to another MAC, or, for an address
// without a lease, the box sees the same MAC at another address (leased to
// it, and the table agrees): one device's frames copied by another.
struct ClientIdentity {
  // Lower case; none when the table has no usable entry for the address.
  std::optional<std::string> mac;
  // Why mac does not hold for the address, naming what disagrees; empty
  // when it holds.
  std::string doubt;
};
ClientIdentity _client_identity(const std::optional<std::string>& client_ip);

// The device's MAC in lower case, asked on the interface the address
// belongs to (its segment's VLAN interface, else the primary LAN); none
// when the table has none or it does not hold (_client_identity).
std::optional<std::string> _mac_for_ip(const std::optional<std::string>& client_ip);
// The address of the first IPv4 neighbour on iface, in the order ip lists
// them and whatever its state, whose MAC is mac (any case). No value when
// none has it, iface does not exist or the table cannot be read.
std::optional<std::string> _ip_for_mac(std::string_view mac, const std::string& iface = "eth1");
// The primary LAN first, then every registered segment in VLAN order.
std::optional<std::string> _ip_for_mac_any(std::string_view mac);
// Whether the address lies on a registered sub-vendo segment.
bool _client_on_sub_vendo(const std::optional<std::string>& client_ip);

}  // namespace quillet::quillet_portal
