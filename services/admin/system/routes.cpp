// The System page's routes, in the route table's order.
#include <fstream>

#include "admin/audit.h"
#include "admin/service.h"
#include "admin/system/system.h"
#include "fw_conf/fw_conf.h"
#include "ifmgr/ifmgr.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// The form handlers here answer with a redirect to this page, carrying a flash or error key that
// system_page turns into text.
constexpr const char* PAGE = "/system";
constexpr int SUBSYSTEM = 24;
constexpr const char* OTA_FAILED_ONLINE =
    "Could not check for updates. The internet is reachable (WAN Status below), so the update server did not "
    "answer as expected: its reason is under Software update.";

// Fields are optional unless asked otherwise, because which ones a form needs can depend on
// another field, as in wan_mode. The handler then checks for the missing ones itself.
Field form(const char* name, bool required = false) { return {FieldSource::Form, name, FieldType::Text, required, ""}; }

// ---- update check and install ----

void check_updates(const web::Request& request, const Fields&, web::Response& response) {
  // A failed login check ends the handler at once, before anything is logged or started. The other
  // handlers here open the same way.
  if (!require_login(request, response)) return;
  // Written before the check runs, so the request is on record whatever comes of it.
  audit_log(request, "system.ota.check", "ota");
  logging::info("admin requested ota check from {}", client_host(request));
  // The check saves its own outcome, so only a message key travels in the redirect; the page reads
  // version and reason from the saved status.
  const auto status = _ota_check_updates();
  if (status.result == "error") return answer_error(response, PAGE, "ota_check_failed");
  answer_flash(response, PAGE, status.result == "update_available" ? "ota_update_available" : "ota_up_to_date");
}

// Works from the saved result of the last check and takes nothing from the request, so a browser
// cannot name the version. The steps are ordered: clear the old unit, start the new one, then mark
// the status as installing.
void install_update(const Admin& admin, const web::Request& request, web::Response& response) {
  if (!require_login(request, response)) return;
  const auto status = _ota_load_status();
  const std::string target = status.available_version;
  // The install line never carries a version a shell could read as syntax.
  if (status.result != "update_available" || target.empty() || !is_debian_version(target))
    return answer_error(response, PAGE, "ota_no_update");
  audit_log(request, "system.ota.install", "ota", target);
  logging::warning("admin installing quillet-sbc upgrade to {} from {}", target, client_host(request));
  // A failed earlier run can leave its unit loaded, and systemd-run refuses a name that is still
  // in use. The result is ignored, since usually there is nothing to reset.
  command::run({"systemctl", "reset-failed", "quillet-ota-install"}, std::chrono::hours(24 * 365));
  // The upgrade runs in a systemd unit of its own, outside the admin's, so a restart of the admin
  // does not end it. If the start fails, the exception leaves before the status changes, and the
  // update stays on offer.
  if (!command::spawn_detached({"systemd-run", "--unit=quillet-ota-install", "--collect", "--property=Type=oneshot",
                                "/bin/sh", "-c", ota_upgrade_line()}))
    throw std::runtime_error("could not start systemd-run");
  // From here the status is no longer "update_available", so a second click gets ota_no_update
  // instead of starting another upgrade.
  _ota_save_status({clock::now(), "installing", target, ""});
  render_page(admin, response, "updating.html", {{"title", page_title("Updating")}, {"target_version", target}});
}

// Loads the record afresh, adds the message for the flash or error key in the address, and renders
// both together.
void system_page(const Admin& admin, const web::Request& request, web::Response& response) {
  if (!require_login(request, response)) return;
  json context{{"title", page_title("System")},
               {"current_page", "system"},
               {"data", load_system_data(admin.bind_port)}};
  // Merged before the failed check's message is looked at below: the text set there has to replace
  // the one that comes in here.
  context.update(page_messages(request, system_messages()));
  const auto flash = web::query_field(request, "flash");
  const auto unit = web::query_field(request, "unit");
  // Only the restart message names a unit. In any other case the value is null, even if the
  // address carries a unit.
  context["flash_extra"] = flash == "service_restarted" && unit ? json(*unit) : json();
  // The failed check's message sends the operator to the internet; where
  // this very page finds the internet reachable, the fault is the update
  // server's, and its reason is shown once, in the update card.
  if (web::query_field(request, "error") == "ota_check_failed" && context["data"]["internet_ok"] == true)
    context["error_msg"] = OTA_FAILED_ONLINE;
  render_page(admin, response, "system.html", std::move(context));
}

// ---- restarts and reboot ----

