// Neighbour-table lookups on top of neighbours() and neighbour(): trouble
// there means an empty answer (and its debug line).

#include <linux/neighbour.h>

#include <chrono>
#include <thread>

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

std::optional<std::string> resolve_mac_for_ip(const std::string& ip, const std::string& interface,
                                              std::chrono::milliseconds wait) {
  if (auto mac = lookup_mac_for_ip(ip, interface)) return mac;
  if (!solicit_neighbour(ip, interface)) return std::nullopt;
  // Read again until the answer has come: a read costs less than a
  // subscription to the kernel's neighbour events.
  constexpr std::chrono::milliseconds STEP{20};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(STEP);
    if (auto mac = lookup_mac_for_ip(ip, interface)) return mac;
  }
  return std::nullopt;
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
