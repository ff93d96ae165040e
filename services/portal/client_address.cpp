#include "portal/client_address.h"

#include <fmt/format.h>

#include <linux/neighbour.h>

#include <vector>

#include "client_shaping/client_shaping.h"
#include "device_census/device_census.h"
#include "fw_rules/fw_rules.h"
#include "lan_settings/lan_settings.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"
#include "settings_store/ipv4.h"

namespace quillet::quillet_portal {
namespace {

// The primary LAN first, then every registered segment in VLAN order.
std::vector<std::string> customer_ifaces() {
  std::vector<std::string> ifaces{lan_settings::effective_lan_iface()};
  for (const auto& segment : remote_units::list_all()) {
    const auto vlan = segment.find("vlan");
    if (vlan != segment.end() && !vlan->second.is_null()) ifaces.push_back(remote_units::vlan_iface(vlan->second));
  }
  return ifaces;
}

// A live lease of dnsmasq for the address (expiry 0: never ends).
std::optional<device_census::LeaseRecord> lease_of(const std::string& ip) {
  const std::int64_t now = clock::now();
  for (auto& lease : device_census::_parse_leases())
    if (lease.ip == ip && (lease.expiry == 0 || lease.expiry > now)) return std::move(lease);
  return std::nullopt;
}

// Another IPv4 address at which the box sees mac now (an entry that
// neither failed nor is still unresolved).
std::optional<std::string> other_address_of(const std::string& mac, const std::string& ip) {
  for (const auto& iface : customer_ifaces())
    for (const auto& entry : fw_rules::neighbours(iface))
      if (entry.lladdr == mac && entry.dst != ip && (entry.state & (NUD_FAILED | NUD_INCOMPLETE)) == 0 &&
          settings_store::ipv4::parse_address(entry.dst))
        return entry.dst;
  return std::nullopt;
}

}  // namespace

ClientIdentity _client_identity(const std::optional<std::string>& client_ip) {
  if (!client_shaping::has_address(client_ip)) return {};
  const std::string& ip = *client_ip;
  const auto mac = fw_rules::lookup_mac_for_ip(ip, client_shaping::client_iface(remote_units::vlan_for_ip(ip)));
  if (!mac) return {};
  // A device that dnsmasq moved to another address is known by its new
  // lease at once, whatever the table still holds of its old one.
  if (const auto lease = lease_of(ip)) {
    if (lease->mac == *mac) return {mac, ""};
    return {mac, fmt::format("the neighbour table says {}, its lease says {}", *mac, lease->mac)};
  }
  if (const auto elsewhere = other_address_of(*mac, ip))
    return {mac, fmt::format("the neighbour table says {}, which is also at {}", *mac, *elsewhere)};
  return {mac, ""};
}

std::optional<std::string> _mac_for_ip(const std::optional<std::string>& client_ip) {
  ClientIdentity identity = _client_identity(client_ip);
  if (!identity.doubt.empty()) return std::nullopt;
  return std::move(identity.mac);
}

std::optional<std::string> _ip_for_mac(std::string_view mac, const std::string& iface) {
  const std::string wanted = text::to_lower(mac);
  for (const auto& entry : fw_rules::neighbours(iface))
    // An entry without a link-layer address belongs to no device; clients
    // are admitted and shaped by their IPv4 address alone.
    if (!entry.lladdr.empty() && entry.lladdr == wanted && settings_store::ipv4::parse_address(entry.dst))
      return entry.dst;
  return std::nullopt;
}

std::optional<std::string> _ip_for_mac_any(std::string_view mac) {
  for (const auto& iface : customer_ifaces())
    if (auto ip = _ip_for_mac(mac, iface)) return ip;
  return std::nullopt;
}

bool _client_on_sub_vendo(const std::optional<std::string>& client_ip) {
  if (!client_shaping::has_address(client_ip)) return false;
  const auto vlan = remote_units::vlan_for_ip(*client_ip);
  return vlan && remote_units::get(*vlan).has_value();
}

}  // namespace quillet::quillet_portal
