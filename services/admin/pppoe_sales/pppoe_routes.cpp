// GET /pppoe and its forms: the server settings and the subscriber
// accounts. Every form answers with a redirect carrying a message key.

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "admin/audit.h"
#include "admin/pages.h"
#include "admin/pppoe_sales/pppoe.h"
#include "admin/pppoe_sales/routes.h"
#include "admin/route_table.h"
#include "admin/service.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "pppoe_server_conf/pppoe_server_conf.h"
#include "pppoe_users/pppoe_users.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using json = nlohmann::ordered_json;

// The first table answers flash keys and the second error keys. The account forms pass an
// AccountError's reason straight through as the error key, so a new reason raised by the form
// values or the account store needs its text added here.
const MessageTables PPPOE_MESSAGES{
    {
        {"config_saved", "PPPoE settings saved."},
        {"enabled", "PPPoE subscriber server enabled."},
        {"disabled", "PPPoE subscriber server disabled."},
        {"account_added", "PPPoE account created."},
        {"account_updated", "PPPoE account updated."},
        {"account_suspended", "PPPoE account suspended — its sessions are dropped."},
        {"account_activated", "PPPoE account re-activated."},
        {"account_deleted", "PPPoE account deleted."},
    },
    {
        {"username_invalid", "Username must be 1–64 chars: letters, digits, . _ @ - (no spaces)."},
        {"username_taken", "That username is already in use."},
        {"password_invalid", "Password must be 1–64 chars, no spaces, quotes, or backslashes."},
        {"rate_invalid", "Bandwidth caps must be 0 (unlimited) or at least 0.064 Mbps."},
        {"expiry_invalid", "Expiry date is invalid."},
        {"vlan_taken", "That VLAN id is already in use on the trunk (the management LAN or a sub-vendo) — pick another."},
        {"config_invalid", "One or more PPPoE settings are invalid."},
        {"not_found", "PPPoE account not found."},
        {"apply_failed", "Settings saved, but applying them failed — check the system logs."},
        {"server", "Server error. Try again."},
    },
};

const std::string PAGE = "/pppoe";
// Extra query field for a refused add: the redirect becomes /pppoe?error=username_taken&src=add,
// which lets the page tell the add form's errors from those of the other forms.
const std::vector<std::pair<std::string, std::string>> FROM_ADD{{"src", "add"}};

// The settings form's keys in the order they are written.
const char* const CONFIG_KEYS[] = {"pppoe_vlan_id", "pppoe_subnet", "pppoe_max_sessions", "pppoe_dns",
                                   "pppoe_enabled"};

// A setting that is absent or not a boolean counts as off.
bool setting_true(const char* key) {
  const auto v = settings_store::get(key);
  return v && v->is_bool() && v->boolean();
}

// Keeps the stored type, so numbers reach the template as numbers; a setting without a value
// becomes null.
json setting_json(const char* key) {
  const auto v = settings_store::get(key);
  if (!v) return nullptr;
  if (v->is_int()) return v->integer();
  if (v->is_bool()) return v->boolean();
  return v->text();
}

// The account as the page shows it; the password never reaches a page.
json account_json(const pppoe_users::Account& a, std::int64_t now) {
  // Each cap goes out twice. The _mbps form is clamped at 0 so that it can be posted back as a
  // number, while the _disp form is for reading: a stored -5 gives "0" and "Unlimited".
  return {{"id", a.id},
          {"username", a.username},
          {"down_kbps", a.down_kbps},
          {"up_kbps", a.up_kbps},
          {"expires_at", a.expires_at ? json(*a.expires_at) : json(nullptr)},
          {"status", a.status},
          {"created_at", a.created_at},
          {"updated_at", a.updated_at},
          {"down_mbps", kbps_as_mbps(std::max<std::int64_t>(a.down_kbps, 0))},
          {"up_mbps", kbps_as_mbps(std::max<std::int64_t>(a.up_kbps, 0))},
          {"down_disp", kbps_display(a.down_kbps)},
          {"up_disp", kbps_display(a.up_kbps)},
          {"expiry_date", _pppoe_date_str(a.expires_at)},
          {"expired", pppoe_users::is_expired(a, now)},
          {"active", a.status == "active"}};
}

