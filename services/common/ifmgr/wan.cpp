// The WAN port eth0: switching between the DHCP, static and PPPoE profiles,
// and reading the uplink back.
#include <chrono>

#include "ifmgr/ifmgr.h"
#include "ifmgr/internal.h"
#include "ifmgr/log.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::ifmgr {
namespace {

// Only exit code 0 counts as success. The error text is carried over either way, so a successful
// result can still hold a message.
OpResult as_result(const NmResult& r) { return {r.rc == 0, r.err}; }

// Write the mode's profile, make it the only one that autoconnects, bring it
// up, then drop the other WAN profiles so NetworkManager cannot assume one
// of them at the next boot.
template <class Ensure>
OpResult apply_mode(const std::string& profile, int up_timeout, Ensure ensure) {
  // A failed write returns before any other profile is touched, so the previous mode keeps its
  // autoconnect setting.
  const OpResult written = ensure();
  if (!written.ok) return written;
  _set_autoconnect_for(profile);
  const NmResult up = _nmcli({"connection", "up", profile}, up_timeout);
  // By now autoconnect has already moved to the new profile, and a failed or timed-out bring-up
  // does not move it back. Returning here keeps the other WAN profiles from being deleted.
  if (up.rc != 0) return {false, up.err};
  // Runs only after a successful bring-up. A deletion that fails is logged and does not change the
  // result.
  delete_inactive_wan(profile);
  return {true, up.err};
}

}  // namespace

// ---- WAN modes -------------------------------------------------------------

OpResult _ensure_dhcp_profile() {
  // An existing profile is modified rather than added again, which would create a second
  // connection of the same name. The empty address, gateway and DNS values clear whatever static
  // settings the profile held.
  if (_profile_exists(WAN_PROFILE_DHCP))
    return as_result(_nmcli({"connection", "modify", WAN_PROFILE_DHCP, "ipv4.method", "auto", "ipv4.addresses", "",
                             "ipv4.gateway", "", "ipv4.dns", "", "connection.autoconnect", "yes"}));
  return as_result(_nmcli({"connection", "add", "type", "ethernet", "con-name", WAN_PROFILE_DHCP, "ifname", "eth0",
                           "ipv4.method", "auto", "connection.autoconnect", "yes"}));
}

// The profile is written with autoconnect off; in apply_mode, _set_autoconnect_for turns it on
// once the write has succeeded. An empty dns_csv is passed on as an empty value, which clears
// earlier servers when the profile already exists.
OpResult _ensure_static_profile(const std::string& address, const std::string& gateway, const std::string& dns_csv) {
  if (_profile_exists(WAN_PROFILE_STATIC))
    return as_result(_nmcli({"connection", "modify", WAN_PROFILE_STATIC, "ipv4.method", "manual", "ipv4.addresses",
                             address, "ipv4.gateway", gateway, "ipv4.dns", dns_csv, "connection.autoconnect", "no"}));
  return as_result(_nmcli({"connection", "add", "type", "ethernet", "con-name", WAN_PROFILE_STATIC, "ifname", "eth0",
                           "ipv4.method", "manual", "ipv4.addresses", address, "ipv4.gateway", gateway, "ipv4.dns",
                           dns_csv, "connection.autoconnect", "no"}));
}

// Modifying replaces just the credentials and autoconnect, leaving the type and interface as they
// were. User name and password are each one element of the argument list, so spaces and quotes in
// them need no escaping here.
OpResult _ensure_pppoe_profile(const std::string& username, const std::string& password) {
  if (_profile_exists(WAN_PROFILE_PPPOE))
    return as_result(_nmcli({"connection", "modify", WAN_PROFILE_PPPOE, "pppoe.username", username, "pppoe.password",
                             password, "connection.autoconnect", "no"}));
  return as_result(_nmcli({"connection", "add", "type", "pppoe", "con-name", WAN_PROFILE_PPPOE, "ifname", "eth0",
                           "pppoe.username", username, "pppoe.password", password, "connection.autoconnect", "no"}));
}

