// Permanent neighbour entries: the kernel never lets an ARP packet move
// one, so the box's answers to a pinned address go to its pinned MAC
// whoever else claims the address. The box's own carry PIN_PROTOCOL; the
// kernel keeps that mark with the entry, so a restart knows them again and
// every other permanent entry stays whoever made it.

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

bool own_pin(const Neighbour& entry) {
  return (entry.state & NUD_PERMANENT) != 0 && entry.protocol == PIN_PROTOCOL;
}

}  // namespace

void pin_neighbours(const std::string& interface, const std::map<std::string, std::string>& pinned) {
  const auto entries = read_neighbours(interface);
  if (!entries) return;
  std::map<std::string, std::string> own;
  for (const auto& entry : *entries)
    if (own_pin(entry)) own.emplace(entry.dst, entry.lladdr);
  for (const auto& [ip, mac] : pinned) {
    const auto held = own.find(ip);
    if (held != own.end() && held->second == mac) continue;
    run_ip({"/usr/sbin/ip", "neigh", "replace", ip, "lladdr", mac, "dev", interface, "nud", "permanent", "protocol",
            std::to_string(PIN_PROTOCOL)});
    log.info("neighbour {} on {} pinned to {}", ip, interface, mac);
  }
  for (const auto& [ip, mac] : own) {
    if (pinned.count(ip) != 0) continue;
    run_ip({"/usr/sbin/ip", "neigh", "del", ip, "dev", interface});
    log.info("neighbour {} on {} no longer pinned", ip, interface);
  }
}

}  // namespace quillet::fw_rules
