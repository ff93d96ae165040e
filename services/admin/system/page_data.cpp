// The System page's record, rebuilt on every load.
#include <sys/utsname.h>

#include <ctime>
#include <future>

#include "admin/filters.h"
#include "admin/gpio/header_lines.h"
#include "admin/monitoring/monitoring.h"
#include "admin/network/network.h"
#include "admin/system/system.h"
#include "ifmgr/ifmgr.h"
#include "platform/version.h"
#include "remote_units/remote_units.h"
#include "remote_units/unit_logins.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using json = nlohmann::ordered_json;

// An unset value becomes JSON null rather than a missing key, so wan_ip and wan_subnet are present
// in the record even when the uplink has no address.
json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

// Multiplies before it divides, so the result is a whole percent rounded down: 1 of 3 gives 33. A
// total of 0 gives 0 instead of a division by zero.
std::int64_t percent(std::int64_t part, std::int64_t total) { return total > 0 ? part * 100 / total : 0; }

json collision_json(const WanCollision& c) {
  json conflicts = json::array();
  for (const auto& conflict : c.conflicts) conflicts.push_back({{"label", conflict.label}, {"subnet", conflict.subnet}});
  return {{"collision", c.collision},
          {"wan_ip", optional_text(c.wan_ip)},
          {"wan_subnet", optional_text(c.wan_subnet)},
          {"conflicts", conflicts}};
}

json timezone_json(const TimezoneSummary& tz) {
  json options = json::array();
  // A current zone outside this table leaves the options all unselected; the zone itself still
  // reaches the page as current.
  for (const auto& [zone, label] : _TIMEZONE_OPTIONS)
    options.push_back({{"zone", zone}, {"label", label}, {"selected", zone == tz.current}});
  return {{"current", tz.current}, {"options", options}, {"is_custom", tz.is_custom}};
}

// The stored outcome of the last update check, in words.
std::string ota_result_text(const std::string& result) {
  // A result not listed here is shown as it stands. That covers "installing", which install_update
  // stores when it starts an upgrade.
  if (result == "never") return "not checked yet";
  if (result == "up_to_date") return "up to date";
  if (result == "update_available") return "update available";
  if (result == "error") return "failed";
  return result;
}

}  // namespace

