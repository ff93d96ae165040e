/*
 * Turns a client's address into a firewall mark, counters and a shaper class, and takes them away
 * again. Installing reads two global caps, passes them through the segment's lookup and adds the
 * class last; removal needs only the address, so nothing is remembered here between the two.
 */
#include "portal/shaping.h"

#include "fw_rules/fw_rules.h"
#include "platform/logging.h"
#include "portal/client_address.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"
#include "shaper/shaper.h"

namespace quillet::quillet_portal {

std::int64_t int_setting(std::string_view key) {
  const auto value = settings_store::get(key);
  // A missing or non-integer value becomes 0, which _apply_shaping takes as no shaping.
  return value && value->is_int() ? value->integer() : 0;
}

void _apply_shaping(const std::optional<std::string>& client_ip) {
  if (!has_address(client_ip)) return;
  const std::string& ip = *client_ip;
  const std::int64_t global_down = int_setting("portal_bandwidth_per_client_down_kbps");
  const std::int64_t global_up = int_setting("portal_bandwidth_per_client_up_kbps");
  // One zero is enough: with 5000 down and 0 up nothing is installed, counters included, and
  // earlier rules stay.
  if (global_down == 0 || global_up == 0) return;

  const auto vlan = remote_units::vlan_for_ip(ip);
  const auto caps = remote_units::bandwidth_for_vlan(
      vlan, {{"per_client_down_kbps", global_down}, {"per_client_up_kbps", global_up}});
  const std::string iface = client_iface(vlan);
  // The mark is the shaper's class number, so rule and class must come from the same ip and vlan.
  const std::int64_t mark = shaper::class_minor_for_ip(ip, vlan);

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
  // Not guarded: a throw here reaches the caller with the firewall steps already done.
  shaper::add_client_class(ip, caps.at("per_client_down_kbps"), caps.at("per_client_up_kbps"), vlan);
}

void _remove_shaping(const std::optional<std::string>& client_ip) {
  if (!has_address(client_ip)) return;
  const std::string& ip = *client_ip;
  // Mark and counters are found by the source address alone; the classes
  // need the segment the address belongs to.
  fw_rules::remove_client_mark(ip);
  fw_rules::remove_client_tether_counters(ip);
  // Reached only if neither firewall removal threw.
  shaper::remove_client_class(ip, remote_units::vlan_for_ip(ip));
}

}  // namespace quillet::quillet_portal
