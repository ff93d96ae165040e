// Neighbour-table lookups: run ip directly (not through nft's wrapper) and
// report trouble by an empty answer and a log line.

#include <chrono>
#include <nlohmann/json.hpp>

#include "fw_rules/fw_rules.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::fw_rules {
namespace {

const logging::Logger log("quillet-fw_rules");

using json = nlohmann::json;

constexpr auto IP_TIMEOUT = std::chrono::seconds(2);

command::Argv neigh_argv(const std::string& interface) {
  return {std::string(IP_BIN), "-j", "neigh", "show", "dev", interface};
}

std::string joined(const command::Argv& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

bool blank(const std::string& s) { return text::strip(s).empty(); }

// An entry that failed or never resolved may still name the address's
// previous holder: it never counts as a device that is there.
bool unusable_state(const json& entry) {
  const auto it = entry.find("state");
  if (it == entry.end()) return false;
  const auto bad = [](const json& state) {
    return state.is_string() && (state.get<std::string>() == "FAILED" || state.get<std::string>() == "INCOMPLETE");
  };
  if (it->is_array()) {
    for (const auto& state : *it)
      if (bad(state)) return true;
    return false;
  }
  return bad(*it);
}

std::optional<std::string> lladdr_of(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto it = entry.find("lladdr");
  if (it == entry.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return text::to_lower(it->get<std::string>());
}

}  // namespace

std::optional<std::string> lookup_mac_for_ip(const std::string& ip, const std::string& interface) {
  auto argv = neigh_argv(interface);
  argv.insert(argv.end(), {"to", ip});
  log.debug("ip: {}", joined(argv));
  const auto r = command::run(argv, IP_TIMEOUT);
  switch (r.outcome) {
    case command::Outcome::TimedOut:
      log.warning("ip neigh timed out for {}", ip);
      return std::nullopt;
    case command::Outcome::NotFound:
      log.error("{} not found", IP_BIN);
      return std::nullopt;
    case command::Outcome::StartFailed:
      throw std::runtime_error(r.error);
    case command::Outcome::Exited:
      break;
  }
  if (r.exit_code != 0) {
    log.debug("ip neigh returned {}: {}", r.exit_code, text::strip(r.err));
    return std::nullopt;
  }
  if (blank(r.out)) return std::nullopt;
  const json entries = json::parse(r.out, nullptr, false);
  if (entries.is_discarded()) {
    log.warning("could not parse ip neigh JSON: {}", r.out.substr(0, 200));
    return std::nullopt;
  }
  if (!entries.is_array()) return std::nullopt;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    const auto dst = entry.find("dst");
    if (dst == entry.end() || !dst->is_string() || dst->get<std::string>() != ip) continue;
    if (unusable_state(entry)) continue;
    if (auto mac = lladdr_of(entry)) return mac;
  }
  return std::nullopt;
}

std::set<std::string> get_arp_macs(const std::string& interface) {
  const auto r = command::run(neigh_argv(interface), IP_TIMEOUT);
  switch (r.outcome) {
    case command::Outcome::TimedOut:
    case command::Outcome::NotFound:
      log.warning("ip neigh failed for {}: {}", interface, r.error);
      return {};
    case command::Outcome::StartFailed:
      throw std::runtime_error(r.error);
    case command::Outcome::Exited:
      break;
  }
  if (r.exit_code != 0 || blank(r.out)) return {};
  const json entries = json::parse(r.out, nullptr, false);
  if (entries.is_discarded()) {
    log.warning("could not parse ip neigh JSON for {}", interface);
    return {};
  }
  std::set<std::string> macs;
  if (!entries.is_array()) return macs;
  for (const auto& entry : entries) {
    auto mac = lladdr_of(entry);
    if (mac && !unusable_state(entry)) macs.insert(*mac);
  }
  return macs;
}

}  // namespace quillet::fw_rules
