/*
 * Combines the firewall's authorized set and the kernel's neighbour tables into one Presence value
 * for a pass. read_presence takes the set first, then the neighbours, and hands out the contents
 * only when both readings succeeded. Otherwise both sets stay empty and known is false, so
 * present() would answer no for everybody: a caller has to look at known first.
 */
#include "session/presence.h"

#include "fw_rules/fw_rules.h"
#include "lan_settings/lan_settings.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"

namespace quillet::quillet_session {

std::optional<std::set<std::string>> read_authorized_macs() {
  try {
    const auto elements = fw_rules::read_authorized_macs();
    if (!elements) return std::nullopt;
    std::set<std::string> macs;
    // present() compares strings exactly, so the MACs are put in one case here; an element without
    // one is dropped.
    for (const auto& element : *elements)
      if (element.mac && !element.mac->empty()) macs.insert(text::to_lower(*element.mac));
    return macs;
  } catch (const std::exception& e) {
    logging::warning("nft list failed: {}", e.what());
    return std::nullopt;
  }
}

std::set<std::string> fetch_authorized_macs() { return read_authorized_macs().value_or(std::set<std::string>{}); }

std::optional<std::set<std::string>> _all_arp_macs() {
  auto macs = fw_rules::read_arp_macs(lan_settings::effective_lan_iface());
  if (!macs) return std::nullopt;
  for (const auto& unit : remote_units::list_all()) {
    const auto vlan = unit.find("vlan");
    if (vlan == unit.end() || vlan->second.is_null()) continue;
    try {
      macs->merge(fw_rules::get_arp_macs(remote_units::vlan_iface(vlan->second)));
    } catch (const std::exception&) {
      // One unit's table is not worth the pass: it adds nothing.
    }
  }
  return macs;
}

Presence read_presence(const char* pass) {
  Presence presence;
  auto authorized = read_authorized_macs();
  auto neighbours = _all_arp_macs();
  if (authorized && neighbours) {
    presence.authorized = std::move(*authorized);
    presence.neighbours = std::move(*neighbours);
    return presence;
  }
  presence.known = false;
  // When both readings failed, the set is the one reported, here and in the warning.
  presence.set_unreadable = !authorized;
  logging::warning("{}: {} could not be read; nobody is billed, paused or expired by presence this pass", pass,
                   !authorized ? "the authorized set" : "the LAN neighbour table");
  return presence;
}

}  // namespace quillet::quillet_session
