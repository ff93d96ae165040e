#include "lan_apply/lan_apply.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fw_conf/fw_conf.h"
#include "fw_rules/fw_rules.h"
#include "lan_settings/lan_settings.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace quillet::lan_apply {
namespace {

constexpr logging::Logger log{"common.lan_apply"};
constexpr std::chrono::seconds RESTART_TIMEOUT{60};

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Ran (whatever its status): no value; killed on time-out or never started:
// why, in words.
std::optional<std::string> restart(const std::string& unit) {
  const auto r = command::run({"systemctl", "restart", unit}, RESTART_TIMEOUT);
  switch (r.outcome) {
    case command::Outcome::Exited:
      return std::nullopt;
    case command::Outcome::TimedOut:
      return "timed out after " + std::to_string(RESTART_TIMEOUT.count()) + " s";
    default:
      return r.error;
  }
}

}  // namespace

std::optional<std::string> deployed_primary_iface() {
  std::string content;
  try {
    content = read_file(dnsmasq_writer::MANAGED_PATH);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!text::is_valid_utf8(content))
    throw std::runtime_error(std::string(dnsmasq_writer::MANAGED_PATH) + " is not valid UTF-8");

  std::string_view rest = content;
  while (!rest.empty()) {
    const auto end = rest.find_first_of("\r\n");
    const std::string_view line = trim_blanks(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.rfind("interface=", 0) != 0) continue;
    const std::string_view value = trim_blanks(line.substr(line.find('=') + 1));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::pair<bool, std::string> _wan_admin_drift() {
  try {
    const ifmgr::WanAdminState want = ifmgr::wan_admin_open();
    const fw_rules::WanAdminRuleState have = fw_rules::wan_admin_rule_present();
    // An unreadable rule set never triggers a regeneration.
    if (!have.known) return {false, ""};
    if (want.active && !have.present)
      return {true, fmt::format("WAN admin is wanted ({}) but the ruleset has no accept rule",
                                want.reason.empty() ? "enabled" : want.reason)};
    if (want.active && have.present && !want.subnet.empty() && want.subnet != have.subnet)
      return {true, fmt::format("WAN subnet changed {} -> {}", have.subnet, want.subnet)};
    // A rule that is no longer wanted is left alone: the WAN address is
    // briefly unreadable on every DHCP renewal, and a flush then would
    // deauthorize every customer. The next real LAN move drops it.
    return {false, ""};
  } catch (const std::exception& e) {
    log.debug("lan-apply: WAN-admin drift check skipped ({})", e.what());
    return {false, ""};
  }
}

Result reconcile(bool force) {
  LanResult result;
  try {
    static_cast<ifmgr::LanState&>(result) = ifmgr::ensure_primary_lan();
  } catch (const std::exception& e) {
    log.error("lan-apply: ensure_primary_lan failed: {}", e.what());
    return ErrorResult{false, e.what()};
  }
  const std::string effective = result.effective.empty() ? lan_settings::effective_lan_iface() : result.effective;

  std::optional<std::string> deployed;
  try {
    deployed = deployed_primary_iface();
  } catch (const std::exception& e) {
    log.warning("lan-apply: could not read deployed iface ({}) — forcing", e.what());
  }
  const bool lan_moved = deployed != effective;
  const auto [wan_drifted, wan_why] = _wan_admin_drift();

  if (!lan_moved && !wan_drifted && !force) {
    result.changed = false;
    return result;
  }
  if (lan_moved)
    log.warning("lan-apply: primary LAN moved {} -> {} (intent={}, degraded={}) — re-rendering nftables + dnsmasq",
                deployed.value_or("<unknown>"), effective, result.intent, result.degraded ? "True" : "False");
  else
    log.warning("lan-apply: {} — re-rendering nftables + dnsmasq (primary LAN unchanged on {})", wan_why, effective);

  // Order matters: the load flushes the live rule set, and only the
  // portal's start-up (after it) rebuilds the authorized clients and shaping.
  // Each step's result pair is logged by its own library; a failure never
  // skips a later step.
  try {
    fw_conf::write_and_reload();
  } catch (const std::exception& e) {
    log.error("lan-apply: nft regen failed: {}", e.what());
  }
  try {
    dnsmasq_writer::write_and_reload();
  } catch (const std::exception& e) {
    log.error("lan-apply: dnsmasq regen failed: {}", e.what());
  }
  if (const auto failed = restart("quillet-portal"))
    log.error("lan-apply: portal restart failed ({}) — customers may be deauthorized until it comes back", *failed);
  else
    log.info("lan-apply: portal restarted (rebuilds nft auth + tc after the flush)");
  if (const auto failed = restart("quillet-admin"))
    log.error("lan-apply: admin restart failed ({}) — it may still be bound to the old address", *failed);
  else
    log.info("lan-apply: admin restarted (re-picks its bind address)");

  result.changed = true;
  return result;
}

}  // namespace quillet::lan_apply