// Goes through all WAN profiles and skips those that do not exist. A name outside WAN_PROFILES
// matches none of them, so every existing one is set to "no". The results of the modify calls are
// not checked.
void _set_autoconnect_for(const std::string& active_profile) {
  for (const auto& name : WAN_PROFILES) {
    if (!_profile_exists(name)) continue;
    _nmcli({"connection", "modify", name, "connection.autoconnect", name == active_profile ? "yes" : "no"});
  }
}

// Considers only names in WAN_PROFILES, so other connections on eth0 stay. If keep is not one of
// those names, every existing WAN profile is deleted. One failure does not stop the loop.
void delete_inactive_wan(const std::string& keep) {
  for (const auto& name : WAN_PROFILES) {
    if (name == keep || !_profile_exists(name)) continue;
    const NmResult r = _nmcli({"connection", "delete", name});
    if (r.rc == 0)
      log.info("deleted inactive WAN profile {}", name);
    else
      log.warning("delete inactive {} failed: {}", name, r.err);
  }
}

// The number is the bring-up limit in seconds; PPPoE below gets 45 instead of 30.
OpResult apply_dhcp() { return apply_mode(WAN_PROFILE_DHCP, 30, [] { return _ensure_dhcp_profile(); }); }

OpResult apply_static(const std::string& address, const std::string& gateway, const std::vector<std::string>& dns_list) {
  std::string dns_csv;
  for (std::size_t i = 0; i < dns_list.size(); ++i) dns_csv += (i > 0 ? "," : "") + dns_list[i];
  return apply_mode(WAN_PROFILE_STATIC, 30, [&] { return _ensure_static_profile(address, gateway, dns_csv); });
}

OpResult apply_pppoe(const std::string& username, const std::string& password) {
  return apply_mode(WAN_PROFILE_PPPOE, 45, [&] { return _ensure_pppoe_profile(username, password); });
}

// ---- WAN read-back ---------------------------------------------------------

std::optional<std::string> active_eth0_profile() {
  const NmResult r = _nmcli({"-t", "-f", "NAME,DEVICE", "connection", "show", "--active"});
  if (r.rc != 0) return std::nullopt;
  for (const auto& line : detail::split_lines(r.out)) {
    if (text::strip(line).empty()) continue;
    // The device is the last field and a name may itself contain colons, so the search starts from
    // the right. The comparison is exact: "eth0.10" does not match.
    const auto colon = line.rfind(':');
    if (colon == std::string::npos || line.substr(colon + 1) != "eth0") continue;
    // Terse output writes a colon inside a value as "\:".
    std::string name;
    const std::string escaped = line.substr(0, colon);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      // Skips the backslash so that only the colon is appended: "my\:wan\:x" becomes "my:wan:x". A
      // backslash before any other character is kept.
      if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == ':') ++i;
      name += escaped[i];
    }
    return name;
  }
  return std::nullopt;
}

std::string wan_mode(const std::optional<std::string>& profile) {
  // Only an absent profile triggers a lookup. An empty string counts as given, so it runs no
  // command and maps to "unknown".
  const std::optional<std::string> name = profile ? profile : active_eth0_profile();
  const auto it = MODE_FROM_PROFILE.find(name.value_or(""));
  return it == MODE_FROM_PROFILE.end() ? "unknown" : it->second;
}

