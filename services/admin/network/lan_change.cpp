// Moving the customer LAN to another subnet or port under a confirmation
// window, and ending a pending change by confirming or reverting it.
#include <algorithm>

#include "admin/audit.h"
#include "admin/network/forms.h"
#include "admin/pppoe_sales/pppoe.h"
#include "admin/system/system.h"
#include "admin/service.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fw_conf/fw_conf.h"
#include "ifmgr/ifmgr.h"
#include "lan_settings/lan_settings.h"
#include "lan_staging/lan_staging.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"
#include "settings_store/ipv4.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace ipv4 = settings_store::ipv4;
namespace {

std::string admin_url(const std::string& ip, int port) {
  return "http://" + ip + ":" + std::to_string(port) + "/network";
}

// Whole minutes for the page text: a window of 300 s gives 5. The lower bound of 1 keeps a window
// under a minute from showing as 0.
std::int64_t confirm_minutes() { return std::max<std::int64_t>(lan_staging::DEFAULT_CONFIRM_WINDOW_S / 60, 1); }

// A second change while one is pending would overwrite the value the revert
// goes back to, so only one runs at a time.
bool refuse_while_pending(web::Response& res) {
  // True tells the caller that res already holds the refusal, so it must return without changing
  // anything.
  if (!lan_staging::get_active()) return false;
  answer_error(res, NETWORK_PAGE, "lan_change_pending");
  return true;
}

}  // namespace

// The order matters: the pending change is recorded, the stored values move, both config files are
// written, and only then is the network command spawned. A failure in one of the first three steps
// answers with an error while the box still has its old address.
void system_lan_subnet(const Admin& admin, const web::Request& req, const Fields& fields, web::Response& res) {
  if (!require_login(req, res)) return;
  if (refuse_while_pending(res)) return;
  std::string new_subnet;
  try {
    new_subnet = settings_store::_validate_lan_subnet(text::strip(fields.text("lan_subnet")));
  } catch (const settings_store::ValueError& e) {
    logging::info("LAN subnet change rejected: {}", e.what());
    return answer_error(res, NETWORK_PAGE, "lan_subnet_invalid");
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("LAN subnet validate failed: {}", e.what()), e);
    return answer_error(res, NETWORK_PAGE, "lan_subnet_invalid");
  }
  const std::string old_subnet = lan_settings::subnet_str();
  if (new_subnet == old_subnet) return answer_error(res, NETWORK_PAGE, "lan_subnet_same");
  const auto net = ipv4::parse_network(new_subnet);
  if (!net) return answer_error(res, NETWORK_PAGE, "lan_subnet_invalid");
  const std::string new_sbc_ip = ipv4::format_address(net->address + 1);

  try {
    // Recorded before anything moves, so that the old subnet is on file for a revert once the
    // stored values change.
    lan_staging::create(old_subnet, new_subnet, lan_staging::DEFAULT_CONFIRM_WINDOW_S);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("lan-subnet: failed to record pending change: {}", e.what()), e);
    return answer_error(res, NETWORK_PAGE, "lan_subnet_apply_failed");
  }
  lan_settings::RetargetSummary summary;
  try {
    summary = lan_settings::retarget_db(new_subnet);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("lan-subnet: retarget_db failed: {}", e.what()), e);
    // A record left behind would make refuse_while_pending turn down further changes although none
    // is under way.
    lan_staging::clear();
    return answer_error(res, NETWORK_PAGE, "lan_subnet_apply_failed");
  }
  const OpResult dns = dnsmasq_writer::write_only();
  // The new address is passed in because the box still holds the old one at this point.
  const OpResult nft = fw_conf::write_only(new_sbc_ip);
  // Both writes run before either result is checked, so one failure can leave the other file
  // already rendered for the new subnet. The rollback therefore writes both again after moving the
  // stored values back.
  if (!dns.ok || !nft.ok) {
    logging::error("lan-subnet: config write failed dns={} nft={}", dns.error, nft.error);
    try {
      lan_settings::retarget_db(old_subnet);
      dnsmasq_writer::write_only();
      fw_conf::write_only();
    } catch (const std::exception& e) {
      logging::error_with_trace("lan-subnet: rollback after config-write failure also failed", e);
    }
    lan_staging::clear();
    return answer_error(res, NETWORK_PAGE, "lan_subnet_apply_failed");
  }
  audit_log(req, "system.lan-subnet.apply", "network", {},
            {{"old", old_subnet},
             {"new", new_subnet},
             {"new_sbc_ip", new_sbc_ip},
             {"reservations_moved", summary.reservations_moved},
             {"reservations_failed", summary.reservations_failed}});
  logging::warning("LAN subnet apply: {} -> {} (sbc {}); awaiting operator confirm", old_subnet, new_subnet,
                   new_sbc_ip);
  // The steps are joined by semicolons, so a failed one doesn't stop the rest. The address moves
  // before dnsmasq and the rules are reloaded, and the admin service, which runs this handler,
  // restarts last. The 2 s delay gives the page below time to reach the browser over the old
  // address.
  _spawn_delayed({"nmcli connection modify quillet-lan ipv4.addresses " + new_sbc_ip +
                  "/24; nmcli connection up quillet-lan; systemctl restart dnsmasq; nft -f " +
                  std::string(fw_conf::MANAGED_PATH) +
                  "; systemctl restart quillet-portal; systemctl restart quillet-admin"},
                 2);
  render_page(admin, res, "lan-applying.html",
              {{"title", page_title("Applying LAN change")},
               {"reverting", false},
               {"from_subnet", old_subnet},
               {"to_subnet", new_subnet},
               {"new_sbc_ip", new_sbc_ip},
               {"new_admin_url", admin_url(new_sbc_ip, admin.bind_port)},
               {"confirm_minutes", confirm_minutes()}});
}

