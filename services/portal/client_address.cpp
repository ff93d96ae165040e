/*
 * Answers which device has an address, and which address a device has, from the neighbour table of
 * one interface at a time. Going from address to MAC, the address itself picks the interface;
 * going from MAC to address, the caller names it or the LAN and the registered segments are tried
 * in turn. _shaping_address asks the database instead, to keep two devices from changing one
 * address's rules.
 */
#include "portal/client_address.h"

#include "client_shaping/client_shaping.h"
#include "fw_rules/fw_rules.h"
#include "lan_settings/lan_settings.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"
#include "settings_store/ipv4.h"

namespace quillet::quillet_portal {

std::optional<std::string> _mac_for_ip(const std::optional<std::string>& client_ip) {
  if (!client_shaping::has_address(client_ip)) return std::nullopt;
  return fw_rules::lookup_mac_for_ip(*client_ip,
                                     client_shaping::client_iface(remote_units::vlan_for_ip(*client_ip)));
}

std::optional<std::string> _mac_for_ip_resolved(const std::optional<std::string>& client_ip) {
  if (!client_shaping::has_address(client_ip)) return std::nullopt;
  return fw_rules::resolve_mac_for_ip(
      *client_ip, client_shaping::client_iface(remote_units::vlan_for_ip(*client_ip)), MAC_RESOLVE_WAIT);
}

std::optional<std::string> _ip_for_mac(std::string_view mac, const std::string& iface) {
  // Entries are compared as they are listed, so only the caller's MAC needs lowering.
  const std::string wanted = text::to_lower(mac);
  for (const auto& entry : fw_rules::neighbours(iface))
    // An entry without a link-layer address belongs to no device; clients
    // are admitted and shaped by their IPv4 address alone.
    if (!entry.lladdr.empty() && entry.lladdr == wanted && settings_store::ipv4::parse_address(entry.dst))
      return entry.dst;
  return std::nullopt;
}

std::optional<std::string> _ip_for_mac_any(std::string_view mac) {
  if (auto ip = _ip_for_mac(mac, lan_settings::effective_lan_iface())) return ip;
  for (const auto& segment : remote_units::list_all()) {
    const auto vlan = segment.find("vlan");
    // A row without a VLAN has no interface to search.
    if (vlan == segment.end() || vlan->second.is_null()) continue;
    if (auto ip = _ip_for_mac(mac, remote_units::vlan_iface(vlan->second))) return ip;
  }
  return std::nullopt;
}

std::optional<std::string> _shaping_address(db::Connection& conn, const std::string& mac,
                                            const std::optional<std::string>& client_ip) {
  if (!client_shaping::has_address(client_ip)) return std::nullopt;
  const bool another_runs_there =
      conn.execute("SELECT 1 FROM vouchers WHERE client_ip = ? AND status = 'active' AND lower(mac) <> lower(?) "
                   "UNION ALL SELECT 1 FROM client_grants WHERE client_ip = ? AND status = 'active' "
                   "AND lower(mac) <> lower(?) LIMIT 1",
                   {*client_ip, mac, *client_ip, mac})
          .fetchone()
          .has_value();
  if (another_runs_there) return std::nullopt;
  return client_ip;
}

bool _client_on_sub_vendo(const std::optional<std::string>& client_ip) {
  if (!client_shaping::has_address(client_ip)) return false;
  const auto vlan = remote_units::vlan_for_ip(*client_ip);
  // Lying in a segment's address range is not enough: its VLAN must also have a row in the
  // registry.
  return vlan && remote_units::get(*vlan).has_value();
}

}  // namespace quillet::quillet_portal
