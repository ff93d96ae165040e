// The wizard's pages and actions. Step pages send a finished box to the
// dashboard and a visitor without a session to the first step; actions
// need a session (except the two that open one) and never look at the
// completion flag.

#include "admin/audit.h"
#include "admin/box_state.h"
#include "admin/owner_devices.h"
#include "admin/login_guard.h"
#include "admin/pages.h"
#include "admin/passwords.h"
#include "admin/service.h"
#include "admin/sessions.h"
#include "admin/system/system.h"
#include "admin/wizard/wizard.h"
#include "hardware/hardware.h"
#include "ifmgr/ifmgr.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "qlt_id/qlt_id.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using json = nlohmann::ordered_json;

// Compared with text::char_count, not with the byte length, when a password is set or changed: 7
// is refused, 8 passes. Login does not apply it.
constexpr std::size_t MIN_PASSWORD_CHARS = 8;

// An absent value becomes JSON null, which keeps "no error given" apart from an empty text.
json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// Base context, then the step's own keys on top. step_is and error_is let
// the template pick its views and texts by key.
json wizard_context(const web::Request& request, const std::string& step, const json& extra = json::object()) {
  // Errors and flash texts reach a page through its query, so a page asked for with
  // ?error=mismatch gets error "mismatch" and error_is {"mismatch": true}.
  const auto error = web::query_field(request, "error");
  const auto code = qlt_id::read();
  json context = {{"title", "Setup — Quillet"},
                  {"step", step},
                  {"error", optional_text(error)},
                  {"flash", optional_text(web::query_field(request, "flash"))},
                  {"qlt_id", code && !code->empty() ? *code : "(generating — refresh in a moment)"}};
  // The step's keys replace base keys of the same name. step_is and error_is are set after this,
  // so a step cannot override them by accident.
  context.update(extra);
  context["step_is"] = {{step, true}};
  context["error_is"] = error ? json{{*error, true}} : json::object();
  return context;
}

void wizard_render(const Admin& admin, const web::Request& request, web::Response& response,
                   const std::string& step, const json& extra = json::object()) {
  render_page(admin, response, "wizard.html", wizard_context(request, step, extra));
}

// Step pages: true when the page may render.
bool step_page_allowed(const web::Request& request, web::Response& response) {
  // The completion flag is tested before the session, so on a finished box even a visitor without
  // a session is sent to /dashboard and not to the first step.
  if (wizard_completed()) {
    web::redirect(response, "/dashboard");
    return false;
  }
  if (!is_authenticated(request)) {
    web::redirect(response, "/wizard/welcome");
    return false;
  }
  return true;
}

// Step actions: true when the request carries a session.
bool action_allowed(const web::Request& request, web::Response& response) {
  // Callers must return at once on false, because the response already holds the redirect. Status
  // 303 makes the browser follow a POST with a GET.
  if (is_authenticated(request)) return true;
  web::redirect(response, "/wizard/welcome", 303);
  return false;
}

void to_step(web::Response& response, const std::string& path) { web::redirect(response, path, 303); }
void step_error(web::Response& response, const std::string& path, const std::string& key) {
  answer_error(response, path, key);
}

// The common end of a first password and of a login. The new session id exists only in the
// response's cookie, not in the request, so is_authenticated starts to hold with the browser's
// next request. Callers write their own audit row afterwards.
void open_session(const web::Request& request, web::Response& response) {
  const std::string sid = sessions.create();
  to_step(response, "/wizard/hostname");
  set_session_cookie(response, sid);
  remember_owner_device(request, response);
}

// The stored hash on a connection of its own; throws on a read failure.
std::optional<std::string> stored_hash() {
  auto conn = db::open_db(true);
  auto hash = get_owner_password_hash(*conn);
  conn->close();
  return hash;
}

// Replaces the stored hash; only an existing row is changed, so a failed
// read earlier can never turn into a first password here.
void replace_password(const std::string& password) {
  // Hashing is slow by design, so it is done before the writable connection is opened.
  const std::string hashed = hash_password(password);
  auto conn = db::open_db(false);
  const auto result = conn->execute(
      "UPDATE config SET value = ?, updated_at = ? WHERE key = 'owner_password_hash' AND value IS NOT NULL AND value != ''",
      {hashed, clock::now()});
  // Thrown before the commit, so nothing is stored when the row is missing, NULL or empty. The
  // caller then answers "server" and leaves all sessions alone.
  if (result.rowcount() != 1) throw std::runtime_error("no stored password to replace");
  conn->commit();
  conn->close();
}

