/*
 * Works out a client's mark, interface and caps from its address, then has the firewall and the
 * traffic shaper install or remove them. Connects and logouts first try one firewall transaction
 * through _admit and _dismiss, which answer false when it fails; _admit_step_by_step is the slower
 * path for a connect. In these paths firewall rules come first, then the caller's callback, then
 * the classes. A rebuild does the same for many devices at once and hands their classes back to
 * the caller. No state is kept here between calls.
 */
#include "client_shaping/client_shaping.h"

#include "fw_rules/fw_rules.h"
#include "lan_settings/lan_settings.h"
#include "platform/logging.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"
#include "shaper/shaper.h"

namespace quillet::client_shaping {

bool has_address(const std::optional<std::string>& client_ip) {
  return client_ip && !client_ip->empty() && *client_ip != "unknown";
}

std::string client_iface(const std::optional<int>& vlan) {
  return vlan ? remote_units::vlan_iface(*vlan) : lan_settings::effective_lan_iface();
}

namespace {

// What a client's shaping installs, worked out before any tool runs.
struct Shaping {
  std::string ip;
  std::string mac;
  std::optional<int> vlan;
  std::string iface;
  std::int64_t mark = 0;
  std::int64_t down_kbps = 0;
  std::int64_t up_kbps = 0;
};

// None when the client has no address or shaping is off.
std::optional<Shaping> shaping_of(const std::string& mac, const std::optional<std::string>& client_ip) {
  if (!has_address(client_ip)) return std::nullopt;
  const std::string& ip = *client_ip;
  const std::int64_t global_down = settings_store::int_setting("portal_bandwidth_per_client_down_kbps");
  const std::int64_t global_up = settings_store::int_setting("portal_bandwidth_per_client_up_kbps");
  // A zero in either global cap turns shaping off for every client. This is decided before the
  // segment is looked up, so a segment's own caps cannot turn it on again.
  if (global_down == 0 || global_up == 0) return std::nullopt;
  const auto vlan = remote_units::vlan_for_ip(ip);
  // The global caps are passed as the defaults: a segment with 3000 and 1000 of its own gets
  // those, one without gets the global values.
  const auto caps = remote_units::bandwidth_for_vlan(
      vlan, {{"per_client_down_kbps", global_down}, {"per_client_up_kbps", global_up}});
  return Shaping{ip,
                 mac,
                 vlan,
                 client_iface(vlan),
                 shaper::class_minor_for_ip(ip, vlan),
                 caps.at("per_client_down_kbps"),
                 caps.at("per_client_up_kbps")};
}

void add_classes(const Shaping& s) { shaper::add_client_class(s.ip, s.down_kbps, s.up_kbps, s.vlan); }

// The client's mark rule and counters, in one transaction when nft takes
// it, else one by one, so that the counters' failure never costs the mark.
// Throws FwRulesError when nft refuses the mark rule.
void add_rules(const Shaping& s) {
  try {
    fw_rules::set_client_rules(s.ip, s.mac, s.mark, s.iface);
    return;
  } catch (const fw_rules::FwRulesError&) {
    // One by one below.
  }
  // Holds the mark's refusal until the counters have been tried, so neither failure prevents the
  // other attempt.
  std::optional<fw_rules::FwRulesError> refused;
  try {
    fw_rules::add_client_mark(s.ip, s.mac, s.mark, s.iface);
  } catch (const fw_rules::FwRulesError& e) {
    refused = e;
  }
  // Counters only inform the operator: their failure never withholds access.
  try {
    fw_rules::add_client_tether_counters(s.ip, s.iface);
  } catch (const fw_rules::FwRulesError& e) {
    logging::debug("tether counters for {} failed: {}", s.ip, e.what());
  }
  if (refused) throw *refused;
}

}  // namespace

void _apply_shaping(const std::string& mac, const std::optional<std::string>& client_ip) {
  const auto shaping = shaping_of(mac, client_ip);
  if (!shaping) return;
  const Shaping& s = *shaping;
  // A refused mark is only logged, so the classes below are still installed. An error from
  // shaping_of above is not caught, and nothing has been installed by then.
  try {
    add_rules(s);
  } catch (const fw_rules::FwRulesError& e) {
    logging::warning("nft mark add for {} failed: {}", s.ip, e.what());
  }
  add_classes(s);
}

bool _admit(const std::string& mac, const std::optional<std::string>& client_ip,
            const std::function<void()>& once_admitted) {
  std::optional<Shaping> shaping;
  try {
    shaping = shaping_of(mac, client_ip);
    std::optional<fw_rules::ClientRules> rules;
    if (shaping) rules = fw_rules::ClientRules{shaping->ip, shaping->mark, shaping->iface};
    // The last step that can answer false. The authorization and the rules go in as one change,
    // with no rules when the client is not to be shaped.
    fw_rules::admit_client(mac, fw_rules::PRESENCE_WINDOW_SECS, rules);
  } catch (const std::exception&) {
    // The steps one by one meet the failure again and report it.
    return false;
  }
  // Outside the try on purpose of the contract: the client is already admitted, so an exception
  // from here on reaches the caller instead of becoming a false that would start the steps again.
  if (once_admitted) once_admitted();
  if (shaping) add_classes(*shaping);
  return true;
}

void _admit_step_by_step(const std::string& mac, const std::optional<std::string>& client_ip,
                         const std::function<void()>& once_admitted) {
  // Worked out before the first try, so an unusable address or unreadable setting is thrown as it
  // is, not as MarkRuleRefused.
  const auto shaping = shaping_of(mac, client_ip);
  try {
    // The mark rule goes in before the MAC is authorized, so a refusal here leaves a new device
    // without access.
    if (shaping) add_rules(*shaping);
  } catch (const fw_rules::FwRulesError& e) {
    throw MarkRuleRefused(e);
  }
  try {
    // If this is refused, the rules just added are removed only when the MAC is known to be
    // absent. When the set cannot be asked, value_or(true) counts the device as present and its
    // rules stay.
    fw_rules::add_authorized_mac(mac, fw_rules::PRESENCE_WINDOW_SECS);
  } catch (const fw_rules::FwRulesError&) {
    // A device let through already keeps the rule it needs.
    if (shaping && !fw_rules::authorized_mac_present(mac).value_or(true)) remove_client_rules(shaping->ip);
    throw;
  }
  if (once_admitted) once_admitted();
  if (shaping) add_classes(*shaping);
}

Reshaped _reshape_all(const std::vector<RebuiltDevice>& devices, const std::set<std::int64_t>& installed) {
  std::vector<Shaping> shapings;
  std::set<std::int64_t> minors;
  std::vector<std::string> admit;
  for (const auto& device : devices) {
    // Collected before the address is looked at, so a device without an address, or one that is
    // not shaped, is still admitted.
    if (device.admit) admit.push_back(device.mac);
    const auto shaping = shaping_of(device.mac, device.ip);
    if (!shaping) continue;
    // Marks are compared, not addresses, because the mark is what names the class. The first
    // device in the list keeps it.
    if (!minors.insert(shaping->mark).second) {
      logging::warning("{} not shaped at {}: another paying device's classes are there", device.mac, device.ip);
      continue;
    }
    shapings.push_back(*shaping);
  }
  std::vector<fw_rules::ClientOfRebuild> clients;
  for (const auto& s : shapings) clients.push_back({s.mac, {s.ip, s.mark, s.iface}});
  std::set<std::string> admitted;
  try {
    fw_rules::reset_clients(clients, admit, fw_rules::PRESENCE_WINDOW_SECS);
    // Reached only when the whole transaction was accepted; the fallback below adds each MAC as it
    // succeeds.
    admitted.insert(admit.begin(), admit.end());
  } catch (const fw_rules::FwRulesError& e) {
    logging::warning("rebuild of {} clients' rules in one transaction refused, step by step: {}", clients.size(),
                     e.what());
    try {
      // The chains are emptied before rules are added one by one, as old rules would otherwise
      // stay beside the new ones. A failed reset is logged and the devices are still tried.
      fw_rules::reset_client_mark_chain();
      fw_rules::reset_tether_chain();
    } catch (const fw_rules::FwRulesError& reset) {
      logging::warning("nft client_mark chain reset failed: {}", reset.what());
    }
    for (const auto& s : shapings) {
      try {
        add_rules(s);
      } catch (const fw_rules::FwRulesError& refused) {
        logging::warning("nft mark add for {} failed: {}", s.ip, refused.what());
      }
    }
    for (const auto& mac : admit) {
      try {
        fw_rules::add_authorized_mac(mac, fw_rules::PRESENCE_WINDOW_SECS);
        admitted.insert(mac);
      } catch (const fw_rules::FwRulesError& refused) {
        logging::warning("reconcile re-auth failed (mac={}): {}", mac, refused.what());
      }
    }
  }
  // Installed minors that no shaped device holds now: with 25 and 562 installed and only 25 still
  // in use, 562 is removed.
  std::set<std::int64_t> gone;
  for (const auto minor : installed)
    if (!minors.count(minor)) gone.insert(minor);
  // The empty first argument means no device's class is set here; those go back in
  // reshaped.classes.
  shaper::set_client_classes({}, gone);
  Reshaped reshaped{std::move(admitted), {}};
  for (const auto& s : shapings) reshaped.classes.push_back({s.ip, s.down_kbps, s.up_kbps, s.vlan});
  return reshaped;
}

bool _dismiss(const std::string& mac, const std::optional<std::string>& client_ip,
              const std::function<void()>& once_removed) {
  // Declared outside the try because the classes are removed after the callback, with the segment
  // found before it.
  std::optional<int> vlan;
  try {
    if (has_address(client_ip)) vlan = remote_units::vlan_for_ip(*client_ip);
    // An empty or "unknown" address is passed on as no address, so only the MAC is withdrawn.
    fw_rules::dismiss_client(mac, has_address(client_ip) ? client_ip : std::nullopt);
  } catch (const std::exception&) {
    return false;
  }
  if (once_removed) once_removed();
  if (has_address(client_ip)) shaper::remove_client_class(*client_ip, vlan);
  return true;
}

void remove_client_rules(const std::string& ip) {
  try {
    fw_rules::clear_client_rules(ip);
    return;
  } catch (const fw_rules::FwRulesError&) {
    // One by one: each rule that can go, goes.
  }
  // Mark and counters each have their own handler, so a failure to remove one does not keep the
  // other in place.
  try {
    fw_rules::remove_client_mark(ip);
  } catch (const std::exception& e) {
    logging::warning("shaping teardown: remove_client_mark({}) failed: {}", ip, e.what());
  }
  try {
    fw_rules::remove_client_tether_counters(ip);
  } catch (const std::exception& e) {
    logging::debug("shaping teardown: tether counters({}) failed: {}", ip, e.what());
  }
}

void _remove_shaping(const std::optional<std::string>& client_ip) {
  if (!has_address(client_ip)) return;
  const std::string& ip = *client_ip;
  // Mark and counters are found by the source address alone; the classes
  // need the segment the address belongs to.
  remove_client_rules(ip);
  shaper::remove_client_class(ip, remote_units::vlan_for_ip(ip));
}

}  // namespace quillet::client_shaping
