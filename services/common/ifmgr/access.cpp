// Where the web services listen, and whether the admin may be reached from
// the WAN side.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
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

// Every IPv4 address the kernel's interfaces hold, with its interface and
// mask; no value when they cannot be read. One netlink dump, no process.
std::optional<std::string> kernel_ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::string found;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char address[INET_ADDRSTRLEN] = {}, mask[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, address, sizeof address);
    if (a->ifa_netmask)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, mask, sizeof mask);
    found += fmt::format("{} {}/{}\n", a->ifa_name, address, mask);
  }
  freeifaddrs(list);
  return found;
}

// The WAN's addresses as NetworkManager gives them. Its answer follows the
// kernel's addresses, so it is asked again only when those changed since
// it last answered: a decision retaken every few seconds runs no nmcli
// while nothing changes. A failed answer is asked again every time.
std::optional<std::vector<Ipv4Interface>> wan_addresses() {
  static std::mutex mutex;
  static std::optional<std::string> answered_at;
  static std::vector<Ipv4Interface> answer;
  const auto kernel = kernel_ipv4_addresses();
  {
    std::lock_guard lock(mutex);
    if (kernel && answered_at == kernel) return answer;
  }
  auto addresses = read_wan_ipv4_interfaces();
  std::lock_guard lock(mutex);
  answered_at = addresses ? kernel : std::nullopt;
  if (addresses) answer = *addresses;
  return addresses;
}

// The decision last logged: each is said once, when it is first taken.
logging::OnChange decision_said;

// A refusal, as said once: another public address is another refusal.
std::string refusal(const std::string& reason, const std::vector<Ipv4Interface>& addresses) {
  std::string decision = "refused " + reason;
  for (const auto& entry : addresses) decision += " " + entry.text();
  return decision;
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
    degraded = lan_settings::read_lan().state.degraded;
  } catch (const std::exception& e) {
    log.warning("wan-admin: lan_state read failed ({}) — treating as healthy", e.what());
    closed.known = false;
  }
  bool enabled = false;
  try {
    enabled = truthy(settings_store::read("wan_admin_enabled"));
  } catch (const std::exception& e) {
    log.warning("wan-admin: setting read failed ({}) — treating as off", e.what());
    closed.known = false;
  }
  if (!degraded && !enabled) {
    decision_said.changed("off");
    return closed;
  }
  const std::string reason = degraded ? "degraded" : "enabled";

  // Only a private WAN address opens: a public or carrier-grade one would
  // put the admin on the internet.
  try {
    const auto addresses = wan_addresses();
    for (const auto& entry : addresses.value_or(std::vector<Ipv4Interface>{}))
      if (_is_rfc1918(entry.address)) {
        WanAdminState open{true, entry.network(), fmt::format("http://{}:8080", entry.ip()), reason};
        decision_said.changed("open " + open.url);
        return open;
      }
    if (!addresses || addresses->empty()) {
      closed.known = false;
      if (decision_said.changed("no address"))
        log.info(
            "wan-admin: no WAN address yet — staying closed for now (re-checked whenever the ruleset is "
            "regenerated)");
    } else if (decision_said.changed(refusal(reason, *addresses))) {
      log.warning("wan-admin: WAN address is not RFC1918 — refusing to open the admin (public/CGNAT exposure). {}",
                  degraded ? "Recover via a VLAN-10 switch port or replace the LAN adapter."
                           : "The wan_admin_enabled toggle stays inert on a public WAN.");
    }
  } catch (const std::exception& e) {
    closed.known = false;
    if (decision_said.changed(std::string("failed ") + e.what()))
      log.warning("wan-admin: WAN read failed ({}) — staying closed", e.what());
  }
  return closed;
}

}  // namespace quillet::ifmgr
