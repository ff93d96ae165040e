// dnsmasq's lease file and the kernel's neighbour tables.

#include <linux/neighbour.h>

#include <algorithm>
#include <array>
#include <set>
#include <sstream>
#include <system_error>

#include "device_census/device_census.h"
#include "device_census/log.h"
#include "fw_rules/fw_rules.h"
#include "platform/logging.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace quillet::device_census {
namespace {

// The first state name `ip neigh` prints for these NUD bits (it lists them
// in this order); no bits set gives no state at all.
std::string state_name(std::uint16_t nud) {
  static constexpr std::array<std::pair<std::uint16_t, const char*>, 8> names = {{
      {NUD_INCOMPLETE, "INCOMPLETE"},
      {NUD_REACHABLE, "REACHABLE"},
      {NUD_STALE, "STALE"},
      {NUD_DELAY, "DELAY"},
      {NUD_PROBE, "PROBE"},
      {NUD_FAILED, "FAILED"},
      {NUD_NOARP, "NOARP"},
      {NUD_PERMANENT, "PERMANENT"},
  }};
  for (const auto& [bit, name] : names)
    if (nud & bit) return name;
  return "";
}

bool absent(const std::string& state) {
  return std::find(std::begin(_ABSENT_STATES), std::end(_ABSENT_STATES), state) != std::end(_ABSENT_STATES);
}

}  // namespace

std::vector<LeaseRecord> _parse_leases(const std::string& path) {
  std::vector<LeaseRecord> leases;
  std::string content;
  try {
    content = read_file(path);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory)
      log.debug("lease file {} not found (no leases yet?)", path);
    else
      log.debug("lease file parse failed: {}", e.what());
    return leases;
  }
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields_in(line);
    std::vector<std::string> fields;
    for (std::string field; fields_in >> field;) fields.push_back(field);
    if (fields.size() < 4) continue;
    const auto expiry = text::read_int(fields[0]);
    // An expiry beyond 64 bits is no lease dnsmasq wrote.
    if (!expiry || !expiry->fits) continue;
    LeaseRecord lease{text::to_lower(fields[1]), fields[2], fields[3] == "*" ? "" : fields[3], expiry->value};
    if (lease.mac.size() != 17 || lease.mac.find(':') == std::string::npos) continue;
    leases.push_back(std::move(lease));
  }
  return leases;
}

NeighbourMap _neigh_by_ip(const std::string& iface) {
  // The kernel lists each address of an interface once.
  NeighbourMap present;
  for (const auto& entry : fw_rules::neighbours(iface)) {
    const std::string state = state_name(entry.state);
    if (entry.dst.empty() || entry.lladdr.empty() || absent(state)) continue;
    present.emplace_back(entry.dst, NeighbourRecord{text::to_lower(entry.lladdr), state});
  }
  return present;
}

std::vector<fw_rules::DeviceAddress> device_addresses(std::int64_t now) {
  std::vector<fw_rules::DeviceAddress> out;
  std::set<std::string> leased;
  for (const auto& lease : _parse_leases()) {
    // dnsmasq writes 0 for a lease that never ends.
    if (lease.expiry != 0 && lease.expiry <= now) continue;
    if (lease.ip.find('.') == std::string::npos || !leased.insert(lease.ip).second) continue;
    out.push_back({lease.ip, lease.mac});
  }
  // A neighbour entry is only what the last ARP packet said: it names the
  // device of an address only when the box gave that address to nobody.
  for (const auto& segment : lan_segments())
    for (const auto& [ip, neighbour] : _neigh_by_ip(segment.iface))
      if (ip.find('.') != std::string::npos && !leased.count(ip)) out.push_back({ip, neighbour.mac});
  return out;
}

}  // namespace quillet::device_census
