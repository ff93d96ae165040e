/*
 * Turns a client's MAC into its current IPv4 address by searching neighbour entries one interface
 * at a time. The wider search starts with the primary LAN, goes on to the remote units that have a
 * VLAN, and stops at the first address found; an exception on the way ends it with no value.
 */
#include "session/client_lookup.h"

#include "fw_rules/fw_rules.h"
#include "lan_settings/lan_settings.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"
#include "settings_store/ipv4.h"

namespace quillet::quillet_session {

std::optional<std::string> _ip_for_mac(const std::string& mac, const std::string& iface) {
  // Only the wanted MAC is lowered here, so the match relies on lladdr being lower case already.
  const std::string wanted = text::to_lower(mac);
  if (wanted.empty()) return std::nullopt;
  // Clients are shaped by their IPv4 address alone.
  for (const auto& entry : fw_rules::neighbours(iface))
    if (entry.lladdr == wanted && settings_store::ipv4::parse_address(entry.dst)) return entry.dst;
  return std::nullopt;
}

std::optional<std::string> _ip_for_mac_any(const std::optional<std::string>& mac) {
  if (!mac || mac->empty()) return std::nullopt;
  try {
    if (auto ip = _ip_for_mac(*mac, lan_settings::effective_lan_iface()); ip && !ip->empty()) return ip;
    for (const auto& unit : remote_units::list_all()) {
      const auto vlan = unit.find("vlan");
      if (vlan == unit.end() || vlan->second.is_null()) continue;
      if (auto ip = _ip_for_mac(*mac, remote_units::vlan_iface(vlan->second)); ip && !ip->empty()) return ip;
    }
  } catch (const std::exception&) {
    // A lookup that fails finds nothing.
  }
  return std::nullopt;
}

}  // namespace quillet::quillet_session