// ---- Step 1: owner password --------------------------------------------------

void welcome_setup(const web::Request& request, const Fields& fields, web::Response& response) {
  // Checks run from the state of the box to the details of the form, and the first that fails
  // picks the error key. On a box that has a password, even a short or mismatched entry is
  // answered with "already_set".
  const std::string& password = fields.text("password");
  if (password_is_set()) return step_error(response, "/wizard/welcome", "already_set");
  if (text::char_count(password) < MIN_PASSWORD_CHARS) return step_error(response, "/wizard/welcome", "too_short");
  if (password != fields.text("password_confirm")) return step_error(response, "/wizard/welcome", "mismatch");
  try {
    // This route runs outside the handler lock, so another request can set a password after the
    // check above. A false result here covers that case, and the later request gets no session.
    if (!set_first_password(password)) return step_error(response, "/wizard/welcome", "already_set");
  } catch (const std::exception& e) {
    logging::error_with_trace("wizard_welcome_setup: db write failed", e);
    return step_error(response, "/wizard/welcome", "server");
  }
  open_session(request, response);
  audit_log(request, "wizard.password_set", "wizard");
  logging::info("wizard step 1: initial admin password set from {}", client_host(request));
}

// Works on a finished box as well: open_session sends the browser to /wizard/hostname, and
// step_page_allowed sends it on to the dashboard. The stored hash is read first, so a read error
// or a box without a password ends here before check_login is called.
void welcome_login(const web::Request& request, const Fields& fields, web::Response& response) {
  std::optional<std::string> stored;
  try {
    stored = stored_hash();
  } catch (const std::exception& e) {
    logging::error_with_trace("wizard_welcome_login: db error", e);
    return step_error(response, "/wizard/welcome", "server");
  }
  if (!stored) return step_error(response, "/wizard/welcome", "unset");
  const auto check = check_login(request, fields.text("password"), stored,
                                 [&] { audit_log(request, "wizard.login_failed", "wizard"); });
  // Whatever is not turned away by these three lines reaches open_session, so a new LoginCheck
  // value that should not log in needs a line of its own here.
  if (check == LoginCheck::Refused) return step_error(response, "/wizard/welcome", "refused");
  if (check == LoginCheck::Busy) return step_error(response, "/wizard/welcome", "busy");
  if (check == LoginCheck::Wrong) return step_error(response, "/wizard/welcome", "invalid");
  open_session(request, response);
  audit_log(request, "wizard.login", "wizard");
}

// Needs both a session and the current password. The current password is checked before the new
// one, so a wrong one gives "current_invalid" whatever else the form holds.
void welcome_change(const web::Request& request, const Fields& fields, web::Response& response) {
  if (!action_allowed(request, response)) return;
  std::optional<std::string> stored;
  try {
    stored = stored_hash();
  } catch (const std::exception& e) {
    logging::error_with_trace("wizard_welcome_change: db read failed", e);
    return step_error(response, "/wizard/welcome", "server");
  }
  if (!stored || !verify_password(fields.text("current_password"), stored))
    return step_error(response, "/wizard/welcome", "current_invalid");
  const std::string& password = fields.text("password");
  if (text::char_count(password) < MIN_PASSWORD_CHARS) return step_error(response, "/wizard/welcome", "too_short");
  if (password != fields.text("password_confirm")) return step_error(response, "/wizard/welcome", "mismatch");
  try {
    replace_password(password);
  } catch (const std::exception& e) {
    logging::error_with_trace("wizard_welcome_change: db write failed", e);
    return step_error(response, "/wizard/welcome", "server");
  }
  // Done after the new hash is committed: a failed write leaves the other sessions open, while a
  // successful one ends them and keeps the session that made the change.
  sessions.destroy_all_but(web::cookie_field(request, SESSION_COOKIE));
  audit_log(request, "wizard.password_changed", "wizard");
  to_step(response, "/wizard/hostname");
}

// ---- Step 2: host name -------------------------------------------------------

