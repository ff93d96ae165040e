#pragma once

// Keeps the firewall set vendo_bypass equal to the remote units' recorded
// addresses that lie outside their segment's DHCP pool, each paired with the
// MAC the unit logged in from.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace quillet::quillet_session {

// VLAN to the pool address the "not bypassed" message was last given for.
inline std::map<std::int64_t, std::string> _bypass_skip_warned;
// (VLAN, address) of units told to have no MAC recorded.
inline std::set<std::pair<std::int64_t, std::string>> _bypass_no_mac_warned;
// (VLAN, unit address, MAC) of other devices seen at a unit's address.
inline std::set<std::tuple<std::int64_t, std::string, std::string>> _bypass_other_device_warned;

// Rewrites the whole set; never throws.
void reconcile_vendo_bypass();
// After an update, the running rules may still let a unit's address through
// from any MAC: then the rule file is rewritten for the next boot and only
// that set and its rules are replaced in the running table; customers'
// entries and the portal's chains stay. Never throws.
void upgrade_vendo_bypass_rules();

}  // namespace quillet::quillet_session
