// Permanent neighbour entries: the kernel never lets an ARP packet move
// one, so the box's answers to a pinned address go to its pinned MAC
// whoever else claims the address.

#include <linux/neighbour.h>

#include <chrono>

#include "fw_rules/fw_rules.h"
#include "fw_rules/log.h"
#include "platform/command.h"

namespace quillet::fw_rules {
namespace {

void run_ip(const command::Argv& argv) {
  const auto r = command::run(argv, std::chrono::seconds(10));
  if (!r.ok()) log.warning("{} {} {} failed: {}", argv[1], argv[2], argv[3], !r.err.empty() ? r.err : r.error);
}

}  // namespace

void pin_neighbours(const std::string& interface, const std::map<std::string, std::string>& pinned) {
  const auto entries = read_neighbours(interface);
  if (!entries) return;
  std::map<std::string, std::string> permanent;
  for (const auto& entry : *entries)
    // IPv6 entries are no unit's: their addresses hold a colon.
    if ((entry.state & NUD_PERMANENT) != 0 && entry.dst.find(':') == std::string::npos)
      permanent.emplace(entry.dst, entry.lladdr);
  for (const auto& [ip, mac] : pinned) {
    const auto held = permanent.find(ip);
    if (held != permanent.end() && held->second == mac) continue;
    run_ip({"/usr/sbin/ip", "neigh", "replace", ip, "lladdr", mac, "dev", interface, "nud", "permanent"});
    log.info("neighbour {} on {} pinned to {}", ip, interface, mac);
  }
  for (const auto& [ip, mac] : permanent) {
    if (pinned.count(ip) != 0) continue;
    run_ip({"/usr/sbin/ip", "neigh", "del", ip, "dev", interface});
    log.info("neighbour {} on {} no longer pinned", ip, interface);
  }
}

}  // namespace quillet::fw_rules
