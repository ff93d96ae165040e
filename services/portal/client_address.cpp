#include "portal/client_address.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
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

// dnsmasq's live leases (expiry 0: never ends). Until dnsmasq has leased
// anything there is no file, and nothing to say.
std::vector<device_census::LeaseRecord> live_leases() {
  std::error_code ignored;
  if (!std::filesystem::exists(device_census::LEASE_FILE, ignored)) return {};
  std::vector<device_census::LeaseRecord> live;
  const std::int64_t now = clock::now();
  for (auto& lease : device_census::_parse_leases())
    if (lease.expiry == 0 || lease.expiry > now) live.push_back(std::move(lease));
  return live;
}

std::optional<std::string> table_mac(const std::string& ip) {
  return fw_rules::lookup_mac_for_ip(ip, client_shaping::client_iface(remote_units::vlan_for_ip(ip)));
}

}  // namespace

ClientIdentity _client_identity(const std::optional<std::string>& client_ip) {
  if (!client_shaping::has_address(client_ip)) return {};
  const std::string& ip = *client_ip;
  const auto mac = table_mac(ip);
  if (!mac) return {};
  const auto leases = live_leases();
  // A device that dnsmasq moved to another address is known by its new
  // lease at once, whatever the table still holds of its old one.
  for (const auto& lease : leases) {
    if (lease.ip != ip) continue;
    if (lease.mac == *mac) return {mac, ""};
    return {mac, fmt::format("the neighbour table says {}, its lease says {}", *mac, lease.mac)};
  }
  // The MAC is somewhere else when both the lease and the table say so: a
  // lease alone may be a stale one, and an entry alone one that a device
  // wrote there and left.
  for (const auto& lease : leases)
    if (lease.mac == *mac && lease.ip != ip && table_mac(lease.ip) == mac)
      return {mac, fmt::format("the neighbour table says {}, which is also at {}", *mac, lease.ip)};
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
  if (auto ip = _ip_for_mac(mac, lan_settings::effective_lan_iface())) return ip;
  for (const auto& segment : remote_units::list_all()) {
    const auto vlan = segment.find("vlan");
    if (vlan == segment.end() || vlan->second.is_null()) continue;
    if (auto ip = _ip_for_mac(mac, remote_units::vlan_iface(vlan->second))) return ip;
  }
  return std::nullopt;
}

bool _client_on_sub_vendo(const std::optional<std::string>& client_ip) {
  if (!client_shaping::has_address(client_ip)) return false;
  const auto vlan = remote_units::vlan_for_ip(*client_ip);
  return vlan && remote_units::get(*vlan).has_value();
}

}  // namespace quillet::quillet_portal