void reboot(const Admin& admin, const web::Request& request, web::Response& response) {
  if (!require_login(request, response)) return;
  audit_log(request, "system.reboot", "system");
  logging::warning("admin requested reboot from {}", client_host(request));
  // Delayed, so that the page below can still reach the browser before the box goes down.
  _spawn_delayed({"systemctl", "reboot"}, 2);
  render_page(admin, response, "rebooting.html", {{"title", page_title("Rebooting")}});
}

// Restarts one of the product's own services and waits for the result. The admin itself is the
// exception, because it cannot wait for its own end.
void restart_service(const web::Request& request, const Fields& fields, web::Response& response) {
  if (!require_login(request, response)) return;
  const std::string& unit = fields.text("unit");
  // The name comes from the address, so it must match a listed service exactly before it reaches
  // systemctl. Anything else is answered with unknown_service and leaves no audit entry.
  if (std::find(QUILLET_SERVICES.begin(), QUILLET_SERVICES.end(), unit) == QUILLET_SERVICES.end())
    return answer_error(response, PAGE, "unknown_service");
  audit_log(request, "system.service-restart", "service", unit);
  // Restarting the admin from within this request would end the process before it could answer.
  // The restart is put off and the operator is told that it is coming.
  if (unit == "quillet-admin") {
    logging::warning("admin self-restart requested from {}", client_host(request));
    _spawn_delayed({"systemctl", "restart", "quillet-admin"}, 2);
    return answer_flash(response, PAGE, "admin_restarting");
  }
  const auto r = command::run({"systemctl", "restart", unit}, 15s);
  // Two failures are kept apart: systemctl did not run to an exit of its own, or it ran and
  // reported that the restart failed.
  if (r.outcome != command::Outcome::Exited) {
    logging::error("restart {} failed: {}", unit, r.error);
    return answer_error(response, PAGE, "server");
  }
  if (r.exit_code != 0) {
    logging::warning("systemctl restart {} rc={} stderr={}", unit, r.exit_code, text::strip(r.err));
    return answer_error(response, PAGE, "restart_failed");
  }
  logging::info("service {} restarted by admin", unit);
  // The unit travels in the redirect, where system_page picks it up as flash_extra for the
  // message.
  answer_flash(response, PAGE, "service_restarted", {{"unit", unit}});
}

// ---- WAN mode ----

std::vector<std::string> dns_list(const std::string& raw) {
  std::vector<std::string> list;
  std::size_t start = 0;
  // The last part ends at the text's size, which moves start one past it and ends the loop. After
  // a trailing comma start equals the size; substr allows that and returns an empty part, which is
  // dropped. An empty text therefore gives an empty list.
  while (start <= raw.size()) {
    const std::size_t end = std::min(raw.find(',', start), raw.size());
    const std::string item = text::strip(raw.substr(start, end - start));
    if (!item.empty()) list.push_back(item);
    start = end + 1;
  }
  return list;
}

// Each mode checks its own fields before it touches the uplink, so a refused form leaves the
// connection as it was. An audit entry is written only once the mode has been applied.
void wan_mode(const web::Request& request, const Fields& fields, web::Response& response) {
  if (!require_login(request, response)) return;
  const std::string mode = text::to_lower(text::strip(fields.text("mode")));
  OpResult applied;
  // Stays null for DHCP, which has no particulars to record.
  json details = nullptr;
  if (mode == "dhcp") {
    applied = ifmgr::apply_dhcp();
  } else if (mode == "static") {
    const std::string address = text::strip(fields.text("address"));
    const std::string gateway = text::strip(fields.text("gateway"));
    if (address.empty() || gateway.empty()) return answer_error(response, PAGE, "static_missing");
    if (!_is_valid_ipv4_cidr(address)) return answer_error(response, PAGE, "invalid_address");
    if (!_is_valid_ipv4(gateway)) return answer_error(response, PAGE, "invalid_gateway");
    // The DNS field may be empty, and then an empty list is passed on. One malformed entry refuses
    // the whole form.
    const auto dns = dns_list(fields.text("dns"));
    for (const auto& entry : dns)
      if (!_is_valid_ipv4(entry)) return answer_error(response, PAGE, "invalid_dns");
    applied = ifmgr::apply_static(address, gateway, dns);
    details = {{"address", address}, {"gateway", gateway}, {"dns", dns}};
  } else if (mode == "pppoe") {
    const std::string username = text::strip(fields.text("username"));
    // Taken as typed, unlike the other fields, because blanks may belong to a password. It is also
    // left out of the audit details below, which name only the user.
    const std::string& password = fields.text("password");
    if (username.empty() || password.empty()) return answer_error(response, PAGE, "pppoe_missing");
    applied = ifmgr::apply_pppoe(username, password);
    details = {{"username", username}};
  } else {
    return answer_error(response, PAGE, "invalid_mode");
  }
  if (!applied.ok) {
    logging::warning("apply_{} failed: {}", mode, applied.error);
    return answer_error(response, PAGE, "wan_apply_failed");
  }
  audit_log(request, "system.wan-mode", "wan", mode, details);
  answer_flash(response, PAGE, "wan_applied");
}