// A refused name goes back to the form as typed, so it can be corrected.
void hostname_error(web::Response& response, const std::string& typed, const std::string& key) {
  // With nothing typed, the field is left out, so that the page's value_or puts the suggested name
  // in the form instead of an empty one.
  if (typed.empty()) return step_error(response, "/wizard/hostname", key);
  answer_error(response, "/wizard/hostname", key, {{"hostname", typed}});
}

void hostname_apply(const web::Request& request, const Fields& fields, web::Response& response) {
  if (!action_allowed(request, response)) return;
  // Two forms of the name are kept: " MyBox " is stripped to "MyBox", which goes back to the form
  // on an error, while "mybox" is what gets checked, applied and audited.
  const std::string typed = text::strip(fields.text("hostname"));
  const std::string name = text::to_lower(typed);
  if (!_is_valid_hostname(name)) return hostname_error(response, typed, "invalid_hostname");
  const auto result = apply_hostname(name);
  if (!result.ok) {
    logging::warning("apply_hostname({}) failed: {}", text::quote(name), result.error);
    return hostname_error(response, typed, "apply_failed");
  }
  // Reached only after the name was applied, so a refused or failed attempt leaves no
  // wizard.hostname_set row.
  audit_log(request, "wizard.hostname_set", "wizard", name, {{"value", name}});
  to_step(response, "/wizard/wan");
}

// ---- Step 3: WAN -------------------------------------------------------------

// "a, ,b," → {"a", "b"}.
std::vector<std::string> dns_list(const std::string& field) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The comparison includes the end of the text, so a last piece after a comma is looked at too.
  // For "a," the pieces are "a" and "", and the empty one is dropped. When no comma is left, min
  // turns npos into the size, and start then passes the end. An empty field gives an empty list.
  while (start <= field.size()) {
    const std::size_t end = std::min(field.find(',', start), field.size());
    std::string item = text::strip(std::string_view(field).substr(start, end - start));
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

// A refused or failed WAN form comes back as typed: the mode and its
// fields, never the password.
std::vector<std::pair<std::string, std::string>> typed_wan_fields(const std::string& mode, const Fields& fields) {
  // These are the field texts as sent, before wan_apply strips them, so a mistake is shown just as
  // it was made. The keys must match the names that the WAN page's typed() reads from the query.
  if (mode == "static")
    return {{"mode", mode}, {"address", fields.text("address")}, {"gateway", fields.text("gateway")},
            {"dns", fields.text("dns")}};
  if (mode == "pppoe") return {{"mode", mode}, {"username", fields.text("username")}};
  return {};
}

// The form is checked in full before ifmgr is called, so a refused form changes nothing on the
// port. Each branch leaves its outcome in result and its audit details in details, and the shared
// tail reports both.
void wan_apply(const web::Request& request, const Fields& fields, web::Response& response) {
  if (!action_allowed(request, response)) return;
  const std::string mode = text::to_lower(text::strip(fields.text("mode")));
  const std::string page = "/wizard/wan";
  // Answers with the error key and the typed fields. It captures by reference and is used only
  // within this call.
  const auto refuse = [&](const std::string& key) {
    answer_error(response, page, key, typed_wan_fields(mode, fields));
  };
  OpResult result;
  // Stays null for DHCP, which has no settings to record.
  json details = nullptr;
  if (mode == "dhcp") {
    result = ifmgr::apply_dhcp();
  } else if (mode == "static") {
    const std::string address = text::strip(fields.text("address"));
    const std::string gateway = text::strip(fields.text("gateway"));
    // The address must pass the CIDR check, while the gateway and name servers must pass the plain
    // IPv4 one. A blank dns field gives an empty list, which passes, so name servers are optional.
    if (address.empty() || gateway.empty()) return refuse("static_missing");
    if (!_is_valid_ipv4_cidr(address)) return refuse("invalid_address");
    if (!_is_valid_ipv4(gateway)) return refuse("invalid_gateway");
    const auto dns = dns_list(fields.text("dns"));
    for (const auto& server : dns)
      if (!_is_valid_ipv4(server)) return refuse("invalid_dns");
    result = ifmgr::apply_static(address, gateway, dns);
    details = {{"address", address}, {"gateway", gateway}, {"dns", dns}};
  } else if (mode == "pppoe") {
    const std::string username = text::strip(fields.text("username"));
    // Unlike the user name, the password is not stripped, since blanks can be part of it. It goes
    // to ifmgr but is left out of the audit details.
    const std::string& password = fields.text("password");
    if (username.empty() || password.empty()) return refuse("pppoe_missing");
    result = ifmgr::apply_pppoe(username, password);
    details = {{"username", username}};
  } else {
    // No typed fields go back here, since typed_wan_fields has none for an unknown mode.
    return step_error(response, page, "invalid_mode");
  }
  if (!result.ok) {
    logging::warning("wizard apply_{} failed: {}", mode, result.error);
    return refuse("wan_apply_failed");
  }
  audit_log(request, "wizard.wan_set", "wizard", mode, details);
  to_step(response, "/wizard/test");
}

// ---- Step 4: connectivity test -----------------------------------------------

// The test page is rendered once per stage from one context, each stage
// knowing one more result; the text before the template's mark never
// depends on a later result, so each stage only adds to the last.
class StagedPage {
 public:
  // The admin is kept by reference and used again at every later stage, so it must outlive the
  // page. The context is owned, and callers change it between calls of next().
  StagedPage(const Admin& admin, json context) : admin_(admin), context_(std::move(context)) {}
  json& context() { return context_; }
  // The page's text since the last stage, up to this stage's mark (all of
  // it once no mark is left).
  std::string next() {
    // The whole page is rendered anew and cut by byte position. If the first mark is at 400, the
    // first call returns bytes 0 to 400. If the next rendering has its first mark at 650, the
    // second call returns 400 to 650. The mark itself is not part of the returned text.
    const std::string page = page_html(admin_, "wizard.html", context_);
    const std::size_t end = std::min(page.find(TEST_PAGE_MARK), page.size());
    std::string added = page.substr(sent_, end - sent_);
    sent_ = end;
    return added;
  }

 private:
  const Admin& admin_;
  json context_;
  // Bytes already handed out. It must not pass the end found in a later rendering, so a new result
  // may change the page only behind the mark of the stage before it.
  std::size_t sent_ = 0;
};

// ---- Step 5: finish ----------------------------------------------------------

void done_finish(const web::Request& request, const Fields& fields, web::Response& response) {
  if (!action_allowed(request, response)) return;
  // The role is optional: an empty or unknown value leaves the stored role as it is, and a failure
  // to store it is logged. In both cases the wizard still finishes.
  const std::string& role = fields.text("device_role");
  if (role == "vendo" || role == "server") {
    try {
      settings_store::set_value("device_role", role);
      audit_log(request, "wizard.device_role", "config", {}, {{"role", role}});
    } catch (const std::exception& e) {
      logging::warning("wizard device_role persist failed: {}", e.what());
    }
  }
  // From here on the step pages redirect to the dashboard. The actions do not read the flag, so
  // sending this form again simply passes through here once more.
  mark_wizard_completed();
  audit_log(request, "wizard.completed", "wizard");
  logging::info("first-boot wizard completed from {}", client_host(request));
  to_step(response, "/dashboard?flash=wizard_done");
}

}  // namespace

