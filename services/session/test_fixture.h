#pragma once

// Shared set-up of the session service's tests: the portal's box fixture
// (schema, ports, rule file, readers of the kernel state) plus a LAN that
// is a bridge, so that customers' devices can join and leave it.

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "netns.h"
#include "platform/command.h"
#include "box_fixture.h"
#include "session/client_probe.h"
#include "session/presence.h"

namespace quillet::quillet_session::testing {

using namespace box_fixture;

// Captured with LogCapture(level, SESSION), the service's own lines read
// "LEVEL quillet-session: message" and the libraries' carry their names.
inline constexpr const char* SESSION = "quillet-session";

// The service's own lines as "LEVEL message", of one level when given.
inline std::vector<std::string> own(const testkit::LogCapture& log, const std::string& level = {}) {
  const std::string tag = std::string(" ") + SESSION + ": ";
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    const auto at = line.find(tag);
    if (at == std::string::npos || line.find(' ') != at) continue;
    if (!level.empty() && line.compare(0, at, level) != 0) continue;
    out.push_back(line.substr(0, at) + " " + line.substr(at + tag.size()));
  }
  return out;
}

inline void ip(const std::vector<std::string>& args) {
  const auto r = run("/usr/sbin/ip", args);
  if (!r.ok()) throw std::runtime_error("ip " + args.front() + ": " + r.err);
}

// The neighbour timers of dev shortened, so that a device that left turns
// FAILED within a second or two of a probe instead of half a minute.
inline void quick_neighbour_timers(const std::string& dev) {
  for (const auto& [name, value] : {std::pair{"base_reachable_time_ms", "300"}, {"delay_first_probe_time", "0"},
                                    {"retrans_time_ms", "100"}, {"ucast_solicit", "1"}, {"mcast_solicit", "1"}}) {
    std::ofstream("/proc/sys/net/ipv4/neigh/" + dev + "/" + name) << value;
  }
}

// The box's LAN eth1 as a bridge at 10.0.10.1/24, the WAN eth0 and segment
// 12's eth0.12 as in the portal's box, and the rule file loaded.
inline void bridged_box() {
  // A fixed address: a bridge that took its ports' lowest would change it
  // as devices join, and the kernel empties the neighbour table each time.
  ip({"link", "add", "eth1", "address", "02:00:00:00:10:01", "type", "bridge"});
  testkit::set_address("eth1", "10.0.10.1/24");
  testkit::link_up("eth1");
  quick_neighbour_timers("eth1");
  port("eth0");
  port("eth0.12", "10.0.12.1/24");
  remote_units::_insert_row(12);
  load_rule_file();
  fw_rules::reset_client_mark_chain();
  fw_rules::reset_tether_chain();
}

// The rule file as a release before this one left it on disk and loaded it:
// vendo_bypass holds addresses alone and its two rules match the address
// alone.
inline void load_address_only_rules() {
  std::string old_rules = fw_conf::render(std::nullopt);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"set vendo_bypass {\n        type ipv4_addr . ether_addr", "set vendo_bypass {\n        type ipv4_addr"},
           {"ip saddr . ether saddr @vendo_bypass", "ip saddr @vendo_bypass"}})
    for (auto at = old_rules.find(from); at != std::string::npos; at = old_rules.find(from, at + to.size()))
      old_rules.replace(at, from.size(), to);
  std::ofstream(fw_conf::MANAGED_PATH) << old_rules;
  const auto loaded = run("/usr/sbin/nft", {"-f", fw_conf::MANAGED_PATH});
  if (!loaded.ok()) throw std::runtime_error("old rule file: " + loaded.err);
}

using testkit::join_bridge;

// The device is gone for good: its namespace and link disappear.
inline void leave(const std::string& name) { ip({"netns", "delete", name}); }

// Probes ip as the service does until the box's neighbour table on dev
// agrees with want_present about mac (the kernel resolves on its own time);
// false when it does not within five seconds.
inline bool neighbour_settles(const std::string& ip_address, const std::string& mac, const std::string& dev,
                              bool want_present) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if ((fw_rules::get_arp_macs(dev).count(mac) > 0) == want_present) return true;
    _probe_clients({ip_address});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Another service's write as it meets a pass: refused at once (no value)
// while another writer holds the lock, else committed and the number of
// rows it changed.
inline std::optional<std::int64_t> write_unless_locked(const std::string& statement) {
  auto conn = db::open_db(false);
  conn->execute("PRAGMA busy_timeout = 0");
  try {
    const std::int64_t changed = conn->execute(statement).rowcount();
    conn->commit();
    return changed;
  } catch (const db::DbError&) {
    return std::nullopt;
  }
}

}  // namespace quillet::quillet_session::testing
