#include "session/vendo_bypass.h"

#include <map>
#include <vector>

#include "fw_conf/fw_conf.h"
#include "fw_rules/fw_rules.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"
#include "remote_units/unit_logins.h"
#include "session/unit_pins.h"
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

// The MAC the unit at ip on vlan logged in with; empty when no login of it
// is recorded.
std::string login_mac(const std::vector<remote_units::UnitLogin>& logins, const std::string& ip, std::int64_t vlan) {
  for (const auto& login : logins)
    if (login.ip == ip && login.vlan == vlan) return login.mac;
  return "";
}

// Logs, once per device, another device answering for the unit's address:
// it gets the portal like any customer.
void note_other_device(const std::string& ip, std::int64_t vlan, const std::string& unit_mac) {
  const auto seen = fw_rules::lookup_mac_for_ip(ip, remote_units::vlan_iface(vlan));
  if (!seen || *seen == unit_mac) return;
  if (!_bypass_other_device_warned.insert({vlan, ip, *seen}).second) return;
  logging::warning("vendo_bypass: {} on vlan {} is used by MAC {}, not the unit's {} — that device gets the portal "
                   "like any customer",
                   ip, vlan, *seen, unit_mac);
}

}  // namespace

void reconcile_vendo_bypass() {
  std::vector<remote_units::SegmentRecord> units;
  try {
    units = remote_units::list_all();
  } catch (const std::exception& e) {
    logging::debug("vendo_bypass reconcile: sub-vendo read failed: {}", e.what());
  }

  // No records read: no MAC to match, so no unit is let through.
  std::optional<std::vector<remote_units::UnitLogin>> logins;
  if (!units.empty()) {
    logins = remote_units::read_logins();
    if (!logins) logging::debug("vendo_bypass reconcile: the units' login records cannot be read");
  }
  const auto known = logins.value_or(std::vector<remote_units::UnitLogin>{});

  std::vector<fw_rules::BypassEntry> allowed;
  // The units let through keep their addresses while they answer (see
  // unit_pins.h).
  std::map<std::string, std::map<std::string, std::string>> pins;
  for (const auto& unit : units) {
    const auto vlan_it = unit.find("vlan");
    const db::Value vlan = vlan_it == unit.end() ? db::Value() : vlan_it->second;
    const std::int64_t vlan_key = vlan.as_int().value_or(0);
    const std::string iface = vlan.is_null() ? "" : remote_units::vlan_iface(vlan);
    if (!iface.empty()) pins.try_emplace(iface);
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
    const std::string mac = login_mac(known, ip, vlan_key);
    if (mac.empty()) {
      if (_bypass_no_mac_warned.insert({vlan_key, ip}).second)
        logging::info("vendo_bypass: ESP {} on vlan {} has no MAC recorded at a login — NOT bypassed until it logs "
                      "in to the router API again",
                      ip, vlan_text);
      continue;
    }
    note_other_device(ip, vlan_key, mac);
    allowed.push_back({ip, mac});
    if (!iface.empty()) pins[iface][ip] = mac;
  }
  // Unreadable records know no MAC: the entries stay as they are.
  if (logins) keep_unit_pins(pins);

  try {
    fw_rules::reset_vendo_bypass(allowed);
  } catch (const std::exception& e) {
    logging::debug("vendo_bypass reset failed: {}", e.what());
  }
}

void upgrade_vendo_bypass_rules() {
  if (!fw_rules::vendo_bypass_is_address_only()) return;
  logging::warning("vendo_bypass: the running rules let a unit's address through from any MAC; replacing that set "
                   "and its rules where they stand");
  // The file on disk is for the next boot's load; the running rules change
  // in place, so the customers' entries and every other rule stay.
  if (const auto written = fw_conf::write_only(); !written.ok)
    logging::error("vendo_bypass: rule file write failed: {}", written.error);
  fw_rules::pair_vendo_bypass_with_macs();
}

}  // namespace quillet::quillet_session
