// What the Network page shows of the customer LAN: subnet and pending
// change, DHCP pool and its occupancy, DNS upstream, and the ports.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "admin/messages/messages.h"
#include "admin/network/network.h"
#include "admin/system/system.h"
#include "device_census/device_census.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "lan_settings/lan_settings.h"
#include "lan_staging/lan_staging.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "settings_store/ipv4.h"
#include "settings_store/settings_store.h"
#include "static_leases/static_leases.h"

namespace quillet::quillet_admin {
namespace ipv4 = settings_store::ipv4;
namespace {

// A key with no value comes back as empty text, so callers treat unset and stored-empty settings
// alike.
std::string setting_text(const char* key) {
  const auto value = settings_store::get(key);
  return value ? value->to_text() : std::string();
}

// The first host of text read as a network with host bits allowed; "" when
// it is no network or the host would leave the IPv4 range.
std::string first_host(const std::string& text) {
  const auto net = ipv4::parse_network(text);
  if (!net || net->address == 0xFFFFFFFFu) return "";
  return ipv4::format_address(net->address + 1);
}

nlohmann::ordered_json pending_json(const lan_staging::PendingLanChange& p) {
  return {{"old", p.old},
          {"new", p.new_},
          {"deadline", p.deadline},
          {"seconds_remaining", p.seconds_remaining},
          {"expired", p.expired},
          {"kind", p.kind}};
}

std::vector<std::string> split_upstream(const std::string& raw) {
  std::vector<std::string> out;
  std::stringstream in(raw);
  std::string item;
  while (std::getline(in, item, ',')) {
    item = text::strip(item);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

// Each address list must be written as _lan_dns_summary joins it, with a comma and one space,
// because the match is on the exact text. The static local is built on the first call and lives
// until exit, so the returned reference stays valid.
const std::vector<std::pair<std::string, std::string>>& dns_presets() {
  static const std::vector<std::pair<std::string, std::string>> presets = {{"google", "8.8.8.8, 8.8.4.4"}};
  return presets;
}

nlohmann::ordered_json _lan_subnet_summary(int admin_port) {
  const std::string subnet = lan_settings::subnet_str();
  const std::string sbc_ip = lan_settings::sbc_ip();
  const auto pending = lan_staging::get_active();
  nlohmann::ordered_json view = nullptr;
  if (pending) {
    // Any active change is taken, an interface swap included. An interface name is no network, so
    // first_host then gives "" and the confirm URL is left empty as well.
    const std::string new_sbc_ip = first_host(pending->new_);
    view = {{"old", pending->old},
            {"new", pending->new_},
            {"new_sbc_ip", new_sbc_ip},
            {"seconds_remaining", pending->seconds_remaining},
            {"expired", pending->expired},
            {"new_admin_url",
             new_sbc_ip.empty() ? "" : "http://" + new_sbc_ip + ":" + std::to_string(admin_port) + "/system"}};
  }
  // The window is in whole minutes, rounded down but at least 1, so one shorter than a minute does
  // not show as 0; 300 seconds show as 5.
  return {{"subnet", subnet},
          {"sbc_ip", sbc_ip},
          {"admin_port", admin_port},
          {"default", lan_settings::FALLBACK_SUBNET},
          {"confirm_window_minutes", std::max<std::int64_t>(lan_staging::DEFAULT_CONFIRM_WINDOW_S / 60, 1)},
          {"pending", view}};
}

std::int64_t _count_pool_leases(std::uint32_t start_int, std::uint32_t end_int) {
  std::ifstream in(dnsmasq_writer::LEASE_FILE);
  if (!in) return 0;
  std::int64_t count = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string expiry, mac, ip;
    // The address is the third field. Shorter lines, such as a two-field "duid" line, are skipped
    // here, and an IPv6 lease falls out at the next step, where it does not parse as an IPv4
    // address.
    if (!(fields >> expiry >> mac >> ip)) continue;
    const auto address = ipv4::parse_address(ip);
    if (address && *address >= start_int && *address <= end_int) ++count;
  }
  // Plain end of file does not set badbit; a read error does, and then the partial count is
  // dropped instead of being shown as the occupancy.
  if (in.bad()) return 0;
  return count;
}

nlohmann::ordered_json _lan_dhcp_summary() {
  std::string fallback_start = "10.0.10.100", fallback_end = "10.0.10.250";
  const auto net = lan_settings::network();
  if (net.prefix_len <= 24) {
    fallback_start = ipv4::format_address(net.address + 100);
    fallback_end = ipv4::format_address(net.address + 250);
  }
  std::string start = text::strip(setting_text("lan_dhcp_pool_start"));
  std::string end = text::strip(setting_text("lan_dhcp_pool_end"));
  if (start.empty()) start = fallback_start;
  if (end.empty()) end = fallback_end;
  std::int64_t size = 0, used = 0;
  const auto s = ipv4::parse_address(start), e = ipv4::parse_address(end);
  if (s && e) {
    // Both ends count: .100 to .250 is 151 addresses. The subtraction is done in 64 bits because
    // unsigned 32-bit values would wrap when the end is below the start; .200 to .150 gives -49,
    // clamped to 0.
    size = std::max<std::int64_t>(static_cast<std::int64_t>(*e) - static_cast<std::int64_t>(*s) + 1, 0);
    used = _count_pool_leases(*s, *e);
  }
  std::string hours = setting_text("lan_dhcp_lease_hours");
  if (hours.empty()) hours = "12";
  return {{"start", start}, {"end", end}, {"size", size}, {"used", used}, {"lease_hours", hours}};
}

nlohmann::ordered_json _lan_dns_summary() {
  std::string raw = text::strip(setting_text("lan_dns_upstream"));
  if (raw.empty()) {
    const auto& catalogue = settings_store::SETTINGS_BY_KEY();
    const auto it = catalogue.find("lan_dns_upstream");
    raw = it != catalogue.end() ? it->second->default_value.to_text() : "8.8.8.8, 8.8.4.4";
  }
  const auto ips = split_upstream(raw);
  std::string value;
  for (const auto& ip : ips) value += (value.empty() ? "" : ", ") + ip;
  std::string preset = "custom";
  for (const auto& [name, canonical] : dns_presets())
    if (canonical == value) {
      preset = name;
      break;
    }
  return {{"value", value}, {"preset", preset}, {"ips", ips}, {"is_custom", preset == "custom"}};
}

nlohmann::ordered_json _interfaces_summary() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::vector<std::string> candidates;
  try {
    for (const auto& iface : device_census::list_interfaces()) {
      list.push_back({{"name", iface.name},
                      {"mac", iface.mac},
                      {"carrier", iface.carrier},
                      {"speed_mbps", iface.speed_mbps},
                      {"driver", iface.driver},
                      {"is_usb", iface.is_usb},
                      {"ipv4", iface.ipv4},
                      {"role", iface.role},
                      {"role_detail", iface.role_detail},
                      {"vlans", iface.vlans}});
      // WAN ports and those whose carrier reads "missing" stay in the list for display but are not
      // offered as candidates by this loop.
      if (iface.role != "wan" && iface.carrier != "missing") candidates.push_back(iface.name);
    }
  } catch (const std::exception& e) {
    logging::warning("interfaces summary: enumeration failed: {}", e.what());
    // The failure may come halfway through, so the rows and names gathered so far are dropped: the
    // page shows no ports rather than some of them.
    list = nlohmann::ordered_json::array();
    candidates.clear();
  }
  lan_settings::LanState lan;
  try {
    lan = lan_settings::lan_state();
  } catch (const std::exception&) {
    lan = {};
  }
  const std::string mgmt = lan_settings::fallback_lan_iface();
  const auto add = [&](const std::string& name) {
    if (!name.empty() && std::find(candidates.begin(), candidates.end(), name) == candidates.end())
      candidates.push_back(name);
  };
  // These two are offered even if the loop left them out or enumeration failed, so the interface
  // now chosen can still be found among the candidates. add skips empty names and duplicates; the
  // sort comes last so that it places these too.
  add(mgmt);
  add(lan.intent);
  std::sort(candidates.begin(), candidates.end());
  nlohmann::ordered_json pending = nullptr;
  const auto active = lan_staging::get_active();
  // get_active also returns a staged subnet change, which _lan_subnet_summary reports; here that
  // leaves pending null.
  if (active && active->kind == lan_staging::KIND_IFACE) pending = pending_json(*active);
  return {{"list", list},         {"candidates", candidates}, {"intent", lan.intent},
          {"effective", lan.effective}, {"degraded", lan.degraded}, {"mgmt_vlan_iface", mgmt},
          {"pending", pending}};
}

nlohmann::ordered_json network_page_context(const web::Request& request, int admin_port) {
  // An absent message is null, as on every admin page, so the layout shows
  // no empty message box.
  const auto messages = page_messages(request, system_messages());
  nlohmann::ordered_json context;
  context["title"] = page_title("Network");
  // This must equal a section key in pages.cpp, since add_navigation marks the menu entry by it.
  context["current_page"] = "network";
  context["flash_msg"] = messages["flash_msg"];
  context["error_msg"] = messages["error_msg"];
  // The raw key is passed on even when the table has no text for it, so error_key can be set while
  // error_msg is null.
  context["error_key"] = web::query_field(request, "error").value_or("");
  context["segments"] = _segment_rows();
  context["primary_subnet"] = lan_settings::subnet_str();
  context["rosapi_user"] = setting_text("rosapi_user");
  // The operator sets remote units up with it, so it is shown here, behind
  // a click; nowhere else.
  context["rosapi_pass"] = setting_text("rosapi_pass");
  context["factory_api_password"] = _factory_api_password();
  context["walled_garden_enabled"] = settings_store::get("walled_garden_enabled").value_or(false).boolean();
  context["walled_garden_domains"] = setting_text("walled_garden_domains");
  nlohmann::ordered_json data;
  data["lan"] = _lan_subnet_summary(admin_port);
  data["lan_dns"] = _lan_dns_summary();
  data["lan_dhcp"] = _lan_dhcp_summary();
  data["ifaces"] = _interfaces_summary();
  context["data"] = std::move(data);
  // The page lists the static leases so that they can be edited and deleted.
  nlohmann::ordered_json reservations = nlohmann::ordered_json::array();
  for (const auto& lease : static_leases::list_all())
    reservations.push_back({{"id", lease.id}, {"mac", lease.mac}, {"ip", lease.ip}, {"label", lease.label}});
  context["reservations"] = std::move(reservations);
  // Every device that holds a lease now, with a Pin where it has no
  // reservation yet: pinning keeps it on the address it holds, which may lie
  // inside the pool (the add form refuses those).
  nlohmann::ordered_json leases = nlohmann::ordered_json::array();
  for (const auto& device : device_census::list_devices())
    if (!device.current_ip.empty())
      leases.push_back({{"mac", device.mac},
                        {"ip", device.current_ip},
                        {"hostname", device.hostname},
                        {"reserved", device.type == "reserved"},
                        {"can_pin", device.can_pin}});
  context["leases"] = std::move(leases);
  return context;
}

}  // namespace quillet::quillet_admin
