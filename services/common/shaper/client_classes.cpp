// One client's classes and filters on its download tree and on the upload tree.
#include <fmt/format.h>

#include <regex>
#include <sstream>

#include "lan_settings/lan_settings.h"
#include "platform/logging.h"
#include "shaper/log.h"
#include "shaper/shaper.h"

namespace quillet::shaper {
namespace {

std::string shown(std::optional<std::int64_t> vlan) { return vlan ? std::to_string(*vlan) : "None"; }

// The download filter by address that a box updated in place may still
// carry from its release before, in the default hash table 800: under the
// client's host octet. A class goes only after the filters that lead to it.
std::string download_filter_handle(std::int64_t minor) { return fmt::format("800::{:x}", minor & 0xff); }

using Commands = std::vector<std::vector<std::string>>;

// The client's classes, replaced so that changed ceilings take effect, the
// download class's queue, changed in place (keeping what it holds), and
// its upload filter. The download class needs no filter: the firewall
// gives the device's packets the class as their priority, from whatever
// address (fw_rules::add_client_mark).
Commands class_adds(std::string_view ip, std::int64_t down_kbps, std::int64_t up_kbps,
                    std::optional<std::int64_t> vlan) {
  const std::string class_id = _client_class_id(ip, vlan);
  const std::string down_iface = _download_iface_for_vlan(vlan);
  const std::string up_parent = _vendo_parent_id(_vendo_index_for_vlan(vlan));
  return {{"class", "replace", "dev", down_iface, "parent", PARENT_CLASS_ID, "classid", class_id, "htb", "rate",
           CLIENT_RATE_FLOOR_KBIT, "ceil", _kbps_to_kbit(static_cast<double>(down_kbps)), "cburst",
           _client_cburst(down_kbps)},
          {"qdisc", "replace", "dev", down_iface, "parent", class_id, "handle",
           fmt::format("{:x}:", class_minor_for_ip(ip, vlan)), "pfifo", "limit", _client_queue_frames(down_kbps)},
          {"class", "replace", "dev", WAN_IFACE, "parent", up_parent, "classid", class_id, "htb", "rate",
           CLIENT_RATE_FLOOR_KBIT, "ceil", _kbps_to_kbit(static_cast<double>(up_kbps)), "cburst",
           _client_cburst(up_kbps)},
          {"filter", "add", "dev", WAN_IFACE, "protocol", "ip", "parent", ROOT_HANDLE, "prio", "1", "handle",
           std::to_string(class_minor_for_ip(ip, vlan)), "fw", "flowid", class_id}};
}

// Filters go before the classes they lead to.
Commands class_removals(std::string_view ip, std::optional<std::int64_t> vlan) {
  const std::string class_id = _client_class_id(ip, vlan);
  const std::int64_t minor = class_minor_for_ip(ip, vlan);
  const std::string down_iface = _download_iface_for_vlan(vlan);
  return {{"filter", "del", "dev", down_iface, "parent", ROOT_HANDLE, "protocol", "ip", "prio", "1", "handle",
           download_filter_handle(minor), "u32"},
          {"filter", "del", "dev", WAN_IFACE, "parent", ROOT_HANDLE, "protocol", "ip", "prio", "1", "handle",
           std::to_string(minor), "fw", "flowid", class_id},
          {"class", "del", "dev", down_iface, "classid", class_id},
          {"class", "del", "dev", WAN_IFACE, "classid", class_id}};
}

// A client's address from its class minor: only the host octet and the
// segment name its objects.
std::pair<std::string, std::optional<std::int64_t>> address_of_minor(std::int64_t minor, const std::string& lan_prefix) {
  const std::int64_t index = minor >> 8;
  const std::string octet = std::to_string(minor & 0xff);
  if (index == 0) return {lan_prefix + octet, std::nullopt};
  const std::int64_t vlan = index + remote_units::VLAN_BASE;
  return {fmt::format("10.0.{}.{}", vlan, octet), vlan};
}

std::string lan_prefix() {
  const std::string lan_ip = lan_settings::sbc_ip();
  return lan_ip.substr(0, lan_ip.rfind('.') + 1);
}

}  // namespace

void add_client_class(std::string_view ip, std::int64_t down_kbps, std::int64_t up_kbps,
                      std::optional<std::int64_t> vlan) {
  try {
    _validate_ip(ip);
  } catch (const ShaperError& e) {
    log.warning("add_client_class: {}", e.what());
    return;
  }
  const std::string addr(ip);
  const std::string class_id = _client_class_id(ip, vlan);

  // One tc process for all four: a connect waits on it.
  try {
    const auto failed = _run_tc_batch(class_adds(ip, down_kbps, up_kbps, vlan), true);
    if (const auto& f = failed[0] ? failed[0] : failed[1]) log.warning("tc download shaping for {} failed: {}", addr, *f);
    if (const auto& f = failed[2] ? failed[2] : failed[3]) log.warning("tc upload shaping for {} failed: {}", addr, *f);
  } catch (const ShaperError& e) {
    log.warning("tc shaping for {} failed: {}", addr, e.what());
  }

  log.info("shaping {} \u2192 {} (vlan={}): down={} kbps up={} kbps", addr, class_id, shown(vlan), down_kbps, up_kbps);
}

void remove_client_class(std::string_view ip, std::optional<std::int64_t> vlan) {
  try {
    _validate_ip(ip);
  } catch (const ShaperError& e) {
    log.warning("remove_client_class: {}", e.what());
    return;
  }
  const std::string addr(ip);
  const std::string class_id = _client_class_id(ip, vlan);
  const auto removals = class_removals(ip, vlan);
  try {
    const auto failed = _run_tc_batch(removals, true);
    for (std::size_t i = 0; i < removals.size(); ++i)
      if (failed[i])
        log.debug("tc {} {} on {} for {}: {}", removals[i][0], removals[i][1], removals[i][3], addr, *failed[i]);
  } catch (const ShaperError& e) {
    log.debug("tc unshaping for {} failed: {}", addr, e.what());
  }
  log.info("unshaped {} (class {}, vlan={})", addr, class_id, shown(vlan));
}

std::set<std::int64_t> installed_client_minors() {
  std::vector<std::string> ifaces{WAN_IFACE, _primary_lan_iface()};
  try {
    for (const auto& rec : remote_units::list_all()) ifaces.push_back(remote_units::vlan_iface(rec.at("vlan")));
  } catch (const std::exception& e) {
    log.warning("tc client listing: sub-vendo read failed: {}", e.what());
  }
  std::set<std::int64_t> minors;
  for (const auto& iface : ifaces)
    for (const auto& entry : list_client_classes(iface)) minors.insert(entry.minor);
  return minors;
}

void remove_clients_by_minor(const std::set<std::int64_t>& minors) {
  const std::string prefix = lan_prefix();
  for (const std::int64_t minor : minors) {
    const auto [ip, vlan] = address_of_minor(minor, prefix);
    remove_client_class(ip, vlan);
  }
}

void set_client_classes(const std::vector<ClientCaps>& clients, const std::set<std::int64_t>& gone) {
  Commands commands;
  std::vector<std::string> whose;  // the address each command is for
  const auto add = [&](const Commands& more, const std::string& ip) {
    commands.insert(commands.end(), more.begin(), more.end());
    whose.insert(whose.end(), more.size(), ip);
  };
  const std::string prefix = lan_prefix();
  for (const std::int64_t minor : gone) {
    const auto [ip, vlan] = address_of_minor(minor, prefix);
    add(class_removals(ip, vlan), ip);
  }
  const std::size_t removals = commands.size();
  for (const auto& c : clients) {
    try {
      _validate_ip(c.ip);
    } catch (const ShaperError& e) {
      log.warning("set_client_classes: {}", e.what());
      continue;
    }
    add(class_adds(c.ip, c.down_kbps, c.up_kbps, c.vlan), c.ip);
  }
  if (commands.empty()) return;
  try {
    const auto failed = _run_tc_batch(commands, true);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (!failed[i]) continue;
      if (i < removals)
        log.debug("tc unshaping for {}: {}", whose[i], *failed[i]);
      else
        log.warning("tc shaping for {} failed: {}", whose[i], *failed[i]);
    }
  } catch (const ShaperError& e) {
    log.warning("tc shaping of {} clients failed: {}", clients.size(), e.what());
    return;
  }
  for (const auto& c : clients)
    log.info("shaping {} \u2192 {} (vlan={}): down={} kbps up={} kbps", c.ip, _client_class_id(c.ip, c.vlan),
             shown(c.vlan), c.down_kbps, c.up_kbps);
}

std::vector<ClientClassEntry> list_client_classes(const std::optional<std::string>& iface) {
  const std::string dev = iface ? *iface : _primary_lan_iface();
  std::string out;
  try {
    out = _run_tc({"class", "show", "dev", dev});
  } catch (const ShaperError&) {
    return {};
  }
  static const std::regex pattern(R"(class htb 1:([0-9a-f]+).*?rate (\S+)\s+ceil (\S+))");
  std::vector<ClientClassEntry> entries;
  std::istringstream lines(out);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    // tc prints a class on one short line; a longer one is never searched.
    if (line.size() > 4096 || !std::regex_search(line, m, pattern) || m[1].length() > 8) continue;
    const std::int64_t minor = std::stoll(m[1].str(), nullptr, 16);
    if (minor == 1 || minor == 0xffff || (minor & 0xff) == 0) continue;
    entries.push_back({fmt::format("1:{:x}", minor), minor, m[2].str(), m[3].str()});
  }
  return entries;
}

}  // namespace quillet::shaper