// Runs the two checks while the page is being sent, so the visitor sees each result when it is
// known. The callback holds the page and its first text through shared pointers, which keeps them
// alive for as long as the callback. The request is used up front for the context and is not
// captured.
void stream_test_page(const Admin& admin, const web::Request& request, web::Response& response) {
  auto page = std::make_shared<StagedPage>(admin, page_context(admin, wizard_context(request, "test")));
  // The first stage is rendered here, so a page that cannot render fails
  // before anything is sent.
  auto first = std::make_shared<std::string>(page->next());
  response.status = 200;
  response.set_chunked_content_provider(
      "text/html; charset=utf-8", [page, first](std::size_t, web::DataSink& sink) {
        auto send = [&sink](const std::string& text) { return sink.write(text.data(), text.size()); };
        try {
          // A failed write returns false at once, so the checks that are still to come are not run
          // for a visitor who has gone.
          if (!send(*first)) return false;
          page->context()["ping_ok"] = ifmgr::internet_reachable(2);
          // The done flags are separate from the results, so the template can tell "still running"
          // from "failed".
          page->context()["ping_done"] = true;
          if (!send(page->next())) return false;
          // The five seconds apply to each phase on its own (name lookup, connecting, writing,
          // reading), so the whole check can take longer. Any HTTP answer counts as reachable,
          // even a 500, and the detail then reads "HTTP 500".
          const auto cloud = cloud_reachable(5.0);
          page->context()["server_ok"] = cloud.reachable;
          page->context()["server_detail"] = cloud.detail;
          page->context()["server_done"] = true;
          if (!send(page->next())) return false;
          sink.done();
          return true;
        } catch (const std::exception& e) {
          logging::error("wizard test page stream failed: {}", e.what());
          // The status and the first part may already be sent, so no error page is possible here.
          // Returning false ends the stream without sink.done().
          return false;
        }
      });
}

