#pragma once

// The Network page and its forms: the customer LAN (subnet and port changes
// under a confirmation window, DHCP pool, DNS upstream, static leases,
// walled garden, router-API credentials) and the remote-unit segments.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/pages.h"
#include "admin/route_table.h"
#include "platform/result.h"
#include "web/web.h"

namespace quillet::quillet_admin {

struct Admin;

// ---- What the page shows --------------------------------------------------

// Preset name to its canonical upstream text, in table order.
const std::vector<std::pair<std::string, std::string>>& dns_presets();

nlohmann::ordered_json _lan_subnet_summary(int admin_port);
nlohmann::ordered_json _lan_dhcp_summary();
// Lease lines of the dnsmasq lease file whose IPv4 address lies in
// [start_int, end_int]; 0 when the file cannot be read.
std::int64_t _count_pool_leases(std::uint32_t start_int, std::uint32_t end_int);
nlohmann::ordered_json _lan_dns_summary();
nlohmann::ordered_json _interfaces_summary();

// {"value", "unit"}: whole thousands of kbps in "mbps", else "kbps".
nlohmann::ordered_json _kbps_display(const std::optional<std::int64_t>& kbps);
// A cap's hint: kbps written in the unit chosen beside it ("5 Mbps",
// "3.1 Mbps", "500 kbps").
std::string _cap_hint(std::int64_t kbps, bool mbps);
// One row per stored segment, ascending VLAN. Never throws.
nlohmann::ordered_json _segment_rows();

// The context of network.html (without the layout's globals).
nlohmann::ordered_json network_page_context(const web::Request& request, int admin_port);

// ---- Shared by the forms ---------------------------------------------------

// "systemctl restart quillet-portal", 20 s.
OpResult _restart_portal_after_rebuild();

// The message key of a refused static-lease change.
std::string _map_reservation_error(const std::string& reason);

// (kbps or none, error key or none) of one bandwidth cap field pair.
std::pair<std::optional<std::int64_t>, std::optional<std::string>> _parse_cap(const std::string& value,
                                                                             const std::string& unit);

// The LAN port change's one-off steps, run by the detached command: store
// lan_iface, move the LAN profile, reload the rule file and dnsmasq. Throws
// on the first step that raises.
void run_lan_iface_steps(const std::string& new_iface);
inline constexpr const char* LAN_IFACE_STEP_PROGRAM = "quillet-lan-iface-step";

// ---- Routes -----------------------------------------------------------------

// GET /network.
void register_network_page(Admin& admin);
// The LAN, DHCP and DNS forms, then the segment forms, in the table's order.
void register_network_forms(Admin& admin);
void register_segment_forms(Admin& admin);

}  // namespace quillet::quillet_admin