void pppoe_page(const Admin& admin, const web::Request& request, web::Response& response) {
  if (!require_login(request, response)) return;
  // One clock reading serves the whole list, so two accounts with the same expiry cannot show
  // different expired flags.
  const std::int64_t now = clock::now();
  json accounts = json::array();
  for (const auto& a : pppoe_users::list_accounts()) accounts.push_back(account_json(a, now));
  // The enabled flag is the stored wish and service_active is what systemctl reports at this
  // moment; the two can differ, for example after a start that failed.
  json cfg = {{"enabled", setting_true("pppoe_enabled")},
              {"vlan_id", setting_json("pppoe_vlan_id")},
              {"subnet", setting_json("pppoe_subnet")},
              {"max_sessions", setting_json("pppoe_max_sessions")},
              {"dns", setting_json("pppoe_dns")},
              {"server_ip", pppoe_server_conf::server_ip()},
              {"vlan_iface", pppoe_server_conf::vlan_iface()},
              {"pool_start", pppoe_server_conf::pool_start()},
              {"service_active", _pppoe_service_active()}};
  json context = {{"title", page_title("PPPoE")}, {"current_page", "pppoe"}, {"cfg", std::move(cfg)},
                  {"accounts", std::move(accounts)}};
  context.update(page_messages(request, PPPOE_MESSAGES));
  // Both query fields are needed: an error without src=add belongs to another form, and src=add
  // without an error has nothing to show.
  context["add_form_error"] =
      web::query_field(request, "error").has_value() && web::query_field(request, "src") == "add";
  render_page(admin, response, "pppoe.html", std::move(context));
}

// Checks the form, stores it, then applies it to the system, in that order. A failure while
// applying does not roll the stored settings back; it gets its own message, which tells the
// operator that the values were saved.
void pppoe_server_conf_save(const web::Request& request, const Fields& f, web::Response& response) {
  if (!require_login(request, response)) return;
  // The id is parsed ahead of the validators because the conflict check needs a number; text such
  // as "abc" is refused here already.
  const auto vid = text::read_int(f.text("pppoe_vlan_id"));
  if (!vid || !vid->fits) return answer_error(response, PAGE, "config_invalid");
  // The PPPoE segment is left out of the check because its own current VLAN is the one being
  // replaced. Otherwise saving the form with an unchanged id of 100 would collide with itself.
  if (_vlan_conflict_label(vid->value, /*ignore_pppoe=*/true)) return answer_error(response, PAGE, "vlan_taken");
  // Must be read before the writes below, since it is compared with the new state to choose the
  // final message.
  const bool was_enabled = setting_true("pppoe_enabled");
  try {
    // Every value is checked before the first is written, so a refusal
    // never leaves a half-changed server configuration.
    for (const char* key : CONFIG_KEYS) settings_store::SETTINGS_BY_KEY().at(key)->validator(f.text(key));
    // The switch pppoe_enabled is last in the key list, so a write that throws on an earlier key
    // leaves the switch as it was.
    for (const char* key : CONFIG_KEYS) settings_store::set_value(key, f.text(key));
  } catch (const settings_store::ValueError&) {
    return answer_error(response, PAGE, "config_invalid");
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("pppoe config save failed: {}", e.what()), e);
    return answer_error(response, PAGE, "server");
  }
  // Read back from the store instead of from the form, so the store's own reading of texts such as
  // "on" or "yes" decides.
  const bool enabled = setting_true("pppoe_enabled");
  const OpResult applied = _apply_pppoe_state(enabled);
  // Logged before the outcome is looked at, because the settings have changed even when applying
  // them failed. The details carry the text as typed, so a VLAN entered as 0120 appears that way.
  audit_log(request, "pppoe.config", "pppoe", {},
            {{"enabled", enabled},
             {"vlan", f.text("pppoe_vlan_id")},
             {"subnet", f.text("pppoe_subnet")},
             {"max_sessions", f.text("pppoe_max_sessions")}});
  if (!applied.ok) {
    logging::error("pppoe apply failed: {}", applied.error);
    return answer_error(response, PAGE, "apply_failed");
  }
  // The message names the switch only when it moved: off to on gives "enabled", on to off gives
  // "disabled", and a save that keeps it gives "config_saved".
  answer_flash(response, PAGE, enabled == was_enabled ? "config_saved" : enabled ? "enabled" : "disabled");
}