// Returns plain false once the password differs from the catalogue's default, otherwise an object
// with the units that log in with it. Callers must expect both shapes.
nlohmann::ordered_json _factory_api_password() {
  const auto& catalogue = settings_store::SETTINGS_BY_KEY();
  if (settings_store::get("rosapi_pass") != catalogue.at("rosapi_pass")->default_value) return false;
  json units = json::array();
  // Logins that cannot be read count as none: the warning still appears, only without units.
  for (const auto& login : remote_units::read_logins().value_or(std::vector<remote_units::UnitLogin>{})) {
    if (!login.factory_password) continue;
    const std::time_t at = static_cast<std::time_t>(login.logged_in_at);
    // The buffer starts empty, so a time that cannot be converted gives an empty "when". The
    // format fills 16 characters of the 32.
    std::tm local{};
    char when[32] = "";
    if (localtime_r(&at, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
    units.push_back({{"ip", login.ip},
                     {"mac", login.mac.empty() ? "no MAC seen" : login.mac},
                     {"where", login.vlan == remote_units::VLAN_BASE ? std::string("the box's LAN")
                                                                     : "VLAN " + std::to_string(login.vlan)},
                     {"when", when}});
  }
  // Read before the move below. The initializer list is evaluated left to right, so asking units
  // there would find it already emptied.
  const bool has_units = !units.empty();
  return {{"units", std::move(units)}, {"has_units", has_units}};
}

// Starts six readings on threads of their own, does the local ones meanwhile and collects each
// future where its entry is filled. The order of the data[...] assignments is the order of the
// record's keys, which page_test.cpp checks. An exception in a reading comes out of its get(), and
// the futures' destructors wait for the threads still running.
json load_system_data(int admin_port) {
  // The readings that wait on processes of their own run beside each other
  // and the rest: the ping (up to 3 s without internet), the unit states and
  // the uplink's nmcli reads (its state, its two profiles and its
  // addresses), which take most of a view's time one after another.
  auto internet_ok = std::async(std::launch::async, [] { return ifmgr::internet_reachable(2); });
  auto services_status = std::async(std::launch::async, [] { return _services_status(); });
  auto wan = std::async(std::launch::async, [] { return ifmgr::wan_state(); });
  auto static_profile = std::async(std::launch::async, [] { return ifmgr::static_profile_details(); });
  auto pppoe_profile = std::async(std::launch::async, [] { return ifmgr::pppoe_profile_details(); });
  auto wan_addresses = std::async(std::launch::async, [] { return _wan_addresses(); });
  // Zeroed first, so a failing uname leaves empty strings rather than stray bytes.
  utsname host{};
  uname(&host);
  const MemInfo mem = read_meminfo();
  const DiskUsage disk = read_disk_usage("/");

  json data;
  data["hostname"] = host.nodename;
  data["kernel"] = std::string(host.sysname) + " " + host.release + " (" + host.machine + ")";
  data["uptime"] = fmt_duration_short(read_uptime_seconds());
  // Over the time since this admin's previous reading (the dashboard's
  // poll, the last view) when that is recent: no 0.1 s sample then.
  data["cpu"]["used_pct"] = read_cpu_all_since_last().overall;
  // A box without a readable temperature gets null here, not 0, which would pass for a real
  // reading.
  const auto temp = read_cpu_temp_c();
  data["cpu"]["temp_c"] = temp ? json(*temp) : json();
  // Used memory is the total less what is available, not less what is free: 1000 in total with 250
  // available shows 75 percent.
  data["mem"] = {{"total_h", fmt_bytes(mem.total)},
                 {"available_h", fmt_bytes(mem.available)},
                 {"used_pct", percent(mem.total - mem.available, mem.total)}};
  data["disk"] = {{"total_h", fmt_bytes(disk.total)}, {"free_h", fmt_bytes(disk.free)},
                  {"used_pct", percent(disk.used, disk.total)}};
  const auto conntrack = read_conntrack();
  data["conntrack"] =
      conntrack ? json{{"count", conntrack->count}, {"max", conntrack->max}, {"pct", conntrack->pct}} : json();
  data["wan"] = wan_state_json(wan.get());
  // A missing profile gives an empty object, where conntrack gives null; the same holds for
  // wan_pppoe.
  const auto st = static_profile.get();
  data["wan_static"] = st ? json{{"address", st->address}, {"gateway", st->gateway}, {"dns", st->dns}} : json::object();
  const auto pppoe = pppoe_profile.get();
  data["wan_pppoe"] = pppoe ? json{{"username", pppoe->username}} : json::object();
  data["internet_ok"] = internet_ok.get();
  // Kept in a local because a future hands out its value only once, and both the collision check
  // and the WAN admin summary need the addresses.
  const auto wans = wan_addresses.get();
  data["wan_collision"] = collision_json(_wan_lan_collision(wans));
  data["factory_api_password"] = _factory_api_password();
  data["lan"] = _lan_subnet_summary(admin_port);
  data["lan_dns"] = _lan_dns_summary();
  data["lan_dhcp"] = _lan_dhcp_summary();
  data["timezone"] = timezone_json(_timezone_summary());
  const auto wa = _wan_admin_summary(wans);
  data["wan_admin"] = {{"enabled", wa.enabled}, {"active", wa.active}, {"reason", wa.reason},
                       {"url", wa.url},         {"wan_ip", wa.wan_ip}, {"blocked", wa.blocked}};
  const auto sv = _sub_vendo_admin_summary();
  data["sub_vendo_admin"] = {{"allowed", sv.allowed}, {"has_segments", sv.has_segments}};
  json services = json::array();
  for (const auto& s : services_status.get()) services.push_back({{"unit", s.unit}, {"active", s.active}, {"restartable", s.restartable}});
  data["services"] = services;
  // Reads the saved outcome of the last check. Loading the page starts no new one, so it does not
  // wait on apt.
  const auto ota = _ota_load_status();
  data["ota"] = {{"last_check_at", ota.last_check_at},
                 {"checked_at", _format_localtime(ota.last_check_at)},
                 {"result", ota.result},
                 {"result_text", ota_result_text(ota.result)},
                 {"available_version", ota.available_version},
                 {"error", ota.error},
                 {"update_available", ota.result == "update_available"}};
  data["current_version"] = SBC_VERSION;
  data["gpio"] = gpio_page_data();
  return data;
}

}  // namespace quillet::quillet_admin
