#include "admin/startup_log.h"

#include "admin/box_state.h"
#include "fw_rules/fw_rules.h"
#include "ifmgr/ifmgr.h"
#include "platform/logging.h"

namespace quillet::quillet_admin {

void setup_logging(std::ostream* out) {
  logging::configure(logging::level_from_env(), out, {}, logging::LibraryLines::WarningsOnly);
}

void _ensure_device_code(const qlt_id::Probe& probe) {
  try {
    // The returned code is not needed here; the call is made for the file it leaves behind.
    qlt_id::read_or_generate(probe);
  } catch (const std::exception& e) {
    logging::error("device code could not be generated: {}", e.what());
  }
}

void _log_wan_admin_consistency(const std::string& bind_host) {
  try {
    const auto rule = fw_rules::wan_admin_rule_present();
    // When the rule set could not be read, neither a match nor a mismatch can be claimed.
    if (!rule.known) return;
    const bool bound_wide = bind_host == "0.0.0.0";
    const bool want_open = ifmgr::wan_admin_open().active;
    const std::string subnet = rule.subnet.empty() ? "the WAN subnet" : rule.subnet;
    // Tested first, so a rule with a narrow bind is reported even when WAN admin is meant to be
    // open. With no rule and none wanted, no branch logs.
    if (rule.present && !bound_wide) {
      logging::warning(
          "quillet-admin: WAN-ADMIN MISMATCH — nftables accepts 8080 from {}, but this process is bound to {} only, "
          "so nothing is listening on the WAN address (connections will hang or refuse). Cause: the rule was written "
          "while WAN admin was warranted, but it isn't now. Fix: enable it (admin System page, or set "
          "wan_admin_enabled=1) and restart quillet-admin — or regenerate nftables to drop the stale rule.",
          subnet, bind_host);
    } else if (want_open && !rule.present) {
      const std::string reason = ifmgr::wan_admin_open().reason;
      logging::warning(
          "quillet-admin: WAN-ADMIN MISMATCH — WAN admin is meant to be open ({}) and this process is bound {}, but "
          "nftables has no accept rule for 8080, so the firewall will drop those connections. The ruleset is stale. "
          "Fix: regenerate it — sudo {}/services/common/lan_apply/quillet_lan_reconcile --force",
          reason.empty() ? "enabled" : reason, bind_host, CODE_ROOT);
    } else if (rule.present && bound_wide) {
      logging::info("quillet-admin: WAN admin reachable — nft accepts 8080 from {} and we are bound {}.", subnet,
                    bind_host);
    }
  } catch (const std::exception& e) {
    logging::debug("quillet-admin: WAN-admin consistency check skipped ({})", e.what());
  }
}

}  // namespace quillet::quillet_admin