// ---- time zone ----

void set_timezone(const web::Request& request, const Fields& fields, web::Response& response) {
  // The system's zone is the step that counts: if timedatectl fails, nothing else is changed. What
  // follows it is best effort, and a failure there is only logged.
  if (!require_login(request, response)) return;
  std::string tz;
  try {
    // The validator's return value is what is used from here on, not the raw text. Only its
    // ValueError is turned into an answer.
    tz = settings_store::_validate_timezone(settings_store::RawValue(text::strip(fields.text("timezone"))));
  } catch (const settings_store::ValueError&) {
    return answer_error(response, PAGE, "timezone_invalid");
  }
  // Read before the change, because the audit entry also names the zone that was left.
  const std::string current = _current_timezone();
  if (tz == current) return answer_flash(response, PAGE, "timezone_unchanged");
  const auto r = command::run({"timedatectl", "set-timezone", tz}, 10s);
  if (r.outcome != command::Outcome::Exited) {
    logging::warning("timedatectl invocation failed: {}", r.error);
    return answer_error(response, PAGE, "timezone_apply_failed");
  }
  if (r.exit_code != 0) {
    logging::warning("timedatectl set-timezone {} failed rc={}: {}", tz, r.exit_code, text::strip(r.err));
    return answer_error(response, PAGE, "timezone_apply_failed");
  }
  // The flush belongs to the condition: without it a full disk might show only when the file
  // closes, and no one would look.
  if (std::ofstream file{"/etc/timezone", std::ios::trunc}; !(file << tz << '\n' << std::flush))
    logging::warning("write /etc/timezone failed (non-fatal): {}", std::strerror(errno));
  try {
    settings_store::set_value("system_timezone", settings_store::RawValue(tz));
  } catch (const std::exception& e) {
    logging::warning("persist system_timezone failed (non-fatal): {}", e.what());
  }
  audit_log(request, "system.timezone", "timezone", tz, {{"previous", current}});
  // A running process can keep the time zone it loaded at its start, hence the restarts. The pause
  // lets the answer go out first, and the admin comes last, only if the other two were restarted.
  spawn_shell("sleep 1 && systemctl restart quillet-session quillet-portal && systemctl restart quillet-admin");
  answer_flash(response, PAGE, "timezone_applied");
}

// ---- admin access ----

// One access switch: its setting, audit words, log prefix and restart line.
struct AccessSwitch {
  // The settings_store key, which holds a boolean.
  const char* key;
  const char* action;
  // What the audit entry names as its target, depending on the new value: "on" and "off" for one
  // switch, "allow" and "block" for the other.
  const char* on_id;
  const char* off_id;
  const char* log_prefix;
  // A shell line. Its leading sleep gives the answer time to leave before services go down.
  const char* restart_line;
  const char* prefix;  // message keys: <prefix>_unchanged, _save_failed, _on, _off
};

// Stores, audits and reloads; answers itself and returns nothing when the
// switch is unchanged, could not be stored, or the firewall kept its old
// rules. Otherwise returns the wanted value for the caller's answer.
std::optional<bool> toggle(const AccessSwitch& sw, const web::Request& request, const Fields& fields,
                           web::Response& response) {
  const bool want = settings_store::_validate_bool(settings_store::RawValue(fields.text("enabled")));
  // A setting that is absent or not a boolean counts as off, so switching it off then is answered
  // as unchanged.
  bool current = false;
  if (const auto value = settings_store::get(sw.key); value && value->is_bool()) current = value->boolean();
  if (want == current) {
    answer_flash(response, PAGE, std::string(sw.prefix) + "_unchanged");
    return std::nullopt;
  }
  // Storing comes first. If it fails, nothing has been audited, reloaded or restarted yet, and the
  // handler can simply report it.
  try {
    settings_store::set_value(sw.key, settings_store::RawValue(want));
  } catch (const std::exception& e) {
    logging::warning("{}: persist failed: {}", sw.log_prefix, e.what());
    answer_error(response, PAGE, std::string(sw.prefix) + "_save_failed");
    return std::nullopt;
  }
  audit_log(request, sw.action, "security", want ? sw.on_id : sw.off_id);
  OpResult reloaded;
  // An exception is turned into a failed result, so both kinds of failure take the same way: a log
  // line, the restart, then the error answer.
  try {
    reloaded = fw_conf::write_and_reload();
  } catch (const std::exception& e) {
    reloaded = OpResult::failure(e.what());
  }
  if (!reloaded.ok) logging::warning("{}: nft regen failed: {}", sw.log_prefix, reloaded.error);
  // Started whether or not the firewall took the new rules, because the new setting is already
  // stored by now.
  spawn_shell(sw.restart_line);
  if (!reloaded.ok) {
    answer_error(response, PAGE, "admin_access_fw_failed");
    return std::nullopt;
  }
  return want;
}