WanState wan_state() {
  WanState state;
  state.profile = active_eth0_profile();
  // If no profile was found, wan_mode receives an absent value and queries nmcli a second time.
  state.mode = wan_mode(state.profile);

  // The address and link reads are independent: if one fails, its fields keep their defaults and
  // the other is still used.
  const NmResult ip4 = _nmcli({"-g", "IP4.ADDRESS,IP4.GATEWAY,IP4.DNS", "device", "show", "eth0"});
  if (ip4.rc == 0) {
    const auto lines = detail::split_lines(ip4.out);
    if (lines.size() > 0 && !text::strip(lines[0]).empty()) state.address = text::strip(lines[0]);
    if (lines.size() > 1 && !text::strip(lines[1]).empty()) state.gateway = text::strip(lines[1]);
    if (lines.size() > 2 && !text::strip(lines[2]).empty()) {
      std::size_t start = 0;
      while (start <= lines[2].size()) {
        auto bar = lines[2].find('|', start);
        if (bar == std::string::npos) bar = lines[2].size();
        const std::string server = text::strip(lines[2].substr(start, bar - start));
        if (!server.empty()) state.dns.push_back(server);
        start = bar + 1;
      }
    }
  }

  const NmResult general = _nmcli({"-g", "GENERAL.STATE", "device", "show", "eth0"});
  if (general.rc == 0) {
    const std::string link = text::strip(general.out);
    state.link_state = link.empty() ? "unknown" : link;
    // The opening parenthesis matters: "30 (disconnected)" contains "connected)" but not
    // "(connected)".
    state.link_up = link.find("(connected)") != std::string::npos;
  }
  return state;
}

std::vector<Ipv4Interface> wan_ipv4_interfaces() {
  // Turns a failed read into an empty list; callers that must tell failure from no addresses use
  // read_wan_ipv4_interfaces.
  return read_wan_ipv4_interfaces().value_or(std::vector<Ipv4Interface>{});
}

std::optional<std::vector<Ipv4Interface>> read_wan_ipv4_interfaces() {
  const NmResult r = _nmcli({"-g", "IP4.ADDRESS", "device", "show", "eth0"});
  if (r.rc != 0) return std::nullopt;
  std::string out = r.out;
  // Turning bars into newlines lets one loop handle addresses that share a line as well as those
  // on lines of their own.
  for (char& c : out)
    if (c == '|') c = '\n';
  std::vector<Ipv4Interface> found;
  for (const auto& line : detail::split_lines(out)) {
    const std::string piece = text::strip(line);
    if (piece.empty()) continue;
    // Text that does not parse is dropped without failing the read; order and duplicates are kept.
    if (const auto entry = detail::parse_ipv4_interface(piece)) found.push_back(*entry);
  }
  return found;
}

std::optional<WanStaticDetails> static_profile_details() {
  if (!_profile_exists(WAN_PROFILE_STATIC)) return std::nullopt;
  const NmResult r =
      _nmcli({"-g", "ipv4.addresses,ipv4.gateway,ipv4.dns", "connection", "show", WAN_PROFILE_STATIC});
  if (r.rc != 0) return std::nullopt;
  const auto lines = detail::split_lines(r.out);
  // A missing trailing line reads as empty text, so a profile without DNS still yields details.
  auto line = [&](std::size_t i) { return i < lines.size() ? text::strip(lines[i]) : std::string(); };
  return WanStaticDetails{line(0), line(1), line(2)};
}

std::optional<WanPppoeDetails> pppoe_profile_details() {
  if (!_profile_exists(WAN_PROFILE_PPPOE)) return std::nullopt;
  // Asks for the user name alone, so the stored password never enters the result.
  const NmResult r = _nmcli({"-g", "pppoe.username", "connection", "show", WAN_PROFILE_PPPOE});
  if (r.rc != 0) return std::nullopt;
  return WanPppoeDetails{text::strip(r.out)};
}

bool internet_reachable(int timeout_s) {
  try {
    // The process limit is one second longer than ping's own reply wait, so ping normally reports
    // a lost reply itself before it is stopped. The numeric target keeps name resolution out of
    // the check.
    const auto r = command::run({"ping", "-c", "1", "-W", std::to_string(timeout_s), "1.1.1.1"},
                                std::chrono::seconds(timeout_s + 1));
    // A ping that ran and got no answer is an ordinary false and is not logged; only a run that
    // did not exit normally, or an exception, produces a warning.
    if (r.outcome == command::Outcome::Exited) return r.exit_code == 0;
    log.warning("internet_reachable check failed: {}", r.error);
  } catch (const std::exception& e) {
    log.warning("internet_reachable check failed: {}", e.what());
  }
  return false;
}

}  // namespace quillet::ifmgr
