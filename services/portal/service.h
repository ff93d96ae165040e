#pragma once

// The portal service as loaded: where its files are, where it listens, its
// application with the route table, and the rebuild queue that SIGHUP
// feeds.

#include <filesystem>
#include <ostream>
#include <string>

#include "portal/rebuild_queue.h"
#include "web/service_env.h"
#include "web/templates.h"
#include "web/web.h"

namespace quillet::quillet_portal {

using web::service_dirs;
using web::service_dirs_at;
using web::ServiceDirs;

// The service's logger at QUILLET_LOG_LEVEL (default INFO). The libraries'
// warnings are lines of the same log, with time and level; their other
// lines go nowhere. Throws
// std::invalid_argument naming a value that is no level.
void setup_logging(std::ostream* out = nullptr);

// QUILLET_PORTAL_HOST when set and not empty; else "0.0.0.0" once any
// sub-vendo segment exists; else the LAN address.
std::string _resolve_bind_host();
// QUILLET_PORTAL_PORT (default 80). Throws std::invalid_argument when it is
// not an integer.
int _bind_port();

// Held by the one portal that runs, from the start of main_ until the
// process ends.
inline constexpr const char* PORTAL_LOCK = "/run/quillet/portal.lock";
// Takes PORTAL_LOCK without waiting; false when another process holds it.
// Throws std::system_error when the file cannot be opened.
bool _hold_portal_lock();

struct Portal {
  explicit Portal(ServiceDirs dirs);

  ServiceDirs dirs;
  std::string bind_host;
  int bind_port;
  web::App app;
  web::Templates templates;
  bool static_mounted = false;
  RebuildQueue rebuilds;
};

// Takes PORTAL_LOCK (else returns 1 having changed nothing), brings the
// LAN, the bind address, the segments and the data plane up, starts the
// watchdog, then serves until SIGTERM or SIGINT. Returns the exit status.
// A slot left powered by a portal that died mid-purchase is switched off
// before the first request is served; the sessions that portal stored are
// finished by the watchdog's passes. Only on a vendo; a failure is
// logged.
void _power_off_orphaned_slot();

int main_(Portal& portal);

}  // namespace quillet::quillet_portal