// This switch restarts the portal and then the admin, while the one for sub-vendos restarts the
// portal alone.
const AccessSwitch WAN_ADMIN{"wan_admin_enabled", "system.wan-admin", "on", "off", "wan-admin",
                             "sleep 1 && systemctl restart quillet-portal && systemctl restart quillet-admin",
                             "wan_admin"};
const AccessSwitch SUB_VENDO_ADMIN{"sub_vendo_admin_access", "system.sub-vendo-admin", "allow", "block",
                                   "sub-vendo-admin", "sleep 1 && systemctl restart quillet-portal", "sv_admin"};

void wan_admin(const web::Request& request, const Fields& fields, web::Response& response) {
  if (!require_login(request, response)) return;
  const auto want = toggle(WAN_ADMIN, request, fields, response);
  if (!want) return;
  if (!*want) return answer_flash(response, PAGE, "wan_admin_off");
  // A stored "on" does not mean that the admin can be reached from the WAN. The state is asked for
  // again after the reload, and a page that is still closed gets a message of its own.
  answer_flash(response, PAGE, ifmgr::wan_admin_open().active ? "wan_admin_on" : "wan_admin_on_blocked");
}

void sub_vendo_admin(const web::Request& request, const Fields& fields, web::Response& response) {
  if (!require_login(request, response)) return;
  const auto want = toggle(SUB_VENDO_ADMIN, request, fields, response);
  // When toggle returned nothing it has already answered, and a second answer here would replace
  // it.
  if (want) answer_flash(response, PAGE, *want ? "sv_admin_on" : "sv_admin_off");
}

}  // namespace

// Handlers that need the Admin object get it through a lambda that holds a reference; the others
// are registered directly. The references stay valid as long as the routes, since the table is
// itself a member of admin.
void register_system_update_routes(Admin& admin) {
  admin.routes.add({"POST", "/system/check-updates", "system_check_updates", {}, SUBSYSTEM}, check_updates);
  admin.routes.add({"POST", "/system/install-update", "system_install_update", {}, SUBSYSTEM},
                   [&admin](const web::Request& req, const Fields&, web::Response& res) { install_update(admin, req, res); });
  // The page only reads, and its readings wait on nmcli, systemctl and
  // ping: it stays off the handler lock, so a view never stalls the others.
  admin.routes.add({"GET", "/system", "system_page", {}, SUBSYSTEM},
                   [&admin](const web::Request& req, const Fields&, web::Response& res) { system_page(admin, req, res); },
                   web::Locking::Unlocked);
}

void register_system_routes(Admin& admin) {
  admin.routes.add({"POST", "/system/reboot", "system_reboot", {}, SUBSYSTEM},
                   [&admin](const web::Request& req, const Fields&, web::Response& res) { reboot(admin, req, res); });
  // The {unit} part of the path and the Path field share one name, which is how restart_service
  // finds it with fields.text("unit").
  admin.routes.add({"POST", "/system/restart-service/{unit}", "system_restart_service",
                    {{FieldSource::Path, "unit"}}, SUBSYSTEM},
                   restart_service);
  // Only the mode is required of every form. Requiring the rest would refuse a DHCP form, which
  // has no address or user name; wan_mode asks for what each mode needs.
  admin.routes.add({"POST", "/system/wan", "system_wan",
                    {form("mode", true), form("address"), form("gateway"), form("dns"), form("username"),
                     form("password")},
                    SUBSYSTEM},
                   wan_mode);
  admin.routes.add({"POST", "/system/timezone", "system_timezone", {form("timezone", true)}, SUBSYSTEM}, set_timezone);
  // The value is not required, so a form without it still reaches toggle, where _validate_bool
  // judges the text.
  admin.routes.add({"POST", "/system/wan-admin", "system_wan_admin", {form("enabled")}, SUBSYSTEM}, wan_admin);
  admin.routes.add({"POST", "/system/sub-vendo-admin", "system_sub_vendo_admin", {form("enabled")}, SUBSYSTEM},
                   sub_vendo_admin);
}

}  // namespace quillet::quillet_admin
