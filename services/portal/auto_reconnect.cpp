/*
 * Turns a visit of the login page into one call of activate_code at most. The setting is read
 * first, the choice of the code is left to activate_code, and its outcome is folded into a
 * Reconnect and a log line. A firewall refusal and an exception both come back as an empty
 * Reconnect, so only the log tells them apart from having nothing to resume.
 */
#include "portal/auto_reconnect.h"

#include "client_shaping/client_shaping.h"
#include "fw_rules/fw_rules.h"
#include "platform/logging.h"
#include "portal/access_state.h"
#include "portal/activation.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_portal {
namespace {

bool auto_reconnect_on() {
  // An absent setting, or one that holds something other than a boolean, counts as off.
  const auto on = settings_store::get("portal_mac_auto_reconnect");
  return on && on->is_bool() && on->boolean();
}

}  // namespace

Reconnect _try_auto_reconnect_by_mac(const std::string& mac, const std::optional<std::string>& client_ip) {
  if (!auto_reconnect_on()) return {};
  try {
    // has_address also turns down placeholders such as "unknown"; the empty string then makes the
    // code keep its stored address.
    const Device device{mac, client_shaping::has_address(client_ip) ? *client_ip : ""};
    const Activation a = activate_code(device, PausedForAbsence{.central_pool = _can_use_central_pool(client_ip)});
    switch (a.outcome) {
      case Activation::Outcome::NOTHING_TO_START:
      case Activation::Outcome::REFUSED:
        return {.running = a.running};
      case Activation::Outcome::FIREWALL_REFUSED:
        // The code stays paused as it was.
        if (a.refused_mark_rule_of)
          logging::warning("{}auto-reconnect nft mark add for {} failed (mac={} code={}): {}", a.grant ? "grant " : "",
                           *a.refused_mark_rule_of, mac, a.code, a.error);
        else
          logging::warning("{}auto-reconnect nft add failed (mac={} code={}): {}", a.grant ? "grant " : "", mac,
                           a.code, a.error);
        return {};
      case Activation::Outcome::STARTED:
        break;
    }
    // A voucher used for 15 of its 60 minutes is logged with 45 remaining. Without voucher figures
    // the started code is a grant, whose record the other branch reads.
    if (a.voucher)
      logging::info("auto-reconnect: mac={} code={} remaining={}m (presence window {}s)", mac, a.code,
                    a.voucher->minutes_total - a.voucher->minutes_used, fw_rules::PRESENCE_WINDOW_SECS);
    else
      logging::info("grant auto-reconnect: mac={} code={} vlan={} (presence {}s)", mac, a.code, a.grant->vlan,
                    fw_rules::PRESENCE_WINDOW_SECS);
    return {.started = a.code};
  } catch (const std::exception& e) {
    logging::warning("auto-reconnect lookup failed (mac={}): {}", mac, e.what());
    return {};
  }
}

}  // namespace quillet::quillet_portal