// The form values are converted before the account store sees the name or password, so a form with
// both a bad name and a bad cap reports the cap.
void pppoe_account_add(const web::Request& request, const Fields& f, web::Response& response) {
  if (!require_login(request, response)) return;
  pppoe_users::Account account;
  try {
    // Conversion stands inside the try because it throws: "abc" ends as rate_invalid, while "inf"
    // raises a domain_error and ends in the general handler as "server".
    const auto down = _pppoe_mbps_to_kbps(f.text("down_mbps"));
    const auto up = _pppoe_mbps_to_kbps(f.text("up_mbps"));
    const auto expiry = _pppoe_expiry_from_date(f.text("expires_date"));
    account = pppoe_users::create_account(f.text("username"), f.text("password"), down, up, expiry);
  } catch (const pppoe_users::AccountExists&) {
    return answer_error(response, PAGE, "username_taken", FROM_ADD);
  } catch (const pppoe_users::AccountError& e) {
    return answer_error(response, PAGE, e.reason(), FROM_ADD);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("pppoe account add failed: {}", e.what()), e);
    return answer_error(response, PAGE, "server", FROM_ADD);
  }
  // Signalled after the account is stored; a refused form has returned before this point, so it
  // never disturbs the daemon.
  _pppoe_signal_reload();
  logging::info("pppoe account added: {}", account.username);
  audit_log(request, "pppoe.account.add", "pppoe_account", account.id, {{"username", account.username}});
  answer_flash(response, PAGE, "account_added");
}

// Replaces both caps and the expiry on every save. A form that omits a cap posts the route's
// fallback of 0 and so makes it unlimited, and a blank date clears the expiry.
void pppoe_account_edit(const web::Request& request, const Fields& f, web::Response& response) {
  if (!require_login(request, response)) return;
  const std::int64_t id = f.integer("account_id");
  bool found = false;
  try {
    pppoe_users::Changes changes{{"down_kbps", _pppoe_mbps_to_kbps(f.text("down_mbps"))},
                                 {"up_kbps", _pppoe_mbps_to_kbps(f.text("up_mbps"))},
                                 {"expires_at", _pppoe_expiry_from_date(f.text("expires_date"))}};
    // A blank field keeps the stored password.
    if (!text::strip(f.text("password")).empty()) changes.emplace_back("password", f.text("password"));
    found = pppoe_users::update_account(id, changes);
  } catch (const pppoe_users::AccountError& e) {
    return answer_error(response, PAGE, e.reason());
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("pppoe account edit failed: {}", e.what()), e);
    return answer_error(response, PAGE, "server");
  }
  // Comes after the conversions, so an unknown id posted with a bad date reports the date first.
  if (!found) return answer_error(response, PAGE, "not_found");
  _pppoe_signal_reload();
  // No details are recorded, so the log shows that an account was edited but not which fields, nor
  // that a password was among them.
  audit_log(request, "pppoe.account.edit", "pppoe_account", id);
  answer_flash(response, PAGE, "account_updated");
}

