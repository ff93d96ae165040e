#include "session/vendo_bypass.h"

#include <vector>

#include "fw_rules/fw_rules.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"
#include "settings_store/ipv4.h"

namespace quillet::quillet_session {

namespace {

std::uint32_t address_of(const std::string& text) {
  const auto address = settings_store::ipv4::parse_address(text);
  if (!address) throw std::invalid_argument(text::quote(text) + " does not appear to be an IPv4 address");
  return *address;
}

bool inside_pool(const std::string& ip, const remote_units::SegmentRecord& unit, const db::Value& vlan) {
  const auto [first, last] = remote_units::pool_for_vlan(vlan, unit);
  const std::uint32_t address = address_of(ip);
  return address_of(first) <= address && address <= address_of(last);
}

}  // namespace

void reconcile_vendo_bypass() {
  std::vector<remote_units::SegmentRecord> units;
  try {
    units = remote_units::list_all();
  } catch (const std::exception& e) {
    logging::debug("vendo_bypass reconcile: sub-vendo read failed: {}", e.what());
  }

  std::vector<std::string> allowed;
  for (const auto& unit : units) {
    const auto vlan_it = unit.find("vlan");
    const db::Value vlan = vlan_it == unit.end() ? db::Value() : vlan_it->second;
    const std::int64_t vlan_key = vlan.as_int().value_or(0);
    const std::string vlan_text = vlan.as_text().value_or("None");
    const auto ip_it = unit.find("esp_ip");
    const std::string ip = text::strip(ip_it == unit.end() ? "" : ip_it->second.as_text().value_or(""));

    if (ip.empty()) {
      _bypass_skip_warned.erase(vlan_key);
      continue;
    }
    bool in_pool = false;
    try {
      in_pool = inside_pool(ip, unit, vlan);
    } catch (const std::exception& e) {
      // An address that cannot be proven outside the pool stays out.
      logging::debug("vendo_bypass: pool check failed for {} (vlan {}); not bypassing: {}", ip, vlan_text, e.what());
      continue;
    }
    if (in_pool) {
      const auto warned = _bypass_skip_warned.find(vlan_key);
      if (warned == _bypass_skip_warned.end() || warned->second != ip) {
        logging::info("vendo_bypass: ESP {} on vlan {} is a dynamic POOL IP — NOT bypassed (reserve the unit an "
                      "address OUTSIDE the pool, e.g. .253, so it can reach its cloud service without a customer "
                      "ever inheriting that address)",
                      ip, vlan_text);
        _bypass_skip_warned[vlan_key] = ip;
      }
      continue;
    }
    _bypass_skip_warned.erase(vlan_key);
    allowed.push_back(ip);
  }

  try {
    fw_rules::reset_vendo_bypass(allowed);
  } catch (const std::exception& e) {
    logging::debug("vendo_bypass reset failed: {}", e.what());
  }
}

}  // namespace quillet::quillet_session
