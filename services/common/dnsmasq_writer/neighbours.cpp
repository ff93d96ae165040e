// The customer interfaces' neighbour entries after dnsmasq's file changed.

#include <chrono>
#include <string>
#include <vector>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "dnsmasq_writer/log.h"
#include "lan_settings/lan_settings.h"
#include "platform/command.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"

namespace quillet::dnsmasq_writer {
namespace {

// The interfaces dnsmasq serves customers on: the LAN and every segment's.
std::vector<std::string> customer_ifaces() {
  std::vector<std::string> ifaces;
  try {
    ifaces.push_back(lan_settings::effective_lan_iface());
    for (const auto& row : remote_units::list_all()) {
      const auto vlan = row.find("vlan");
      if (vlan != row.end() && !vlan->second.is_null()) ifaces.push_back(remote_units::vlan_iface(vlan->second));
    }
  } catch (const std::exception& e) {
    log.warning("customer interfaces not read, their neighbour entries kept: {}", e.what());
  }
  return ifaces;
}

}  // namespace

std::vector<std::string> _flush_customer_neighbours() {
  std::vector<std::string> flushed;
  for (const auto& iface : customer_ifaces()) {
    // Without a state named, a flush leaves the permanent (and no-ARP) entries.
    const auto r = command::run({"/usr/sbin/ip", "neigh", "flush", "dev", iface}, std::chrono::seconds(10));
    if (r.ok()) {
      log.info("neighbour entries of {} flushed after the dnsmasq file changed", iface);
      flushed.push_back(iface);
    } else {
      log.warning("neighbour entries of {} not flushed: {}", iface, text::strip(!r.err.empty() ? r.err : r.error));
    }
  }
  return flushed;
}

}  // namespace quillet::dnsmasq_writer
