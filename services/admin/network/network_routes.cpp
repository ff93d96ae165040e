// The Network page and its forms in the route table.
#include "admin/network/forms.h"
#include "admin/service.h"

namespace quillet::quillet_admin {
namespace {

// LAN and SEGMENTS fill the last member of the route entries below: LAN for the page and the
// customer LAN forms, SEGMENTS for the remote-unit forms.
constexpr int LAN = 25;
constexpr int SEGMENTS = 26;

// A required text field. A request that leaves it out is answered 422 before the handler runs,
// while an empty value still reaches the handler, which has to refuse it itself.
Field form(const std::string& name) { return {FieldSource::Form, name}; }
// The false marks the field as not required: when the form omits it, the handler reads the
// fallback instead. This suits checkboxes, which browsers leave out of the body when unticked.
Field optional_form(const std::string& name, const std::string& fallback = "") {
  return {FieldSource::Form, name, FieldType::Text, false, fallback};
}
// The name has to match the {placeholder} in the route's pattern. Handlers read the value with
// fields.integer under the same name.
Field path_integer(const std::string& name) { return {FieldSource::Path, name, FieldType::Integer}; }

// A handler that needs the admin (templates, listening port).
RouteHandler with_admin(Admin& admin,
                        void (*handler)(const Admin&, const web::Request&, const Fields&, web::Response&)) {
  // The admin is held by reference and the handler by pointer value, so the admin must outlive the
  // returned closure. The closures are stored in that same admin's route table.
  return [&admin, handler](const web::Request& req, const Fields& fields, web::Response& res) {
    handler(admin, req, fields, res);
  };
}

}  // namespace

void register_network_page(Admin& admin) {
  // The page enumerates the ports and takes the device census, which run
  // external commands: it only reads, so it stays off the handler lock.
  admin.routes.add({"GET", "/network", "network_page", {}, LAN},
                   [&admin](const web::Request& req, const Fields&, web::Response& res) {
                     // The login check comes before the context is built, so a refused request
                     // runs none of the external commands. On refusal the answer is left to
                     // require_login.
                     if (!require_login(req, res)) return;
                     render_page(admin, res, "network.html", network_page_context(req, admin.bind_port));
                   },
                   web::Locking::Unlocked);
}

void register_network_forms(Admin& admin) {
  auto& r = admin.routes;
  // A form sent with neither field reaches the handler as preset "google" with an empty
  // custom_ips.
  r.add({"POST", "/system/dns", "system_dns", {optional_form("preset", "google"), optional_form("custom_ips")}, LAN},
        system_dns);
  r.add({"POST", "/network/api-credentials", "network_api_credentials",
         {optional_form("api_user"), optional_form("api_pass")}, LAN},
        network_api_credentials);
  r.add({"POST", "/network/walled-garden", "network_walled_garden",
         {optional_form("walled_garden_enabled"), optional_form("walled_garden_domains")}, LAN},
        network_walled_garden);
  r.add({"POST", "/system/lan-subnet", "system_lan_subnet", {form("lan_subnet")}, LAN},
        with_admin(admin, system_lan_subnet));
  // Confirming takes no fields and no admin, whereas the subnet change and the revert are wrapped
  // to receive it.
  r.add({"POST", "/system/lan-subnet/confirm", "system_lan_subnet_confirm", {}, LAN}, system_lan_subnet_confirm);
  r.add({"POST", "/network/lan-iface", "network_lan_iface", {form("iface")}, LAN},
        with_admin(admin, network_lan_iface));
  r.add({"POST", "/network/lan-iface/confirm", "network_lan_iface_confirm", {}, LAN}, network_lan_iface_confirm);
  r.add({"POST", "/system/lan-subnet/revert", "system_lan_subnet_revert", {}, LAN},
        with_admin(admin, system_lan_subnet_revert));
  r.add({"POST", "/system/dhcp-pool", "system_dhcp_pool",
         {form("pool_start"), form("pool_end"), optional_form("lease_hours", "12")}, LAN},
        system_dhcp_pool);
  // Add, pin and edit share this one list, so a field added here reaches all three handlers.
  const std::vector<Field> lease_fields = {form("mac"), form("ip"), optional_form("label")};
  r.add({"POST", "/network/reservation/add", "network_res_add", lease_fields, LAN}, network_res_add);
  r.add({"POST", "/network/reservation/pin", "network_res_pin", lease_fields, LAN}, network_res_pin);
  // Edit takes the reservation's id from the path and then the same three form fields as add.
  std::vector<Field> edit_fields = {path_integer("res_id")};
  edit_fields.insert(edit_fields.end(), lease_fields.begin(), lease_fields.end());
  r.add({"POST", "/network/reservation/{res_id}/edit", "network_res_edit", edit_fields, LAN}, network_res_edit);
  r.add({"POST", "/network/reservation/{res_id}/delete", "network_res_delete", {path_integer("res_id")}, LAN},
        network_res_delete);
  r.add({"POST", "/network/lease/release", "network_lease_release", {form("mac")}, LAN}, network_lease_release);
}

void register_segment_forms(Admin& admin) {
  auto& r = admin.routes;
  // Here the VLAN is typed by the user, so it stays text and the handler validates it with its own
  // messages. In the other segment routes it is an integer from the path.
  r.add({"POST", "/network/segment/add", "network_segment_add", {form("vlan_id")}, SEGMENTS}, network_segment_add);
  r.add({"POST", "/network/segment/{vlan_id}/delete", "network_segment_delete", {path_integer("vlan_id")}, SEGMENTS},
        network_segment_delete);
  r.add({"POST", "/network/segment/{vlan_id}/pool", "network_segment_pool",
         {path_integer("vlan_id"), form("pool_start_octet"), form("pool_end_octet")}, SEGMENTS},
        network_segment_pool);
  // These names must stay equal to the prefixes in network_segment_bandwidth joined with "_value"
  // and "_unit". An omitted value reads as blank, which clears that cap, and an omitted unit reads
  // as kbps.
  r.add({"POST", "/network/segment/{vlan_id}/bandwidth", "network_segment_bandwidth",
         {path_integer("vlan_id"), optional_form("per_client_down_value"), optional_form("per_client_up_value"),
          optional_form("total_down_value"), optional_form("total_up_value"),
          optional_form("per_client_down_unit", "kbps"), optional_form("per_client_up_unit", "kbps"),
          optional_form("total_down_unit", "kbps"), optional_form("total_up_unit", "kbps")},
         SEGMENTS},
        network_segment_bandwidth);
  // An unticked checkbox sends no field, so "enabled" is optional and its empty fallback switches
  // the flag off.
  r.add({"POST", "/network/segment/{vlan_id}/centralize-vouchers", "network_segment_centralize",
         {path_integer("vlan_id"), optional_form("enabled")}, SEGMENTS},
        network_segment_centralize);
}

}  // namespace quillet::quillet_admin
