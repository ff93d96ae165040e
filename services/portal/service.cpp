#include "portal/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "coin_link/coin_link.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "ifmgr/ifmgr.h"
#include "lan_settings/lan_settings.h"
#include "platform/logging.h"
#include "platform/signal_watch.h"
#include "platform/text.h"
#include "portal/rebuild.h"
#include "portal/routes.h"
#include "portal/rule_file_watch.h"
#include "portal/watchdog.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"
#include "state_db/state_db.h"

namespace quillet::quillet_portal {

namespace fs = std::filesystem;

void setup_logging(std::ostream* out) {
  logging::configure(logging::level_from_env(), out, {}, logging::LibraryLines::WarningsOnly);
}

std::string _resolve_bind_host() {
  const char* host = std::getenv("QUILLET_PORTAL_HOST");
  if (host && *host) return host;
  try {
    // Each segment's clients are sent to their own gateway address, which
    // only an all-address listener receives.
    if (remote_units::count() > 0) return "0.0.0.0";
  } catch (const std::exception& e) {
    logging::warning("bind-host: sub-vendo count failed (single-vendo bind): {}", e.what());
  }
  return lan_settings::sbc_ip();
}

int _bind_port() { return web::port_from_env("QUILLET_PORTAL_PORT", 80); }

Portal::Portal(ServiceDirs d)
    : dirs(std::move(d)),
      bind_host(_resolve_bind_host()),
      bind_port(_bind_port()),
      templates(dirs.templates_dir),
      rebuilds(_setup_data_plane) {
  static_mounted = app.mount_static("/static", dirs.static_dir);
  register_routes(*this);
}

void _power_off_orphaned_slot() {
  try {
    if (!settings_store::is_vendo()) return;
    coin_link::slot_off();
  } catch (const std::exception& e) {
    logging::warning("start-up slot_off failed (continuing): {}", e.what());
  }
}

bool _hold_portal_lock() {
  std::error_code ec;
  fs::create_directories(fs::path(PORTAL_LOCK).parent_path(), ec);
  // Kept open for the life of the process; the kernel lets the lock go
  // when the process ends, however it ends.
  const int fd = ::open(PORTAL_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), std::string("cannot open ") + PORTAL_LOCK);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  ::close(fd);
  return false;
}

int main_(Portal& portal) {
  setup_logging();

  // The stored coin sessions, the slot, the segments and the data plane
  // belong to the one portal that runs: a second one must not finish the
  // running one's purchase or rebuild its customers' rules.
  if (!_hold_portal_lock()) {
    logging::error("another quillet-portal holds {} — exiting", PORTAL_LOCK);
    return 1;
  }
  state_db::migrate_at_start();

  try {
    const auto lan = ifmgr::ensure_primary_lan();
    if (lan.degraded)
      logging::warning("quillet-portal: DEGRADED LAN — configured interface {} is missing; serving on {} (reason={}).",
                       lan.intent, lan.effective, lan.reason);
  } catch (const std::exception& e) {
    logging::warning("quillet-portal: LAN resolve failed ({}) — binding anyway", e.what());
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
    host = ifmgr::resolve_bind_address(portal.bind_host);
  } catch (const std::exception& e) {
    logging::warning("quillet-portal: bind resolve failed ({}) — using {}", e.what(), portal.bind_host);
    host = portal.bind_host;
  }

  logging::info("quillet-portal starting on {}:{}", host, portal.bind_port);
  logging::info("templates: {}", portal.dirs.templates_dir.string());
  std::error_code ec;
  logging::info("static:    {} (exists={})", portal.dirs.static_dir.string(),
                fs::is_directory(portal.dirs.static_dir, ec) ? "True" : "False");

  std::atomic<bool> stopping{false};
  SignalWatch signals({SIGHUP, SIGTERM, SIGINT}, [&](int signo) {
    if (signo == SIGHUP) {
      logging::info("SIGHUP received — rebuilding bandwidth tree");
      trees_due();
      portal.rebuilds.request();
      return;
    }
    stopping = true;
    portal.app.stop();
  });

  try {
    remote_units::reconcile();
  } catch (const std::exception& e) {
    logging::warning("sub-vendo reconcile failed (continuing): {}", e.what());
  }

  try {
    portal.rebuilds.run_here();
  } catch (const std::exception& e) {
    logging::warning("bandwidth tree setup failed (continuing unshaped): {}", e.what());
  }

  _power_off_orphaned_slot();
  // Abandoned coin sessions are ended from here on, and the sessions an
  // earlier run left open, with the coins in them, are finished at once
  // while the portal serves; until they are, no coin session starts.
  start_watchdog();
  RuleFileWatch rule_file_watch(portal.rebuilds);

  if (stopping) return 0;
  portal.app.set_server_log_level(web::server_log_level());
  if (portal.app.bind(host, portal.bind_port) < 0) {
    logging::error("could not bind {}:{}", host, portal.bind_port);
    return 1;
  }
  if (stopping) return 0;
  return portal.app.serve() ? 0 : 1;
}

}  // namespace quillet::quillet_portal