void mark_wizard_completed() {
  try {
    auto conn = db::open_db(false);
    // One statement covers both cases: the first finish inserts the row, and a repeated one sets
    // the same value with a new time, so there is no conflict on the key.
    conn->execute(
        "INSERT INTO config(key, value, updated_at) VALUES (?, '1', ?) ON CONFLICT(key) DO UPDATE SET "
        "  value = excluded.value, updated_at = excluded.updated_at",
        {WIZARD_COMPLETED_KEY, clock::now()});
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("mark_wizard_completed failed: {}", e.what()), e);
  }
}

// Ties each path to its form fields, its handler and its locking. Page handlers keep a reference
// to admin, so it must outlive its route table. Handlers check the session or the completion flag
// themselves, because the table entries do not ask for it.
void register_wizard_routes(Admin& admin) {
  RouteTable& routes = admin.routes;
  const Field password{FieldSource::Form, "password"};
  const Field confirm{FieldSource::Form, "password_confirm"};
  // For fields that a form may leave out, with empty text as their value. The WAN form needs this
  // because each mode uses different fields, and wan_apply decides which empty ones are errors.
  auto optional_form = [](const char* name) { return Field{FieldSource::Form, name, FieldType::Text, false, ""}; };
  // scrypt, the slow reads and the reachability checks run outside the
  // handler lock so the rest of the admin keeps answering. Changes of the
  // host name and the WAN hold it, as the System and Network pages' changes
  // do, so that no two of them ever interleave.
  const auto slow = web::Locking::Unlocked;

  routes.add({"GET", "/wizard", "wizard_root", {}, 29},
             [](const web::Request& request, const Fields&, web::Response& response) {
               // An unfinished box leads to the first step with or without a session; the session
               // matters only once the wizard is completed.
               if (!wizard_completed()) return web::redirect(response, "/wizard/welcome");
               web::redirect(response, is_authenticated(request) ? "/dashboard" : "/login");
             });
  routes.add({"GET", "/wizard/welcome", "wizard_welcome", {}, 29},
             [&admin](const web::Request& request, const Fields&, web::Response& response) {
               // step_page_allowed cannot be used here: it sends visitors without a session to
               // this very page, which would redirect forever. So the page renders for them too,
               // and the two flags tell the template whether to offer a first password, a login or
               // a change.
               const bool authenticated = is_authenticated(request);
               if (wizard_completed()) return web::redirect(response, authenticated ? "/dashboard" : "/login");
               wizard_render(admin, request, response, "welcome",
                             {{"password_unset", !password_is_set()}, {"authenticated", authenticated}});
             });
  // This action and the login below do not call action_allowed, since the visitor has no session
  // yet. Their handlers open one when they succeed.
  routes.add({"POST", "/wizard/welcome/setup", "wizard_welcome_setup", {password, confirm}, 29}, welcome_setup, slow);
  routes.add({"POST", "/wizard/welcome/login", "wizard_welcome_login", {password}, 29}, welcome_login, slow);
  routes.add({"POST", "/wizard/welcome/change", "wizard_welcome_change",
              {{FieldSource::Form, "current_password"}, password, confirm}, 29},
             welcome_change, slow);
  routes.add({"POST", "/wizard/welcome/keep", "wizard_welcome_keep", {}, 29},
             [](const web::Request& request, const Fields&, web::Response& response) {
               // Moves on with the password unchanged: nothing is stored and no audit row is
               // written.
               if (action_allowed(request, response)) to_step(response, "/wizard/hostname");
             });
  routes.add({"GET", "/wizard/hostname", "wizard_hostname_page", {}, 29},
             [&admin](const web::Request& request, const Fields&, web::Response& response) {
               if (!step_page_allowed(request, response)) return;
               const std::string current = _current_hostname();
               const std::string suggested = _default_hostname();
               wizard_render(admin, request, response, "hostname",
                             {{"current_hostname", current},
                              {"suggested_hostname", suggested},
                              {"typed_hostname", web::query_field(request, "hostname").value_or(suggested)}});
             },
             slow);
  routes.add({"POST", "/wizard/hostname", "wizard_hostname_apply", {{FieldSource::Form, "hostname"}}, 29},
             hostname_apply);
  routes.add({"GET", "/wizard/wan", "wizard_wan_page", {}, 29},
             [&admin](const web::Request& request, const Fields&, web::Response& response) {
               if (!step_page_allowed(request, response)) return;
               const auto state = ifmgr::wan_state();
               // A missing profile becomes an empty struct, so the form gets its default field
               // values.
               const auto static_details = ifmgr::static_profile_details().value_or(ifmgr::WanStaticDetails{});
               const auto pppoe_details = ifmgr::pppoe_profile_details().value_or(ifmgr::WanPppoeDetails{});
               // What a refused form brought back wins over the stored
               // profiles; the mode shown is the one typed, else the one on
               // the port.
               const auto typed = [&request](const char* name, const std::string& stored) {
                 return web::query_field(request, name).value_or(stored);
               };
               std::string mode = typed("mode", state.mode);
               // Exactly one mode is marked in the form. Anything other than the two named ones,
               // such as ?mode=foo or another state on the port, is shown as DHCP.
               if (mode != "static" && mode != "pppoe") mode = "dhcp";
               wizard_render(admin, request, response, "wan",
                             {{"wan_state", wan_state_json(state)},
                              {"static_details",
                               {{"address", typed("address", static_details.address)},
                                {"gateway", typed("gateway", static_details.gateway)},
                                {"dns", typed("dns", static_details.dns)}}},
                              {"pppoe_details", {{"username", typed("username", pppoe_details.username)}}},
                              {"mode_is", {{mode, true}}}});
             },
             slow);
  routes.add({"POST", "/wizard/wan", "wizard_wan_apply",
              {{FieldSource::Form, "mode"}, optional_form("address"), optional_form("gateway"), optional_form("dns"),
               optional_form("username"), optional_form("password")},
              29},
             wan_apply);
  routes.add({"GET", "/wizard/test", "wizard_test_page", {}, 29},
             [&admin](const web::Request& request, const Fields&, web::Response& response) {
               // The session and the flag are checked before streaming starts, while a redirect is
               // still possible.
               if (step_page_allowed(request, response)) stream_test_page(admin, request, response);
             },
             slow);
  routes.add({"POST", "/wizard/test/skip", "wizard_test_skip", {}, 29},
             [](const web::Request& request, const Fields&, web::Response& response) {
               if (!action_allowed(request, response)) return;
               // The audit row records that the step was passed over. The skip itself is not
               // stored in the wizard's state.
               audit_log(request, "wizard.wan_test_skipped", "wizard");
               to_step(response, "/wizard/done");
             });
  routes.add({"GET", "/wizard/done", "wizard_done_page", {}, 29},
             [&admin](const web::Request& request, const Fields&, web::Response& response) {
               if (!step_page_allowed(request, response)) return;
               const std::string current = _current_hostname();
               const auto wan = ifmgr::wan_state();
               const auto code = qlt_id::read();
               const std::string role = settings_store::device_role();
               const std::string board = hardware::board_model();
               // A board without a coin slot can only be a hub: that is the
               // option checked, so finishing stores what the page says.
               const bool supports_vendo = hardware::supports_vendo();
               // device_role below stays the stored setting, while role_is marks the option on
               // offer. With "vendo" stored on a board that has no slot, the two differ, and the
               // form shows ROLE_SERVER checked.
               const std::string offered = supports_vendo ? role : hardware::ROLE_SERVER;
               wizard_render(admin, request, response, "done",
                             {{"current_hostname", current},
                              {"wan_state", wan_state_json(wan)},
                              {"qlt_id", code && !code->empty() ? *code : "(not yet generated)"},
                              {"device_role", role},
                              {"board", board.empty() ? "—" : board},
                              {"supports_vendo", supports_vendo},
                              {"role_is", {{offered, true}}}});
             },
             slow);
  // Registered without slow, so storing the role and setting the completion flag happen under the
  // handler lock. A form without device_role is accepted and keeps the stored role.
  routes.add({"POST", "/wizard/done", "wizard_done_finish", {optional_form("device_role")}, 29}, done_finish);
}

}  // namespace quillet::quillet_admin
