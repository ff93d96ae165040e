// NetworkManager VLAN profiles of the segments, and segment creation and
// deletion around them.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>

#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "remote_units/log.h"
#include "remote_units/remote_units.h"

namespace quillet::remote_units {
namespace {

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

// The PATH search runs on the first call and its answer is kept for the life of the process, so a
// later change of PATH is not seen here.
const std::string& NMCLI() {
  static const std::string path = command::find_on_path("nmcli").value_or("/usr/bin/nmcli");
  return path;
}

// A timeout and a missing binary come back as rc 1 with a short text in err and completed false,
// so callers that test rc alone still see a failure. A process that could not be started throws
// instead, which reconcile() catches per segment.
NmcliResult _nmcli(const std::vector<std::string>& args, int timeout_s) {
  command::Argv argv{NMCLI()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = command::run(argv, std::chrono::seconds(timeout_s));
  switch (result.outcome) {
    case command::Outcome::TimedOut:
      log.warning("nmcli {} timed out after {}s", join(args), timeout_s);
      return {1, "", "timeout", false};
    case command::Outcome::NotFound:
      log.warning("nmcli not found at {}", NMCLI());
      return {1, "", "nmcli not found", false};
    case command::Outcome::StartFailed:
      throw std::runtime_error(result.error);
    case command::Outcome::Exited:
      break;
  }
  // An expected non-zero exit is logged too: the probe for an absent profile leaves a warning.
  if (result.exit_code != 0)
    log.warning("nmcli {} -> rc={} stderr={}", join(args), result.exit_code, text::strip(result.err));
  return {result.exit_code, result.out, result.err, true};
}

bool _profile_exists(const std::string& profile) { return _nmcli({"connection", "show", profile}, 5).rc == 0; }

OpResult _ensure_vlan_profile(int vlan) {
  const std::string name = profile_name(vlan);
  const std::string address = gateway_for_vlan(vlan) + "/24";
  NmcliResult r;
  if (_profile_exists(name)) {
    // Only the IPv4 fields and autoconnect: parent and VLAN id stay as made.
    r = _nmcli({"connection", "modify", name, "ipv4.method", "manual", "ipv4.addresses", address, "ipv4.gateway", "",
                "ipv4.never-default", "yes", "connection.autoconnect", "yes"});
  } else {
    r = _nmcli({"connection", "add", "type", "vlan", "con-name", name, "dev", TRUNK_IFACE, "id", std::to_string(vlan),
                "ipv4.method", "manual", "ipv4.addresses", address, "ipv4.never-default", "yes",
                "connection.autoconnect", "yes"});
  }
  return {r.rc == 0, r.err};
}

OpResult apply_vlan(int vlan) {
  auto ensured = _ensure_vlan_profile(vlan);
  if (!ensured.ok) return ensured;
  // Modifying a profile changes just its stored settings; activation puts them on the interface,
  // so it must come after the profile step.
  const auto up = _nmcli({"connection", "up", profile_name(vlan)}, 30);
  if (up.rc != 0) return OpResult::failure(up.err);
  log.info("sub-vendo VLAN {} up on {} ({})", vlan, vlan_iface(vlan), gateway_for_vlan(vlan));
  return {true, up.err};
}

OpResult remove_vlan_profile(int vlan) {
  const std::string name = profile_name(vlan);
  const auto probe = _nmcli({"connection", "show", name}, 5);
  if (probe.rc != 0) {
    // No answer is not "absent": the profile may still be there.
    if (!probe.completed) return OpResult::failure(probe.err);
    return OpResult::success();
  }
  // The result is ignored because an inactive profile cannot be taken down but must still be
  // deleted.
  _nmcli({"connection", "down", name}, 15);
  const auto removed = _nmcli({"connection", "delete", name});
  if (removed.rc == 0) log.info("removed sub-vendo VLAN {} profile {}", vlan, name);
  return {removed.rc == 0, removed.err};
}

OpResult create_sub(const db::Value& vlan) {
  const int v = validate_vlan(vlan);
  // The row goes in before any nmcli call, so a VLAN already taken throws without touching its
  // profile. A failed activation leaves the row, and reconcile() tries it again.
  _insert_row(v);
  return apply_vlan(v);
}

OpResult delete_sub(const db::Value& vlan) {
  const int v = validate_vlan(vlan);
  const auto removed = remove_vlan_profile(v);
  // The row goes even when the profile removal returned a failure; the caller learns of that from
  // the result.
  _delete_row(v);
  return removed;
}

void reconcile() {
  for (const auto& record : list_all()) {
    auto it = record.find("vlan");
    if (it == record.end() || it->second.is_null()) continue;
    const std::string shown = it->second.as_text().value_or("None");
    try {
      const auto vlan = whole_number(it->second);
      // The range is checked before the cast, which could otherwise turn 4294967307 into VLAN 11.
      if (!vlan || *vlan < std::numeric_limits<int>::min() || *vlan > std::numeric_limits<int>::max())
        throw std::invalid_argument("invalid literal for a whole number: " + text::quote(shown));
      const auto applied = apply_vlan(static_cast<int>(*vlan));
      if (!applied.ok) log.warning("remote_units.reconcile: VLAN {} apply failed: {}", shown, applied.error);
    } catch (const std::exception& e) {
      log.warning("remote_units.reconcile: VLAN {} failed: {}", shown, e.what());
    }
  }
}

}  // namespace quillet::remote_units
