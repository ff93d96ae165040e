// Neighbour-table lookups on top of neighbours() and neighbour(): trouble
// there means an empty answer (and its debug line).

#include <linux/neighbour.h>

#include "fw_rules/fw_rules.h"

namespace quillet::fw_rules {
namespace {

// An entry that failed or never resolved may still name the address's
// previous holder: it never counts as a device that is there.
bool usable(const Neighbour& entry) {
  return !entry.lladdr.empty() && (entry.state & (NUD_FAILED | NUD_INCOMPLETE)) == 0;
}

}  // namespace

std::optional<std::string> lookup_mac_for_ip(const std::string& ip, const std::string& interface) {
  const auto entry = neighbour(ip, interface);
  if (!entry || !usable(*entry)) return std::nullopt;
  return entry->lladdr;
}

std::set<std::string> get_arp_macs(const std::string& interface) {
  return read_arp_macs(interface).value_or(std::set<std::string>{});
}

std::optional<std::set<std::string>> read_arp_macs(const std::string& interface) {
  const auto entries = read_neighbours(interface);
  if (!entries) return std::nullopt;
  std::set<std::string> macs;
  for (const auto& entry : *entries)
    if (usable(entry)) macs.insert(entry.lladdr);
  return macs;
}

}  // namespace quillet::fw_rules
