/*
 * Builds the admin's web application and runs it from start-up to shutdown. The constructor picks
 * the preferred address and port, sets the body limits and registers the routes. main_ then
 * migrates the database, brings up the LAN, settles the address to bind, prepares the tables and
 * serves until a signal. Network trouble on the way is logged and start-up goes on with the best
 * address known, while a failed bind ends it with status 1.
 */
#include "admin/service.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>

#include "admin/audit.h"
#include "admin/gpio/routes.h"
#include "admin/gpio/tool_state.h"
#include "admin/owner_devices.h"
#include "admin/passwords.h"
#include "admin/routes.h"
#include "admin/sessions.h"
#include "admin/startup_log.h"
#include "cash_pickups/cash_pickups.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "ifmgr/ifmgr.h"
#include "platform/logging.h"
#include "platform/signal_watch.h"
#include "remote_units/remote_units.h"
#include "static_leases/static_leases.h"
#include "state_db/state_db.h"

namespace quillet::quillet_admin {

namespace fs = std::filesystem;

std::string _resolve_bind_host() {
  const char* host = std::getenv("QUILLET_ADMIN_HOST");
  if (host && *host) return host;
  return ifmgr::sbc_ip_or_fallback();
}

int _bind_port() { return web::port_from_env("QUILLET_ADMIN_PORT", 8080); }

// Members are initialised in the order the struct declares them, so app exists before routes takes
// hold of it. A bad port value throws from here, before main_ can run.
Admin::Admin(ServiceDirs d)
    : dirs(std::move(d)),
      bind_host(_resolve_bind_host()),
      bind_port(_bind_port()),
      templates(dirs.templates_dir),
      routes(app) {
  // Nothing is read at length before the session is checked: the login and
  // set-up forms need far less than the web layer's usual cap.
  // A visitor without a session gets what every page gives it, the way to
  // the login, even for a body too large to read.
  app.set_body_cap(
      [](const web::Request& request) { return is_authenticated(request) ? MAX_BODY_BYTES : web::MAX_BODY_BYTES; },
      [](const web::Request& request) -> std::optional<web::Response> {
        if (is_authenticated(request)) return std::nullopt;
        web::Response response;
        web::redirect(response, "/login");
        return response;
      });
  static_mounted = app.mount_static("/static", dirs.static_dir);
  git_info = _read_git_info();
  // Last, because it receives the whole Admin: the static mount and git info are filled in by now.
  register_routes(*this);
}

int main_(Admin& admin) {
  setup_logging();
  // Outside any try, unlike the network steps below: an exception here leaves main_ before
  // anything is bound.
  state_db::migrate_at_start();

  try {
    const auto lan = ifmgr::ensure_primary_lan();
    if (lan.degraded)
      logging::warning(
          "quillet-admin: DEGRADED LAN — configured interface {} is missing; serving on {} (reason={}). lan_iface is "
          "unchanged and will auto-restore when {} returns.",
          lan.intent, lan.effective, lan.reason, lan.intent);
  } catch (const std::exception& e) {
    logging::warning("quillet-admin: LAN resolve failed ({}) — binding anyway", e.what());
  }
  // Whichever service of the box starts first brings dnsmasq to this
  // release's file (for the LAN port just resolved): until then an updated
  // box serves the older one.
  try {
    dnsmasq_writer::converge();
  } catch (const std::exception& e) {
    logging::warning("dnsmasq file check failed (continuing): {}", e.what());
  }

  std::string host;
  try {
    host = ifmgr::resolve_bind_address(admin.bind_host);
  } catch (const std::exception& e) {
    logging::warning("quillet-admin: bind resolve failed ({}) — using {}", e.what(), admin.bind_host);
    host = admin.bind_host;
  }

  try {
    if (ifmgr::wan_admin_possible() && host != "0.0.0.0") {
      const auto wan = ifmgr::wan_admin_open();
      const std::string note = wan.active ? "Reachable now at " + wan.url + " (nft limits to " + wan.subnet + ")."
                                          : "No WAN address yet; nft opens it once there is one.";
      logging::warning("quillet-admin: WAN admin may open (degraded or enabled) — binding 0.0.0.0. {}", note);
      // Assigned after the calls that can throw, so on failure host still holds the narrower
      // address that the warning names.
      host = "0.0.0.0";
    }
  } catch (const std::exception& e) {
    logging::warning("quillet-admin: WAN-admin check failed ({}) — binding {} only", e.what(), host);
  }

  logging::info("quillet-admin starting on {}:{}", host, admin.bind_port);
  // Takes the final host, not admin.bind_host, since the steps above may have changed it.
  _log_wan_admin_consistency(host);
  logging::info("templates: {}", admin.dirs.templates_dir.string());
  // With an error code, is_directory does not throw on an unreadable path; the log line just says
  // False.
  std::error_code ec;
  logging::info("static:    {} (exists={})", admin.dirs.static_dir.string(),
                fs::is_directory(admin.dirs.static_dir, ec) ? "True" : "False");

  _ensure_device_code();
  init_audit_log();
  static_leases::init();
  remote_units::init();
  cash_pickups::init();
  init_owner_devices();
  coin_hand_back_left_over();
  if (!password_is_set())
    logging::info("owner password is not yet set — first-boot wizard at http://{}:{}/wizard will handle initial setup.",
                  host, admin.bind_port);
  if (!wizard_completed()) logging::info("first-boot wizard pending — / and /login redirect to /wizard");

  // Declared before signals, whose callback refers to it, so it is destroyed after the watcher.
  std::atomic<bool> stopping{false};
  SignalWatch signals({SIGTERM, SIGINT}, [&](int) {
    stopping = true;
    admin.app.stop();
  });
  admin.app.set_server_log_level(web::server_log_level());
  if (admin.app.bind(host, admin.bind_port) < 0) {
    logging::error("could not bind {}:{}", host, admin.bind_port);
    return 1;
  }
  // Catches a signal that came during bind, before there was a serve() to stop.
  if (stopping) return 0;
  admin.app.serve();
  // The earlier returns skip this; no request has been served at that point.
  stop_gpio_tools();
  return 0;
}

}  // namespace quillet::quillet_admin
