// The customer segments (primary LAN and one VLAN per remote unit) and the
// check of an address proposed for a static lease.

#include <exception>

#include "device_census/device_census.h"
#include "device_census/log.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"

namespace quillet::device_census {
namespace {

namespace ipv4 = settings_store::ipv4;

// These apply only when the LAN's network address is too close to the top of the IPv4 range for
// lan_segments to add its offsets.
constexpr const char* DEFAULT_POOL_START = "10.0.10.100";
constexpr const char* DEFAULT_POOL_END = "10.0.10.250";

// An absent, non-text or empty setting gives the fallback. The result is trimmed but not checked;
// _segment does the parsing.
std::string pool_setting(std::string_view key, const std::string& fallback) {
  const auto value = settings_store::get(key);
  if (!value || !value->is_text() || value->text().empty()) return text::strip(fallback);
  return text::strip(value->text());
}

}  // namespace

// Returns nullopt when the subnet does not parse. A pool is kept only if both ends parse, so
// pool_start and pool_end are set together or not at all, which validate_reservation_ip relies on.
// The order of the two ends is not checked.
std::optional<LanSegment> _segment(const std::string& iface, const std::string& label, const std::string& subnet_str,
                                   const std::string& gateway,
                                   const std::optional<std::pair<std::string, std::string>>& pool) {
  const auto network = ipv4::parse_network(subnet_str);
  if (!network) return std::nullopt;
  LanSegment segment{iface, label, *network, text::strip(gateway), std::nullopt, std::nullopt, std::nullopt};
  if (pool) {
    const auto start = ipv4::parse_address(pool->first);
    const auto end = ipv4::parse_address(pool->second);
    if (start && end) {
      segment.pool_start = start;
      segment.pool_end = end;
    }
  }
  return segment;
}

std::vector<LanSegment> lan_segments() {
  std::vector<LanSegment> segments;
  const Network lan = lan_settings::network();
  std::string default_start = DEFAULT_POOL_START;
  std::string default_end = DEFAULT_POOL_END;
  if (lan.address <= 0xFFFFFFFFu - 250) {
    default_start = ipv4::format_address(lan.address + 100);
    default_end = ipv4::format_address(lan.address + 250);
  }
  const std::string pool_start = pool_setting("lan_dhcp_pool_start", default_start);
  const std::string pool_end = pool_setting("lan_dhcp_pool_end", default_end);
  if (auto primary = _segment(lan_settings::effective_lan_iface(), "Server vendo", lan_settings::subnet_str(),
                              lan_settings::sbc_ip(), std::pair{pool_start, pool_end}))
    segments.push_back(std::move(*primary));

  // The primary LAN is already in the list, so a failure while reading the registry still returns
  // it, with the units added before the failure.
  try {
    for (const auto& row : remote_units::list_all()) {
      const auto found = row.find("vlan");
      // A row without a VLAN is passed over, while a VLAN that is not a whole number throws and
      // ends the loop.
      if (found == row.end() || found->second.is_null()) continue;
      const db::Value& vlan = found->second;
      const auto vlan_id = remote_units::whole_number(vlan);
      if (!vlan_id) throw std::invalid_argument("vlan is not a whole number");
      auto segment = _segment(remote_units::vlan_iface(vlan), "Vendo " + std::to_string(*vlan_id),
                              remote_units::subnet_for_vlan(vlan), remote_units::gateway_for_vlan(vlan),
                              remote_units::pool_for_vlan(vlan, row));
      if (!segment) continue;
      segment->vlan = *vlan_id;
      segments.push_back(std::move(*segment));
    }
  } catch (const std::exception& e) {
    log.debug("sub-vendo segment enumeration failed: {}", e.what());
  }
  return segments;
}

// The first match wins, so where subnets overlap the order of the list decides, and lan_segments
// puts the primary LAN first.
std::optional<LanSegment> _segment_for_ip(std::string_view ip_str, const std::vector<LanSegment>& segments) {
  const auto address = ipv4::parse_address(text::strip(ip_str));
  if (!address) return std::nullopt;
  for (const auto& segment : segments)
    if (segment.network.contains(*address)) return segment;
  return std::nullopt;
}

std::pair<bool, std::string> validate_reservation_ip(std::string_view ip_str, bool allow_in_pool) {
  const auto address = ipv4::parse_address(text::strip(ip_str));
  if (!address) return {false, "res_invalid_ip"};
  // The gateway is compared as text, so the address is first brought to its canonical form.
  const std::string canonical = ipv4::format_address(*address);
  const auto segment = _segment_for_ip(canonical, lan_segments());
  if (!segment) return {false, "res_invalid_ip"};
  // Tested before the pool and regardless of allow_in_pool, so that flag cannot let the gateway
  // address through.
  if (!segment->gateway.empty() && segment->gateway == canonical) return {false, "res_ip_is_sbc"};
  // Both ends belong to the pool: with 100 to 250, .100 and .250 are refused and .99 and .251
  // pass.
  if (!allow_in_pool && segment->pool_start && *segment->pool_start <= *address && *address <= *segment->pool_end)
    return {false, "res_ip_in_pool"};
  return {true, ""};
}

}  // namespace quillet::device_census
