#pragma once

// The admin service as loaded: where its files are, where it prefers to
// listen, its application with the route table and its page templates.

#include <filesystem>
#include <string>

#include "admin/box_state.h"
#include "admin/route_table.h"
#include "web/service_env.h"
#include "web/templates.h"
#include "web/web.h"

namespace quillet::quillet_admin {

// Banner and portal-profile uploads fit in this; only a logged-in
// operator's request may send that much.
inline constexpr std::size_t MAX_BODY_BYTES = 8 * 1024 * 1024;

using web::service_dirs;
using web::service_dirs_at;
using web::ServiceDirs;

// QUILLET_ADMIN_HOST when set and not empty, else the LAN address.
std::string _resolve_bind_host();
// QUILLET_ADMIN_PORT as a decimal whole number (default 8080). Throws
// std::invalid_argument otherwise, an empty value included.
int _bind_port();

struct Admin {
  explicit Admin(ServiceDirs dirs);
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  ServiceDirs dirs;
  std::string bind_host;
  int bind_port;
  web::App app;
  web::Templates templates;
  bool static_mounted = false;
  RouteTable routes;
  // Read once at load; the pages show the first 7 characters.
  GitInfo git_info;
};

// Brings the LAN up, chooses the address, creates the admin's tables and
// serves until SIGTERM or SIGINT. Returns the exit status.
int main_(Admin& admin);

}  // namespace quillet::quillet_admin
