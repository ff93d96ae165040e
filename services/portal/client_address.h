#pragma once

// Translation between a client's address, which is all the portal sees of a
// customer, and its device's MAC, which access is sold and billed by. Every
// answer comes from the kernel's neighbour table at the time of the call,
// or, for a customer's change, once the kernel has asked the address.
// The box learns an address's entry only from the frames that the address
// sends (an ARP payload that names another MAC is rewritten to its frame's
// source by the rule file, and dnsmasq answers devices without an address
// by broadcast, so it writes no entry), so the entry names the device that
// sent the request. The DHCP lease file is no witness: any device can move a lease
// with DHCP messages in another's name, and a device may have left its
// lease for a static or a second address, or sit behind a repeater that
// puts its own MAC on the device's frames.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/db.h"

namespace quillet::quillet_portal {

// The device's MAC in lower case, asked on the interface the address
// belongs to (its segment's VLAN interface, else the primary LAN); none
// when the table has no usable entry for the address.
std::optional<std::string> _mac_for_ip(const std::optional<std::string>& client_ip);
// How long a customer's change waits for the MAC of an address the table
// holds no usable entry for (flushed by dnsmasq's restart, say): a phone in
// power save answers ARP a few hundred milliseconds late.
inline constexpr std::chrono::milliseconds MAC_RESOLVE_WAIT{1500};
// _mac_for_ip for a customer's change (a connect, a pause, a resume, an
// extension), which must not be refused while the box can find the
// device: without a usable entry, the kernel is asked to resolve the
// address and its answer awaited up to MAC_RESOLVE_WAIT. Only off the
// handler lock.
std::optional<std::string> _mac_for_ip_resolved(const std::optional<std::string>& client_ip);
// The address of the first IPv4 neighbour on iface, in the order ip lists
// them and whatever its state, whose MAC is mac (any case). No value when
// none has it, iface does not exist or the table cannot be read.
std::optional<std::string> _ip_for_mac(std::string_view mac, const std::string& iface = "eth1");
// The primary LAN first, then every registered segment in VLAN order.
std::optional<std::string> _ip_for_mac_any(std::string_view mac);
// The address whose mark rule and classes a change of mac's may install,
// replace or remove: client_ip, unless another device runs a code there
// (one of them took the other's address), whose they then are. None then,
// and for no address. Read on conn, the caller's connection.
std::optional<std::string> _shaping_address(db::Connection& conn, const std::string& mac,
                                            const std::optional<std::string>& client_ip);
// Whether the address lies on a registered sub-vendo segment.
bool _client_on_sub_vendo(const std::optional<std::string>& client_ip);

}  // namespace quillet::quillet_portal
