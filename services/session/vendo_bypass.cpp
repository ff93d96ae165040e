#include "session/vendo_bypass.h"

#include <map>
#include <optional>
#include <vector>

#include "fw_conf/fw_conf.h"
#include "fw_rules/fw_rules.h"
#include "platform/logging.h"
#include "remote_units/remote_units.h"
#include "remote_units/unit_passage.h"
#include "session/unit_pins.h"

namespace quillet::quillet_session {

namespace {

// Logs, once per device, another device at the unit's address (in the
// box's table, or answering the unit's probe): it gets the portal like any
// customer, and a unit replaced there is named by its new MAC.
void note_other_device(const std::string& ip, std::int64_t vlan, const std::string& unit_mac,
                       const std::optional<std::string>& seen) {
  if (!seen || *seen == unit_mac) return;
  if (!_bypass_other_device_warned.insert({vlan, ip, *seen}).second) return;
  logging::warning("vendo_bypass: {} on vlan {} is used by MAC {}, not the unit's {} — that device gets the portal "
                   "like any customer",
                   ip, vlan, *seen, unit_mac);
}

}  // namespace

void reconcile_vendo_bypass() {
  remote_units::UnitPassages passages;
  try {
    passages = remote_units::unit_passages();
  } catch (const std::exception& e) {
    logging::debug("vendo_bypass reconcile: sub-vendo read failed: {}", e.what());
  }
  if (!passages.units.empty() && !passages.logins_read)
    logging::debug("vendo_bypass reconcile: the units' login records cannot be read");

  std::vector<fw_rules::BypassEntry> allowed;
  // The units let through keep their addresses while they answer (see
  // unit_pins.h).
  std::map<std::string, std::map<std::string, std::string>> pins;
  struct PinnedUnit {
    std::int64_t vlan;
    std::string iface, ip, mac;
  };
  std::vector<PinnedUnit> pinned_units;
  for (const auto& unit : passages.units) {
    using Verdict = remote_units::UnitPassage::Verdict;
    const db::Value& vlan = unit.vlan;
    const std::int64_t vlan_key = vlan.as_int().value_or(0);
    const std::string iface = vlan.is_null() ? "" : remote_units::vlan_iface(vlan);
    if (!iface.empty()) pins.try_emplace(iface);
    const std::string vlan_text = vlan.as_text().value_or("None");
    const std::string& ip = unit.ip;

    if (unit.verdict == Verdict::NoAddress) {
      _bypass_skip_warned.erase(vlan_key);
      continue;
    }
    if (unit.verdict == Verdict::PoolUnknown) {
      // An address that cannot be proven outside the pool stays out.
      logging::debug("vendo_bypass: pool check failed for {} (vlan {}); not bypassing: {}", ip, vlan_text, unit.why);
      continue;
    }
    if (unit.verdict == Verdict::InPool) {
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
    const std::string& mac = unit.mac;
    if (unit.verdict == Verdict::NoLogin) {
      if (_bypass_no_mac_warned.insert({vlan_key, ip}).second)
        logging::info("vendo_bypass: ESP {} on vlan {} has no MAC recorded at a login — NOT bypassed until it logs "
                      "in to the router API again",
                      ip, vlan_text);
      continue;
    }
    note_other_device(ip, vlan_key, mac, fw_rules::lookup_mac_for_ip(ip, remote_units::vlan_iface(vlan)));
    allowed.push_back({ip, mac});
    if (!iface.empty()) {
      pins[iface][ip] = mac;
      pinned_units.push_back({vlan_key, iface, ip, mac});
    }
  }
  // Unreadable records know no MAC: the entries stay as they are.
  if (passages.logins_read) {
    const auto others = keep_unit_pins(pins);
    for (const auto& unit : pinned_units) {
      const auto other = others.find({unit.iface, unit.ip});
      if (other != others.end()) note_other_device(unit.ip, unit.vlan, unit.mac, other->second);
    }
  }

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