void pppoe_account_toggle(const web::Request& request, const Fields& f, web::Response& response) {
  if (!require_login(request, response)) return;
  const std::int64_t id = f.integer("account_id");
  const auto account = pppoe_users::get_by_id(id);
  if (!account) return answer_error(response, PAGE, "not_found");
  // Any status other than "suspended" becomes "suspended", so the first toggle of an account in
  // some other state suspends it.
  const std::string status = account->status == "suspended" ? "active" : "suspended";
  try {
    pppoe_users::set_status(id, status);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("pppoe account toggle failed: {}", e.what()), e);
    return answer_error(response, PAGE, "server");
  }
  _pppoe_signal_reload();
  // Records the status reached, since the word toggle alone would not tell the direction.
  audit_log(request, "pppoe.account.toggle", "pppoe_account", id, {{"status", status}});
  answer_flash(response, PAGE, status == "suspended" ? "account_suspended" : "account_activated");
}

void pppoe_account_delete(const web::Request& request, const Fields& f, web::Response& response) {
  if (!require_login(request, response)) return;
  const std::int64_t id = f.integer("account_id");
  // Loaded before the delete because the audit entry below needs the username, which cannot be
  // looked up once the row is gone.
  const auto account = pppoe_users::get_by_id(id);
  if (!account) return answer_error(response, PAGE, "not_found");
  pppoe_users::delete_account(id);
  _pppoe_signal_reload();
  audit_log(request, "pppoe.account.delete", "pppoe_account", id, {{"username", account->username}});
  answer_flash(response, PAGE, "account_deleted");
}

// A field without a fallback is required. An empty fallback is not the same as none: it makes the
// field optional, and the handler then sees empty text.
Field form(const std::string& name, std::optional<std::string> fallback = std::nullopt) {
  return {FieldSource::Form, name, FieldType::Text, !fallback.has_value(), fallback.value_or("")};
}
// Shared by the three routes whose path names an account; the handlers read it as an integer.
const Field ACCOUNT_ID{FieldSource::Path, "account_id", FieldType::Integer};

}  // namespace

void register_pppoe_routes(Admin& admin) {
  auto& routes = admin.routes;
  routes.add({"GET", "/pppoe", "pppoe_page", {}, 22},
             [&admin](const web::Request& request, const Fields&, web::Response& response) {
               pppoe_page(admin, request, response);
             });
  // With its empty fallback, a post that leaves out pppoe_enabled switches the server off, while a
  // post without the VLAN, subnet or session limit is refused before the handler runs.
  routes.add({"POST", "/pppoe/config", "pppoe_server_conf_save",
              {form("pppoe_enabled", ""), form("pppoe_vlan_id"), form("pppoe_subnet"), form("pppoe_max_sessions"),
               form("pppoe_dns", "")},
              22},
             pppoe_server_conf_save);
  // Username and password are required here; on the edit route below the password is optional,
  // because leaving it out there means keeping the stored one.
  routes.add({"POST", "/pppoe/account/add", "pppoe_account_add",
              {form("username"), form("password"), form("down_mbps", "0"), form("up_mbps", "0"),
               form("expires_date", "")},
              22},
             pppoe_account_add);
  routes.add({"POST", "/pppoe/account/{account_id}/edit", "pppoe_account_edit",
              {ACCOUNT_ID, form("password", ""), form("down_mbps", "0"), form("up_mbps", "0"),
               form("expires_date", "")},
              22},
             pppoe_account_edit);
  routes.add({"POST", "/pppoe/account/{account_id}/toggle", "pppoe_account_toggle", {ACCOUNT_ID}, 22},
             pppoe_account_toggle);
  routes.add({"POST", "/pppoe/account/{account_id}/delete", "pppoe_account_delete", {ACCOUNT_ID}, 22},
             pppoe_account_delete);
}

// Single entry point for this group of pages: the PPPoE routes are added first, then the business
// ones.
void register_pppoe_sales_routes(Admin& admin) {
  register_pppoe_routes(admin);
  register_business_routes(admin);
}

}  // namespace quillet::quillet_admin
