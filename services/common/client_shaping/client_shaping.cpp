#include "client_shaping/client_shaping.h"

#include "fw_rules/fw_rules.h"
#include "lan_settings/lan_settings.h"
#include "platform/logging.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"
#include "shaper/shaper.h"

namespace quillet::client_shaping {

bool has_address(const std::optional<std::string>& client_ip) {
  return client_ip && !client_ip->empty() && *client_ip != "unknown";
}

std::string client_iface(const std::optional<int>& vlan) {
  return vlan ? remote_units::vlan_iface(*vlan) : lan_settings::effective_lan_iface();
}

void _apply_shaping(const std::optional<std::string>& client_ip) {
  if (!has_address(client_ip)) return;
  const std::string& ip = *client_ip;
  const std::int64_t global_down = settings_store::int_setting("portal_bandwidth_per_client_down_kbps");
  const std::int64_t global_up = settings_store::int_setting("portal_bandwidth_per_client_up_kbps");
  if (global_down == 0 || global_up == 0) return;

  const auto vlan = remote_units::vlan_for_ip(ip);
  const auto caps = remote_units::bandwidth_for_vlan(
      vlan, {{"per_client_down_kbps", global_down}, {"per_client_up_kbps", global_up}});
  const std::string iface = client_iface(vlan);
  const std::int64_t mark = shaper::class_minor_for_ip(ip, vlan);

  try {
    fw_rules::set_client_rules(ip, mark, iface);
  } catch (const fw_rules::FwRulesError&) {
    // One by one, so that the counters' failure never costs the mark.
    try {
      fw_rules::add_client_mark(ip, mark, iface);
    } catch (const fw_rules::FwRulesError& e) {
      logging::warning("nft mark add for {} failed: {}", ip, e.what());
    }
    // Counters only inform the operator: their failure never withholds access.
    try {
      fw_rules::add_client_tether_counters(ip, iface);
    } catch (const fw_rules::FwRulesError& e) {
      logging::debug("tether counters for {} failed: {}", ip, e.what());
    }
  }
  shaper::add_client_class(ip, caps.at("per_client_down_kbps"), caps.at("per_client_up_kbps"), vlan);
}

void remove_client_rules(const std::string& ip) {
  try {
    fw_rules::clear_client_rules(ip);
    return;
  } catch (const fw_rules::FwRulesError&) {
    // One by one: each rule that can go, goes.
  }
  try {
    fw_rules::remove_client_mark(ip);
  } catch (const std::exception& e) {
    logging::warning("shaping teardown: remove_client_mark({}) failed: {}", ip, e.what());
  }
  try {
    fw_rules::remove_client_tether_counters(ip);
  } catch (const std::exception& e) {
    logging::debug("shaping teardown: tether counters({}) failed: {}", ip, e.what());
  }
}

void _remove_shaping(const std::optional<std::string>& client_ip) {
  if (!has_address(client_ip)) return;
  const std::string& ip = *client_ip;
  // Mark and counters are found by the source address alone; the classes
  // need the segment the address belongs to.
  remove_client_rules(ip);
  shaper::remove_client_class(ip, remote_units::vlan_for_ip(ip));
}

}  // namespace quillet::client_shaping