void system_lan_subnet_confirm(const web::Request& req, const Fields&, web::Response& res) {
  if (!require_login(req, res)) return;
  // Read before the clear, because the audit row and the log line still need the subnet.
  // Confirming moves nothing: it drops the record, so no revert is due any more.
  const auto pending = lan_staging::get_active();
  if (!pending) return answer_flash(res, NETWORK_PAGE, "lan_subnet_no_pending");
  lan_staging::clear();
  audit_log(req, "system.lan-subnet.confirm", "network", {}, {{"subnet", pending->new_}});
  logging::info("LAN subnet change confirmed permanent: {}", pending->new_);
  answer_flash(res, NETWORK_PAGE, "lan_subnet_confirmed");
}

void network_lan_iface(const Admin& admin, const web::Request& req, const Fields& fields, web::Response& res) {
  if (!require_login(req, res)) return;
  if (refuse_while_pending(res)) return;
  std::string new_iface = text::strip(fields.text("iface"));
  const std::string old_iface = lan_settings::lan_iface();
  try {
    new_iface = settings_store::_validate_iface(new_iface);
  } catch (const settings_store::ValueError&) {
    return answer_error(res, NETWORK_PAGE, "lan_iface_invalid");
  }
  if (new_iface == old_iface) return answer_flash(res, NETWORK_PAGE, "lan_iface_unchanged");
  if (new_iface == lan_settings::TRUNK_IFACE) return answer_error(res, NETWORK_PAGE, "lan_iface_is_wan");
  // A dotted name must be a numeric VLAN on the trunk port. With eth0 as trunk, eth1.20 fails on
  // the base, eth0.abc on the digits and "eth0." on the empty tag, which all_of alone would
  // accept.
  if (const auto dot = new_iface.rfind('.'); dot != std::string::npos) {
    const std::string base = new_iface.substr(0, dot), tag = new_iface.substr(dot + 1);
    if (base != lan_settings::TRUNK_IFACE || tag.empty() ||
        !std::all_of(tag.begin(), tag.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return answer_error(res, NETWORK_PAGE, "lan_iface_invalid");
    const std::int64_t vid = std::stoll(tag);
    // The management VLAN skips the conflict lookup. For other tags a label means that the VLAN is
    // in use, for example by PPPoE or a remote unit.
    if (vid != lan_settings::MGMT_VLAN_ID) {
      const auto label = _vlan_conflict_label(vid);
      if (label && *label != "the management LAN") return answer_error(res, NETWORK_PAGE, "lan_iface_vlan_taken");
    }
  } else if (!lan_settings::iface_exists(new_iface)) {
    // Only undotted names must already exist as a port; a VLAN on the trunk is accepted without
    // that check.
    return answer_error(res, NETWORK_PAGE, "lan_iface_missing");
  }
  std::int64_t deadline = 0;
  try {
    // The revert is armed before the move, since a wrong port can cut the operator off from this
    // page. The returned deadline goes into the audit row and the log.
    deadline = lan_staging::create(old_iface, new_iface, lan_staging::DEFAULT_CONFIRM_WINDOW_S,
                                   lan_staging::KIND_IFACE);
  } catch (const std::exception& e) {
    logging::error("lan-iface: could not arm the revert watchdog ({}) — refusing to apply", e.what());
    return answer_error(res, NETWORK_PAGE, "lan_iface_apply_failed");
  }
  audit_log(req, "system.lan-iface", "network", new_iface, {{"previous", old_iface}, {"deadline", deadline}});
  // The name passed validation: no blank, quote or shell character in it.
  const std::string runner = (admin.dirs.service_dir / LAN_IFACE_STEP_PROGRAM).string();
  // Joined by &&, so the services restart only if the program succeeds. The sleep lets the page
  // below go out first.
  spawn_shell("sleep 2 && " + runner + " " + new_iface + " && systemctl restart quillet-portal quillet-admin");
  logging::warning("lan-iface: moving primary LAN {} -> {}; confirm by {} or it reverts + reboots", old_iface,
                   new_iface, deadline);
  render_page(admin, res, "lan-applying.html",
              {{"title", page_title("Applying LAN change")},
               {"new_admin_url", admin_url(lan_settings::sbc_ip(), admin.bind_port)},
               {"old_subnet", old_iface},
               {"new_subnet", new_iface},
               {"seconds", lan_staging::DEFAULT_CONFIRM_WINDOW_S}});
}

void network_lan_iface_confirm(const web::Request& req, const Fields&, web::Response& res) {
  if (!require_login(req, res)) return;
  const auto pending = lan_staging::get_active();
  // A pending subnet change is answered as nothing pending and stays in place.
  if (!pending || pending->kind != lan_staging::KIND_IFACE)
    return answer_flash(res, NETWORK_PAGE, "lan_iface_no_pending");
  lan_staging::clear();
  audit_log(req, "system.lan-iface.confirm", "network", pending->new_);
  logging::info("LAN interface change confirmed permanent: {}", pending->new_);
  answer_flash(res, NETWORK_PAGE, "lan_iface_confirmed");
}

void system_lan_subnet_revert(const Admin& admin, const web::Request& req, const Fields&, web::Response& res) {
  if (!require_login(req, res)) return;
  const auto pending = lan_staging::get_active();
  if (!pending) return answer_flash(res, NETWORK_PAGE, "lan_subnet_no_pending");
  const auto old_net = ipv4::parse_network(pending->old);
  // A port change has a name such as eth1 as its old value, which doesn't parse, so it is refused
  // here with the record kept. The all-ones address is refused because no address follows it for
  // the box.
  if (!old_net || old_net->address == 0xFFFFFFFFu) {
    logging::error("lan-subnet revert: bad old subnet {}", text::quote(pending->old));
    return answer_error(res, NETWORK_PAGE, "lan_subnet_apply_failed");
  }
  const std::string old_sbc_ip = ipv4::format_address(old_net->address + 1);
  try {
    // If this throws, the record stays, so the revert can be tried again or left to the deadline.
    lan_settings::retarget_db(pending->old);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("lan-subnet revert: retarget_db failed: {}", e.what()), e);
    return answer_error(res, NETWORK_PAGE, "lan_subnet_apply_failed");
  }
  dnsmasq_writer::write_only();
  fw_conf::write_only(old_sbc_ip);
  lan_staging::clear();
  audit_log(req, "system.lan-subnet.revert", "network", {},
            {{"back_to", pending->old}, {"from_attempted", pending->new_}});
  logging::warning("LAN subnet manually reverted to {}; rebooting", pending->old);
  // The address goes back first; the reboot then takes the place of the separate service restarts
  // used when applying.
  _spawn_delayed({"nmcli connection modify quillet-lan ipv4.addresses " + old_sbc_ip +
                  "/24; nmcli connection up quillet-lan; systemctl reboot"},
                 2);
  render_page(admin, res, "lan-applying.html",
              {{"title", page_title("Reverting LAN change")},
               {"reverting", true},
               {"from_subnet", pending->new_},
               {"to_subnet", pending->old},
               {"new_sbc_ip", old_sbc_ip},
               {"new_admin_url", admin_url(old_sbc_ip, admin.bind_port)},
               {"confirm_minutes", 0}});
}

// The new port is stored before the profile, the rules and the dnsmasq files are touched. An
// exception ends the run at that step, with the earlier steps done and no rollback here.
void run_lan_iface_steps(const std::string& new_iface) {
  settings_store::set_value("lan_iface", new_iface);
  ifmgr::apply_primary_lan_iface(new_iface);
  fw_conf::write_and_reload();
  dnsmasq_writer::write_and_reload();
}

}  // namespace quillet::quillet_admin
