// Where the web services listen, and whether the admin may be reached from
// the WAN side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "ifmgr/ifmgr.h"
#include "ifmgr/log.h"
#include "lan_settings/lan_settings.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "settings_store/settings_store.h"

namespace quillet::ifmgr {
namespace {

bool truthy(const settings_store::Value& value) {
  if (value.is_bool()) return value.boolean();
  if (value.is_int()) return value.integer() != 0;
  return !value.text().empty();
}

bool wan_admin_setting() {
  const auto value = settings_store::get("wan_admin_enabled");
  return value && truthy(*value);
}

}  // namespace

// ---- Bind addresses --------------------------------------------------------

bool ip_bindable(const std::string& ip) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;  // any free port: never collides with a service's own
  const bool ok = inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) == 1 &&
                  bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

bool wait_for_bindable(const std::string& ip, int timeout_s) {
  const auto deadline = clock::monotonic() + std::chrono::seconds(timeout_s > 0 ? timeout_s : 0);
  while (true) {
    if (ip_bindable(ip)) return true;
    if (clock::monotonic() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

std::string resolve_bind_address(const std::string& preferred, int timeout_s) {
  if (wait_for_bindable(preferred, timeout_s)) return preferred;
  log.error(
      "bind: {} never became bindable after {}s — falling back to 0.0.0.0 so this service stays reachable. Check "
      "the LAN interface + its NetworkManager profile.",
      preferred, timeout_s);
  return "0.0.0.0";
}

std::string sbc_ip_or_fallback() {
  try {
    return lan_settings::sbc_ip();
  } catch (const std::exception&) {
    return lan_settings::FALLBACK_SBC_IP;
  }
}

// ---- WAN admin access ------------------------------------------------------

bool _is_rfc1918(std::uint32_t addr) {
  for (const auto& net : RFC1918_NETS)
    if (net.contains(addr)) return true;
  return false;
}

bool wan_admin_possible() {
  try {
    if (lan_settings::lan_state().degraded) return true;
  } catch (const std::exception&) {
  }
  try {
    return wan_admin_setting();
  } catch (const std::exception&) {
    return false;
  }
}

WanAdminState wan_admin_open() {
  WanAdminState closed;
  bool degraded = false;
  try {
    degraded = lan_settings::lan_state().degraded;
  } catch (const std::exception& e) {
    log.warning("wan-admin: lan_state read failed ({}) — treating as healthy", e.what());
    closed.known = false;
  }
  bool enabled = false;
  try {
    enabled = wan_admin_setting();
  } catch (const std::exception& e) {
    log.warning("wan-admin: setting read failed ({}) — treating as off", e.what());
    closed.known = false;
  }
  if (!degraded && !enabled) return closed;
  const std::string reason = degraded ? "degraded" : "enabled";

  // Only a private WAN address opens: a public or carrier-grade one would
  // put the admin on the internet.
  try {
    const auto addresses = read_wan_ipv4_interfaces();
    for (const auto& entry : addresses.value_or(std::vector<Ipv4Interface>{}))
      if (_is_rfc1918(entry.address))
        return {true, entry.network(), fmt::format("http://{}:8080", entry.ip()), reason};
    if (!addresses || addresses->empty()) {
      closed.known = false;
      log.info(
          "wan-admin: no WAN address yet — staying closed for now (re-checked whenever the ruleset is regenerated)");
    } else {
      log.warning("wan-admin: WAN address is not RFC1918 — refusing to open the admin (public/CGNAT exposure). {}",
                  degraded ? "Recover via a VLAN-10 switch port or replace the LAN adapter."
                           : "The wan_admin_enabled toggle stays inert on a public WAN.");
    }
  } catch (const std::exception& e) {
    log.warning("wan-admin: WAN read failed ({}) — staying closed", e.what());
    closed.known = false;
  }
  return closed;
}

}  // namespace quillet::ifmgr
