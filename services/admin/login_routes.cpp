/*
 * Sends a visitor to the page that fits: the wizard until it is completed, then the login form, or
 * the dashboard when already signed in. A posted password goes through check_login, and each way
 * it can fail comes back to the form as a short error code in the query, which the page turns into
 * a sentence. A right password opens a session and has the browser remembered. Logout destroys the
 * session and deletes its cookie.
 */
#include "admin/login_routes.h"

#include "admin/audit.h"
#include "admin/box_state.h"
#include "admin/login_guard.h"
#include "admin/owner_devices.h"
#include "admin/pages.h"
#include "admin/passwords.h"
#include "admin/service.h"
#include "admin/sessions.h"
#include "platform/logging.h"

namespace quillet::quillet_admin {
namespace {

// The login form's wording for the reasons POST /login sends back.
std::string login_error_text(const std::string& error) {
  if (error == "invalid") return "Wrong password. Try again.";
  if (error == "unset") return "No owner password is set yet. Run the setup wizard first.";
  if (error == "server") return "The stored password could not be read. Try again in a moment.";
  if (error == "refused") return "Too many wrong passwords from this address. Try again in a minute.";
  if (error == "busy") return "The box is checking too many passwords right now. Wait a minute and try again.";
  // Also the answer to a code not listed above, since the query can carry any text; the raw code
  // still goes to the template beside this sentence.
  return "Sign-in failed. Try again.";
}

void root(const web::Request& request, const Fields&, web::Response& response) {
  if (!wizard_completed())
    web::redirect(response, "/wizard");
  else
    web::redirect(response, is_authenticated(request) ? "/dashboard" : "/login");
}

// An unreadable database or a missing hash redirects before any check runs. After check_login the
// three failures return one by one, so the lines that create the session are reached by a right
// password alone. The 303 makes the browser fetch the target with GET rather than post the
// password again.
void login_submit(const web::Request& request, const Fields& fields, web::Response& response) {
  std::optional<std::string> stored;
  try {
    auto conn = db::open_db(true);
    stored = get_owner_password_hash(*conn);
    conn->close();
  } catch (const std::exception& e) {
    logging::error_with_trace("login: db error", e);
    web::redirect(response, "/login?error=server", 303);
    return;
  }
  if (!stored) {
    web::redirect(response, "/login?error=unset", 303);
    return;
  }
  // scrypt runs here, outside the handler lock, so other pages go on.
  const auto check = check_login(request, fields.text("password"), stored, [&] {
    // Runs only for a guess that was checked and found wrong; a refused or busy one leaves no
    // failed-login row.
    logging::warning("admin login failed from {}", client_host(request));
    audit_log(request, "auth.login", "auth", {}, {{"success", false}});
  });
  if (check == LoginCheck::Refused) return web::redirect(response, "/login?error=refused", 303);
  if (check == LoginCheck::Busy) return web::redirect(response, "/login?error=busy", 303);
  if (check == LoginCheck::Wrong) return web::redirect(response, "/login?error=invalid", 303);
  const std::string sid = sessions.create();
  web::redirect(response, "/dashboard", 303);
  set_session_cookie(response, sid);
  remember_owner_device(request, response);
  logging::info("admin login from {}", client_host(request));
  audit_log(request, "auth.login", "auth", {}, {{"success", true}});
}

void logout(const web::Request& request, const Fields&, web::Response& response) {
  // Ended on the server by the id in the request's cookie, so a copy the browser keeps no longer
  // opens anything.
  sessions.destroy(web::cookie_field(request, SESSION_COOKIE));
  audit_log(request, "auth.logout", "auth");
  web::redirect(response, "/login", 303);
  delete_session_cookie(response);
  logging::info("admin logout from {}", client_host(request));
}

}  // namespace

void register_login_routes(Admin& admin) {
  const Field password{FieldSource::Form, "password"};
  RouteTable& routes = admin.routes;
  routes.add({"GET", "/", "root", {}, 19}, root);
  routes.add({"GET", "/login", "login_page", {}, 19},
             [&admin](const web::Request& request, const Fields&, web::Response& response) {
               if (!wizard_completed()) return web::redirect(response, "/wizard");
               if (is_authenticated(request)) return web::redirect(response, "/dashboard");
               const auto error = web::query_field(request, "error");
               // The update page comes back here once the restarted admin
               // answers: its sessions, kept in memory, ended with the old one.
               const bool after_update = web::query_field(request, "signed_out") == "update";
               render_page(admin, response, "login.html",
                           {{"title", "Quillet Admin"},
                            {"error", error ? nlohmann::ordered_json(*error) : nullptr},
                            {"password_unset", !password_is_set()},
                            {"login_error", error ? nlohmann::ordered_json(login_error_text(*error)) : nullptr},
                            {"signed_out_update", after_update}});
             });
  // Neither field is read: the post is just sent on to the wizard's welcome page.
  routes.add({"POST", "/login/setup", "login_setup", {password, {FieldSource::Form, "password_confirm"}}, 19},
             [](const web::Request&, const Fields&, web::Response& response) {
               web::redirect(response, "/wizard/welcome", 303);
             });
  // Without Unlocked the slow check would hold the handler lock; with it, login_submit may run for
  // several visitors at once.
  routes.add({"POST", "/login", "login_submit", {password}, 19}, login_submit, web::Locking::Unlocked);
  routes.add({"POST", "/logout", "logout", {}, 19}, logout);
}

}  // namespace quillet::quillet_admin
