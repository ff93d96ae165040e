/*
 * Registers the dashboard, the traffic page and the JSON endpoints they are fed from. The JSON
 * routes share one wrapper that checks the login, runs a producer and sends its record; the two
 * pages check the login themselves and render a template. Routes whose producers may block are
 * registered outside the handler lock, so a slow read does not hold up other requests. The order
 * of the add calls is the order in the admin's table.
 */
#include "admin/monitoring/routes.h"

#include "admin/monitoring/monitoring.h"
#include "admin/box_state.h"
#include "admin/pages.h"
#include "admin/pppoe_sales/business_stats.h"
#include "admin/service.h"
#include "traffic_samples/traffic_samples.h"

namespace quillet::quillet_admin {
namespace {

constexpr int SUBSYSTEM = 20;

// Keyed by the flash query value: /dashboard?flash=wizard_done shows the text, while a key not
// listed here shows nothing.
const MessageTables DASHBOARD_MESSAGES{{{"wizard_done", "Set-up is done: the box is ready for customers."}}, {}};

using Producer = std::function<json(const Fields&)>;

// A JSON endpoint: the login check first, so a refused request moves no
// sample and contacts nothing; then the producer's record, unchanged.
RouteHandler json_endpoint(Producer producer) {
  return [producer = std::move(producer)](const web::Request& request, const Fields& fields, web::Response& response) {
    // On a refusal the check has already filled in the response, a 403 with an error body, so
    // nothing may be written after it.
    if (!require_login_json(request, response)) return;
    web::send_json(response, producer(fields));
  };
}

// The fallback stands in only for an absent parameter: /api/history gives "1h", but
// /api/history?range= passes on the empty string.
Field query_with_default(const char* name, const char* fallback) {
  return {FieldSource::Query, name, FieldType::Text, false, fallback};
}

}  // namespace

// The page handlers keep a reference to admin and run long after this returns, so admin must stay
// alive and in place while its routes are served. Moving an add call changes the table order that
// routes_test.cpp checks by position.
void register_monitoring_routes(Admin& admin) {
  RouteTable& routes = admin.routes;
  // Producers that read counters, sleep for a CPU sample, run timedatectl
  // or the snapshot's sources, or wait on the database run outside the
  // handler lock: their state has locks of its own.
  constexpr auto OWN_THREAD = web::Locking::Unlocked;
  routes.add({"GET", "/dashboard", "dashboard", {}, SUBSYSTEM},
             [&admin](const web::Request& request, const Fields&, web::Response& response) {
               if (!require_login(request, response)) return;
               // Checked after the login, so a visitor who is not logged in is sent to the login
               // page and learns nothing about the set-up.
               if (!wizard_completed()) return web::redirect(response, "/wizard");
               json context = {{"title", page_title("Dashboard")}, {"current_page", "dashboard"}, {"data", load_dashboard_data()}};
               // The wizard's last step lands here: say that set-up is over
               // and where an operator goes next.
               context.update(page_messages(request, DASHBOARD_MESSAGES));
               // Must follow the update above, which supplies flash_msg. The flag is true only
               // when the key matched a listed message.
               context["wizard_done"] = !context["flash_msg"].is_null();
               render_page(admin, response, "dashboard.html", std::move(context));
             },
             OWN_THREAD);
  routes.add({"GET", "/api/wan-throughput", "api_wan_throughput", {}, SUBSYSTEM},
             json_endpoint([](const Fields&) { return json(get_wan_throughput()); }), OWN_THREAD);
  routes.add({"GET", "/api/network-status", "api_network_status", {}, SUBSYSTEM},
             json_endpoint([](const Fields&) { return json(get_network_status()); }), OWN_THREAD);
  routes.add({"GET", "/api/traffic", "api_traffic", {}, SUBSYSTEM}, json_endpoint([](const Fields&) {
               return json{{"clients", get_client_throughput()}};
             }),
             OWN_THREAD);
  routes.add({"GET", "/api/history", "api_history", {query_with_default("range", "1h")}, SUBSYSTEM},
             json_endpoint([](const Fields& fields) { return series_json(traffic_samples::query(fields.text("range"))); }),
             OWN_THREAD);
  routes.add({"GET", "/api/stats", "api_stats", {query_with_default("range", "7d")}, SUBSYSTEM},
             json_endpoint([](const Fields& fields) { return get_business_stats(fields.text("range")); }), OWN_THREAD);
  // Renders only the page's frame and reads no counters, so it does not ask for OWN_THREAD.
  routes.add({"GET", "/traffic", "traffic_page", {}, SUBSYSTEM},
             [&admin](const web::Request& request, const Fields&, web::Response& response) {
               if (!require_login(request, response)) return;
               render_page(admin, response, "traffic.html", {{"title", page_title("Traffic")}, {"current_page", "traffic"}});
             });
  // The list is wrapped in an object, and an empty census gives {"devices":[]}.
  routes.add({"GET", "/api/network/devices", "api_device_census", {}, SUBSYSTEM}, json_endpoint([](const Fields&) {
               json devices = json::array();
               for (const auto& device : device_census::list_devices()) devices.push_back(device_json(device));
               return json{{"devices", std::move(devices)}};
             }),
             OWN_THREAD);
  routes.add({"GET", "/api/network/sub-vendos", "api_network_remote_units", {}, SUBSYSTEM},
             json_endpoint([](const Fields&) {
               json units = json::array();
               for (const auto& entry : device_census::sub_vendo_fleet()) units.push_back(fleet_json(entry));
               return json{{"remote_units", std::move(units)}};
             }),
             OWN_THREAD);
}

}  // namespace quillet::quillet_admin
