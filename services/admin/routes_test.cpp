// The admin's route table and its doors, answered in process: the
// registered routes against the full table, the login routes, and the
// conventions every page follows.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "admin/login_guard.h"
#include "admin/owner_devices.h"
#include "admin/pages.h"
#include "admin/passwords.h"
#include "admin_fixture.h"
#include "log_capture.h"
#include "netns.h"
#include "running_program.h"
#include "web/same_site.h"
#include "served_app.h"

namespace quillet::quillet_admin {
namespace {

// One declared field as the table writes it.
struct ExpectedField {
  std::string source;  // "path", "query", "form", "file"
  std::string name;
  // True for FieldType::Integer, false for text. A file field is written as false too, because its
  // type keeps the Text default.
  bool integer;
  bool required;
  // Compared for required fields as well, where the table writes an empty string because the
  // routes leave the fallback unset.
  std::string fallback;
  // Memberwise equality is what lets whole vectors of fields, and through them whole routes, be
  // compared in one expectation.
  bool operator==(const ExpectedField&) const = default;
};

// A flattened Route with the source as a word and the type as a bool, so that the table below can
// be written as plain brace lists. as_expected turns a registered Route into this form. It has no
// member for same_site_get; the effect of that flag on the three exports is checked by the
// cross-site test further down.
struct ExpectedRoute {
  std::string method, path, handler;
  std::vector<ExpectedField> fields;
  int subsystem;
  bool operator==(const ExpectedRoute&) const = default;
};

// Lets the test framework print a route as text when a comparison fails. The history route, for
// example, prints as "GET /api/history api_history [20] query:range:text:default=1h". It must stay
// in the namespace of ExpectedRoute, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const ExpectedRoute& r) {
  os << r.method << ' ' << r.path << ' ' << r.handler << " [" << r.subsystem << "]";
  // A required field ends in ":required" and an optional one in its default, so a mismatch in
  // either shows in the printed line.
  for (const auto& f : r.fields)
    os << ' ' << f.source << ':' << f.name << (f.integer ? ":int" : ":text")
       << (f.required ? ":required" : ":default=" + f.fallback);
  return os;
}

// Every admin route in the order of registration.
const std::vector<ExpectedRoute> TABLE = {
    {"GET", "/", "root", {}, 19},
    {"GET", "/login", "login_page", {}, 19},
    {"POST", "/login/setup", "login_setup", {{"form", "password", false, true, ""}, {"form", "password_confirm", false, true, ""}}, 19},
    {"POST", "/login", "login_submit", {{"form", "password", false, true, ""}}, 19},
    {"POST", "/logout", "logout", {}, 19},
    {"GET", "/dashboard", "dashboard", {}, 20},
    {"GET", "/api/wan-throughput", "api_wan_throughput", {}, 20},
    {"GET", "/api/network-status", "api_network_status", {}, 20},
    {"GET", "/api/traffic", "api_traffic", {}, 20},
    {"GET", "/api/history", "api_history", {{"query", "range", false, false, "1h"}}, 20},
    {"GET", "/api/stats", "api_stats", {{"query", "range", false, false, "7d"}}, 20},
    {"GET", "/traffic", "traffic_page", {}, 20},
    {"GET", "/api/network/devices", "api_device_census", {}, 20},
    {"GET", "/api/network/sub-vendos", "api_network_remote_units", {}, 20},
    {"POST", "/network/grant/disconnect", "network_grant_disconnect", {{"form", "vlan", true, true, ""}, {"form", "name", false, true, ""}}, 21},
    {"POST", "/network/grants/clear-inactive", "network_grants_clear_inactive", {}, 21},
    {"POST", "/network/grant/delete", "network_grant_delete", {{"form", "vlan", true, true, ""}, {"form", "name", false, true, ""}}, 21},
    {"GET", "/esp-vouchers", "esp_vouchers_page", {}, 21},
    {"GET", "/network", "network_page", {}, 25},
    {"GET", "/vouchers", "vouchers_page", {}, 21},
    {"POST", "/vouchers/{code}/revoke", "vouchers_revoke", {{"path", "code", false, true, ""}}, 21},
    {"POST", "/vouchers/custom", "vouchers_custom", {{"form", "minutes", true, true, ""}, {"form", "validity_minutes", true, true, ""}, {"form", "shelf_life_minutes", true, false, "0"}, {"form", "paid_pesos", true, false, "0"}, {"form", "code", false, false, ""}}, 21},
    {"POST", "/vouchers/batch", "vouchers_batch", {{"form", "quantity", true, true, ""}, {"form", "minutes", true, true, ""}, {"form", "validity_minutes", true, false, "0"}, {"form", "shelf_life_minutes", true, false, "0"}, {"form", "face_value_pesos", true, false, "0"}}, 21},
    {"GET", "/vouchers/print", "vouchers_print", {}, 21},
    {"POST", "/vouchers/{code}/extend", "vouchers_extend", {{"path", "code", false, true, ""}, {"form", "minutes", true, true, ""}, {"form", "validity_minutes", true, false, "0"}, {"form", "paid_pesos", true, false, "0"}}, 21},
    {"GET", "/rates", "rates_page", {}, 21},
    {"POST", "/rates/add", "rates_add", {{"form", "coins", true, true, ""}, {"form", "minutes", true, true, ""}, {"form", "validity_minutes", true, true, ""}, {"form", "name", false, true, ""}}, 21},
    {"POST", "/rates/{rate_id}/edit", "rates_edit", {{"path", "rate_id", true, true, ""}, {"form", "minutes", true, true, ""}, {"form", "validity_minutes", true, true, ""}, {"form", "name", false, true, ""}}, 21},
    {"POST", "/rates/{rate_id}/toggle", "rates_toggle", {{"path", "rate_id", true, true, ""}}, 21},
    {"POST", "/rates/{rate_id}/delete", "rates_delete", {{"path", "rate_id", true, true, ""}}, 21},
    {"GET", "/pppoe", "pppoe_page", {}, 22},
    {"POST", "/pppoe/config", "pppoe_server_conf_save", {{"form", "pppoe_enabled", false, false, ""}, {"form", "pppoe_vlan_id", false, true, ""}, {"form", "pppoe_subnet", false, true, ""}, {"form", "pppoe_max_sessions", false, true, ""}, {"form", "pppoe_dns", false, false, ""}}, 22},
    {"POST", "/pppoe/account/add", "pppoe_account_add", {{"form", "username", false, true, ""}, {"form", "password", false, true, ""}, {"form", "down_mbps", false, false, "0"}, {"form", "up_mbps", false, false, "0"}, {"form", "expires_date", false, false, ""}}, 22},
    {"POST", "/pppoe/account/{account_id}/edit", "pppoe_account_edit", {{"path", "account_id", true, true, ""}, {"form", "password", false, false, ""}, {"form", "down_mbps", false, false, "0"}, {"form", "up_mbps", false, false, "0"}, {"form", "expires_date", false, false, ""}}, 22},
    {"POST", "/pppoe/account/{account_id}/toggle", "pppoe_account_toggle", {{"path", "account_id", true, true, ""}}, 22},
    {"POST", "/pppoe/account/{account_id}/delete", "pppoe_account_delete", {{"path", "account_id", true, true, ""}}, 22},
    {"GET", "/collections", "collections_page", {}, 23},
    {"POST", "/collections/collect", "collections_collect", {{"form", "device_key", false, true, ""}, {"form", "record_count", false, false, ""}, {"form", "counted_coins", false, false, ""}, {"form", "note", false, false, ""}}, 23},
    {"GET", "/sales", "sales_page", {}, 23},
    {"GET", "/sales/export.csv", "sales_export", {}, 23},
    {"GET", "/audit", "audit_page", {}, 23},
    {"GET", "/audit/export.csv", "audit_export", {}, 23},
    {"POST", "/system/check-updates", "system_check_updates", {}, 24},
    {"POST", "/system/install-update", "system_install_update", {}, 24},
    {"GET", "/system", "system_page", {}, 24},
    {"GET", "/system/gpio-tools", "system_gpio_tools_page", {}, 27},
    {"POST", "/system/reboot", "system_reboot", {}, 24},
    {"POST", "/system/restart-service/{unit}", "system_restart_service", {{"path", "unit", false, true, ""}}, 24},
    {"POST", "/system/wan", "system_wan", {{"form", "mode", false, true, ""}, {"form", "address", false, false, ""}, {"form", "gateway", false, false, ""}, {"form", "dns", false, false, ""}, {"form", "username", false, false, ""}, {"form", "password", false, false, ""}}, 24},
    {"POST", "/system/timezone", "system_timezone", {{"form", "timezone", false, true, ""}}, 24},
    {"POST", "/system/wan-admin", "system_wan_admin", {{"form", "enabled", false, false, ""}}, 24},
    {"POST", "/system/sub-vendo-admin", "system_sub_vendo_admin", {{"form", "enabled", false, false, ""}}, 24},
    {"POST", "/system/dns", "system_dns", {{"form", "preset", false, false, "google"}, {"form", "custom_ips", false, false, ""}}, 25},
    {"POST", "/network/api-credentials", "network_api_credentials", {{"form", "api_user", false, false, ""}, {"form", "api_pass", false, false, ""}}, 25},
    {"POST", "/network/walled-garden", "network_walled_garden", {{"form", "walled_garden_enabled", false, false, ""}, {"form", "walled_garden_domains", false, false, ""}}, 25},
    {"POST", "/system/lan-subnet", "system_lan_subnet", {{"form", "lan_subnet", false, true, ""}}, 25},
    {"POST", "/system/lan-subnet/confirm", "system_lan_subnet_confirm", {}, 25},
    {"POST", "/network/lan-iface", "network_lan_iface", {{"form", "iface", false, true, ""}}, 25},
    {"POST", "/network/lan-iface/confirm", "network_lan_iface_confirm", {}, 25},
    {"POST", "/system/lan-subnet/revert", "system_lan_subnet_revert", {}, 25},
    {"POST", "/system/dhcp-pool", "system_dhcp_pool", {{"form", "pool_start", false, true, ""}, {"form", "pool_end", false, true, ""}, {"form", "lease_hours", false, false, "12"}}, 25},
    {"POST", "/network/reservation/add", "network_res_add", {{"form", "mac", false, true, ""}, {"form", "ip", false, true, ""}, {"form", "label", false, false, ""}}, 25},
    {"POST", "/network/reservation/pin", "network_res_pin", {{"form", "mac", false, true, ""}, {"form", "ip", false, true, ""}, {"form", "label", false, false, ""}}, 25},
    {"POST", "/network/reservation/{res_id}/edit", "network_res_edit", {{"path", "res_id", true, true, ""}, {"form", "mac", false, true, ""}, {"form", "ip", false, true, ""}, {"form", "label", false, false, ""}}, 25},
    {"POST", "/network/reservation/{res_id}/delete", "network_res_delete", {{"path", "res_id", true, true, ""}}, 25},
    {"POST", "/network/lease/release", "network_lease_release", {{"form", "mac", false, true, ""}}, 25},
    {"POST", "/network/segment/add", "network_segment_add", {{"form", "vlan_id", false, true, ""}}, 26},
    {"POST", "/network/segment/{vlan_id}/delete", "network_segment_delete", {{"path", "vlan_id", true, true, ""}}, 26},
    {"POST", "/network/segment/{vlan_id}/pool", "network_segment_pool", {{"path", "vlan_id", true, true, ""}, {"form", "pool_start_octet", false, true, ""}, {"form", "pool_end_octet", false, true, ""}}, 26},
    {"POST", "/network/segment/{vlan_id}/bandwidth", "network_segment_bandwidth", {{"path", "vlan_id", true, true, ""}, {"form", "per_client_down_value", false, false, ""}, {"form", "per_client_up_value", false, false, ""}, {"form", "total_down_value", false, false, ""}, {"form", "total_up_value", false, false, ""}, {"form", "per_client_down_unit", false, false, "kbps"}, {"form", "per_client_up_unit", false, false, "kbps"}, {"form", "total_down_unit", false, false, "kbps"}, {"form", "total_up_unit", false, false, "kbps"}}, 26},
    {"POST", "/network/segment/{vlan_id}/centralize-vouchers", "network_segment_centralize", {{"path", "vlan_id", true, true, ""}, {"form", "enabled", false, false, ""}}, 26},
    {"POST", "/system/gpio-pin-map", "system_gpio_pin_map", {{"form", "pulse_line", false, false, ""}, {"form", "slot_power_line", false, false, ""}}, 27},
    {"POST", "/system/gpio-test", "system_gpio_test", {{"form", "line", false, false, ""}, {"form", "value", false, false, ""}, {"form", "duration_secs", false, false, "3"}}, 27},
    {"POST", "/system/gpio-looper/start", "system_gpio_looper_start", {}, 27},
    {"POST", "/system/gpio-looper/stop", "system_gpio_looper_stop", {}, 27},
    {"GET", "/api/system/gpio-looper-state", "system_gpio_looper_state", {}, 27},
    {"POST", "/system/pulse-finder/start", "system_pulse_finder_start", {}, 27},
    {"POST", "/system/pulse-finder/stop", "system_pulse_finder_stop", {}, 27},
    {"GET", "/api/system/pulse-finder-state", "system_pulse_finder_state", {}, 27},
    {"GET", "/abuse", "abuse_page", {}, 28},
    {"POST", "/abuse/unlock", "abuse_unlock", {{"form", "key", false, false, ""}}, 28},
    {"POST", "/abuse/reset", "abuse_reset", {{"form", "key", false, false, ""}}, 28},
    {"POST", "/abuse/manual-lock", "abuse_manual_lock", {{"form", "identifier", false, false, ""}, {"form", "lock_minutes", false, false, ""}}, 28},
    {"GET", "/customization", "customization_page", {}, 28},
    {"GET", "/customization/preview", "customization_preview", {}, 28},
    {"GET", "/customization/export", "customization_export", {}, 28},
    {"POST", "/customization/import", "customization_import", {{"file", "profile", false, true, ""}}, 28},
    {"GET", "/customization/banner/active", "customization_banner_active", {}, 28},
    {"GET", "/customization/banner/staging", "customization_banner_staging", {}, 28},
    {"POST", "/customization/banner/upload", "customization_banner_upload", {{"file", "banner", false, true, ""}}, 28},
    {"POST", "/customization/banner/confirm", "customization_banner_confirm", {}, 28},
    {"POST", "/customization/banner/cancel", "customization_banner_cancel", {}, 28},
    {"POST", "/customization/banner/delete", "customization_banner_delete", {}, 28},
    {"POST", "/customization/portal-settings", "customization_portal_settings", {{"form", "section", false, false, "portal"}, {"form", "banner_remove", false, false, ""}, {"form", "portal_coin_countdown_secs", false, false, ""}, {"form", "portal_welcome_message", false, false, ""}, {"form", "portal_business_name", false, false, ""}, {"form", "portal_theme_color", false, false, ""}, {"form", "portal_bg_color", false, false, ""}, {"form", "portal_card_color", false, false, ""}, {"form", "portal_text_color", false, false, ""}, {"form", "portal_card_border_color", false, false, ""}, {"form", "portal_insert_coin_label", false, false, ""}, {"form", "portal_mac_auto_reconnect", false, false, ""}, {"form", "portal_abuse_max_no_coin_attempts", false, false, ""}, {"form", "portal_abuse_lock_duration_minutes", false, false, ""}, {"form", "portal_abuse_decay_window_minutes", false, false, ""}, {"form", "portal_abuse_lock_max_minutes", false, false, ""}, {"form", "portal_bandwidth_per_client_down_value", false, false, "0"}, {"form", "portal_bandwidth_per_client_up_value", false, false, "0"}, {"form", "portal_bandwidth_total_wan_down_value", false, false, "0"}, {"form", "portal_bandwidth_total_wan_up_value", false, false, "0"}, {"form", "portal_bandwidth_per_client_down_unit", false, false, "kbps"}, {"form", "portal_bandwidth_per_client_up_unit", false, false, "kbps"}, {"form", "portal_bandwidth_total_wan_down_unit", false, false, "kbps"}, {"form", "portal_bandwidth_total_wan_up_unit", false, false, "kbps"}}, 28},
    {"GET", "/about", "about_page", {}, 28},
    {"GET", "/wizard", "wizard_root", {}, 29},
    {"GET", "/wizard/welcome", "wizard_welcome", {}, 29},
    {"POST", "/wizard/welcome/setup", "wizard_welcome_setup", {{"form", "password", false, true, ""}, {"form", "password_confirm", false, true, ""}}, 29},
    {"POST", "/wizard/welcome/login", "wizard_welcome_login", {{"form", "password", false, true, ""}}, 29},
    {"POST", "/wizard/welcome/change", "wizard_welcome_change", {{"form", "current_password", false, true, ""}, {"form", "password", false, true, ""}, {"form", "password_confirm", false, true, ""}}, 29},
    {"POST", "/wizard/welcome/keep", "wizard_welcome_keep", {}, 29},
    {"GET", "/wizard/hostname", "wizard_hostname_page", {}, 29},
    {"POST", "/wizard/hostname", "wizard_hostname_apply", {{"form", "hostname", false, true, ""}}, 29},
    {"GET", "/wizard/wan", "wizard_wan_page", {}, 29},
    {"POST", "/wizard/wan", "wizard_wan_apply", {{"form", "mode", false, true, ""}, {"form", "address", false, false, ""}, {"form", "gateway", false, false, ""}, {"form", "dns", false, false, ""}, {"form", "username", false, false, ""}, {"form", "password", false, false, ""}}, 29},
    {"GET", "/wizard/test", "wizard_test_page", {}, 29},
    {"POST", "/wizard/test/skip", "wizard_test_skip", {}, 29},
    {"GET", "/wizard/done", "wizard_done_page", {}, 29},
    {"POST", "/wizard/done", "wizard_done_finish", {{"form", "device_role", false, false, ""}}, 29},
};

// Translates a registered route into the table's notation. "form" is the last branch of the source
// conversion, so a new FieldSource would come out as "form" until it gets a branch of its own.
ExpectedRoute as_expected(const Route& entry) {
  ExpectedRoute route{entry.method, entry.path, entry.handler_name, {}, entry.subsystem};
  for (const auto& f : entry.fields)
    route.fields.push_back({f.source == FieldSource::Path    ? "path"
                            : f.source == FieldSource::Query ? "query"
                            : f.source == FieldSource::File  ? "file"
                                                             : "form",
                            f.name, f.type == FieldType::Integer, f.required, f.fallback});
  return route;
}

using testing::test_admin;

// Compares the registered routes with TABLE as one vector, so a missing, extra, changed or moved
// route fails the test. Adding a route therefore means adding its row at the same position in
// TABLE.
TEST(AdminRouteTable, TheAdminServesTheWholeTableInItsOrder) {
  std::vector<ExpectedRoute> registered;
  for (const auto& entry : test_admin().routes.routes()) registered.push_back(as_expected(entry));
  EXPECT_EQ(registered, TABLE);
}

// Uses an App and RouteTable of its own, so the field rules are tested without the admin's
// handlers. Three routes are registered, then two lists of requests run through the app: one
// varies the path, the other the query and the body.
TEST(AdminRouteTable, DeclaredFieldsAreCheckedBeforeTheHandler) {
  web::App app;
  RouteTable table(app);
  // Written by the handlers and cleared before each request, so an empty value after a 422 or 404
  // shows that no handler ran.
  std::string seen;
  table.add({"POST", "/t", "t",
             {{FieldSource::Form, "name"},
              {FieldSource::Form, "count", FieldType::Integer},
              {FieldSource::Form, "note", FieldType::Text, false, "none"},
              {FieldSource::Query, "range", FieldType::Text, false, "1h"},
              {FieldSource::Form, "lease_hours", FieldType::Integer, false, "12"}}},
            [&](const web::Request&, const Fields& f, web::Response& res) {
              // Joins the five converted values with bars. For the body "name=a%20b&count=3" it
              // gives "a b|3|none|1h|12", where the last three values are the declared defaults.
              seen = f.text("name") + "|" + std::to_string(f.integer("count")) + "|" + f.text("note") + "|" +
                     f.text("range") + "|" + std::to_string(f.integer("lease_hours"));
              res.status = 204;
            });
  // The second row shows how lenient the reading is: an empty name still satisfies a required text
  // field, -2 is a whole number, and " 1_0 " is read as 10 despite the blanks and the underscore.
  // An empty count is refused where an empty lease_hours is not, because count is required and so
  // has no default to take. The twenty-digit count is refused because it exceeds
  // 9223372036854775807, the largest 64-bit signed value.
  const struct {
    std::string target, body;
    int status;
    std::string seen;
  } cases[] = {
      {"/t", "name=a%20b&count=3", 204, "a b|3|none|1h|12"},
      {"/t?range=7d", "name=&count=-2&note=x&lease_hours=%201_0%20", 204, "|-2|x|7d|10"},
      {"/t", "count=3", 422, ""},
      {"/t", "name=a", 422, ""},
      {"/t", "name=a&count=3.5", 422, ""},
      {"/t", "name=a&count=", 422, ""},
      // An optional number left empty in a form is as if it were absent.
      {"/t", "name=a&count=3&lease_hours=", 204, "a|3|none|1h|12"},
      {"/t", "name=a&count=3&lease_hours=%20%20", 204, "a|3|none|1h|12"},
      {"/t", "name=a&count=3&lease_hours=x", 422, ""},
      {"/t", "name=a&count=99999999999999999999", 422, ""},
  };
  // Mixes a path field with a form field, which shows that one route can draw on several sources.
  // The path segment goes through the same integer conversion as a form value.
  table.add({"POST", "/rates/{rate_id}/edit", "rates_edit",
             {{FieldSource::Path, "rate_id", FieldType::Integer}, {FieldSource::Form, "name"}}},
            [&](const web::Request&, const Fields& f, web::Response& res) {
              seen = std::to_string(f.integer("rate_id")) + "|" + f.text("name");
              res.status = 204;
            });
  // A path field of type text takes its segment as it stands, blank included, so "ab cd" reaches
  // the handler unchanged.
  table.add({"POST", "/vouchers/{code}/revoke", "vouchers_revoke", {{FieldSource::Path, "code"}}},
            [&](const web::Request&, const Fields& f, web::Response& res) {
              seen = f.text("code");
              res.status = 204;
            });
  // A segment that matches but is no whole number gives 422, because the route was found and its
  // field check failed. An empty segment or an additional one gives 404, because no route matches
  // at all.
  const struct {
    std::string path;
    int status;
    std::string seen;
  } paths[] = {
      {"/rates/7/edit", 204, "7|n"},      {"/rates/x/edit", 422, ""},       {"/rates/1.5/edit", 422, ""},
      {"/rates//edit", 404, ""},          {"/vouchers/ab cd/revoke", 204, "ab cd"},
      {"/vouchers/7/revoke/x", 404, ""},
  };
  for (const auto& c : paths) {
    seen.clear();
    web::Request req;
    req.method = "POST";
    req.path = c.path;
    req.target = c.path;
    // Each path gets the same body. The voucher route does not declare name, and a field that was
    // not declared does not disturb it.
    req.body = "name=n";
    req.set_header("Content-Type", "application/x-www-form-urlencoded");
    const auto res = app.handle(req);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(seen, c.seen) << c.path;
  }
  // The path matches a registered route and only the method differs, so the answer is 405 with the
  // permitted method in Allow, not 404.
  web::Request get;
  get.method = "GET";
  get.path = get.target = "/rates/7/edit";
  const auto refused = app.handle(get);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.get_header_value("Allow"), "POST");

  for (const auto& c : cases) {
    seen.clear();
    web::Request req;
    req.method = "POST";
    req.path = "/t";
    // The query string stands in target only, while path stays "/t". The value 7d in the second
    // case therefore comes from target.
    req.target = c.target;
    req.body = c.body;
    req.set_header("Content-Type", "application/x-www-form-urlencoded");
    const auto res = app.handle(req);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(seen, c.seen) << c.body;
  }
}

// The fixture for tests that send requests to the admin itself. It builds on AdminRequestTest,
// whose get, post, set_config, sessions and audit_rows the tests below use, and adds the one audit
// column those row texts leave out.
class AdminDoors : public testing::AdminRequestTest {
 protected:
  // The address of each audit row, oldest first.
  static std::vector<std::string> audit_ips() {
    std::vector<std::string> out;
    // Ordering by id gives the rows in the order of insertion, so the result lines up with
    // audit_rows entry by entry. A row without an address is listed as "NULL" so that it still
    // takes its place.
    for (const auto& row : db::open_db(true)->execute("SELECT ip FROM audit_log ORDER BY id").fetchall())
      out.push_back(row.get_text("ip").value_or("NULL"));
    return out;
  }
};

// Walks the two entry addresses through their states in order: wizard pending, wizard done with
// and without a session, no password stored, password stored with each error code, and the return
// after an update. The order matters because each step changes the configuration that the next one
// relies on.
TEST_F(AdminDoors, EntryAndLoginPageLeadToTheWizardTheDashboardOrTheForm) {
  // Wizard pending (no flag): always the wizard, whatever the session.
  for (const auto& path : {"/", "/login", "/login?error=invalid"}) {
    for (const bool logged_in : {false, true}) {
      const auto res = get(path, logged_in);
      EXPECT_EQ(res.status, 302) << path;
      EXPECT_EQ(location(res), "/wizard") << path;
    }
  }
  // Blanks around the value and capitals in it do not matter: " Yes " counts as completed. From
  // here on the session decides where the entry addresses lead.
  set_config("wizard_completed", " Yes ");
  EXPECT_EQ(location(get("/")), "/dashboard");
  EXPECT_EQ(location(get("/login?error=x")), "/dashboard");
  EXPECT_EQ(location(get("/", false)), "/login");
  // An id the box did not issue is treated like no session at all. The remaining requests pass
  // false and send no session, so replacing sid_ does not affect them.
  sid_ = "stale-id";
  EXPECT_EQ(location(get("/")), "/login");

  const auto page = get("/login", false);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Quillet Admin</title>"), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/login\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"password\""), std::string::npos);
  // With no hash stored the page shows a note about the missing password, and with no error in the
  // query it shows no error box.
  EXPECT_NE(page.body.find("id=\"unset-note\""), std::string::npos) << "no password stored yet";
  EXPECT_EQ(page.body.find("id=\"login-error\""), std::string::npos);
  EXPECT_EQ(page.body.find("/logout"), std::string::npos) << "no navigation before login";

  // Storing a hash removes the note about the missing password, which the loop below checks on
  // each page.
  set_config("owner_password_hash", hash_password("pw"));
  // The code in the address selects one of a fixed set of messages. A code without an entry, here
  // an encoded script tag, gets the general message, and its text does not appear in the page.
  const struct {
    std::string query, text;
  } errors[] = {
      {"invalid", "Wrong password. Try again."},
      {"unset", "No owner password is set yet."},
      {"server", "The stored password could not be read."},
      {"%3Cscript%3E", "Sign-in failed. Try again."},
  };
  for (const auto& e : errors) {
    const auto res = get("/login?error=" + e.query, false);
    EXPECT_NE(res.body.find(e.text), std::string::npos) << e.query;
    EXPECT_EQ(res.body.find("id=\"unset-note\""), std::string::npos);
    EXPECT_EQ(res.body.find("<script>"), std::string::npos);
    EXPECT_EQ(res.body.find("id=\"signed-out-note\""), std::string::npos);
  }
  // An update restarts the admin, whose sessions end with it: the update
  // page comes back to the form, which says why the owner signs in again.
  const auto after_update = get("/login?signed_out=update", false);
  EXPECT_NE(after_update.body.find("<p class=\"msg ok\" id=\"signed-out-note\">The admin restarted for the "
                                   "software update, which signed you out. Sign in again.</p>"),
            std::string::npos)
      << after_update.body;
}

// Follows the password login from an unconfigured box, through a wrong password, to two right
// ones. Each step checks the redirect, the log and the audit rows together, because the handler
// must keep the three in agreement.
TEST_F(AdminDoors, LoginChecksThePasswordOpensASessionAndAuditsEveryAttempt) {
  // No password yet: refused without a row.
  auto res = post("/login", "password=anything", false);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(location(res), "/login?error=unset");
  // With no password stored there is nothing to check a guess against, so the attempt is not
  // recorded as a failed login.
  EXPECT_TRUE(audit_rows().empty());

  set_config("owner_password_hash", hash_password("right pw"));
  {
    // This capture has a scope of its own, so the exact comparison of its lines covers the wrong
    // password alone. The capture after the block starts afresh for the right ones.
    testkit::LogCapture log;
    res = post("/login", "password=wrong", false);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(location(res), "/login?error=invalid");
    // A failed login must not hand out a session, nor a device cookie.
    EXPECT_FALSE(res.has_header("Set-Cookie"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING admin login failed from 10.0.10.25"});
  }
  EXPECT_EQ(audit_rows(), std::vector<std::string>{"auth.login auth NULL {\"success\": false}"});

  testkit::LogCapture log;
  // Two logins in a row with the same password: each must open its own session, and the second
  // must not end the first.
  const auto first = post("/login", "password=right%20pw", false);
  const auto second = post("/login", "password=right%20pw", false);
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(location(first), "/dashboard");
  const std::string cookie = first.get_header_value("Set-Cookie");
  // The two substr calls below need this prefix. Cutting at position 22 of a shorter string would
  // throw, so the test stops here if the first answer has no session cookie.
  ASSERT_EQ(cookie.rfind("quillet_admin_session=", 0), 0u) << cookie;
  // "quillet_admin_session=" is 22 characters long and the id that follows it has 43, so this cuts
  // out the id without the attributes after it.
  const std::string sid1 = cookie.substr(22, 43);
  const std::string sid2 = second.get_header_value("Set-Cookie").substr(22, 43);
  EXPECT_NE(sid1, sid2);
  EXPECT_TRUE(sessions.validate(sid1));
  EXPECT_TRUE(sessions.validate(sid2));
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=lax"), std::string::npos);
  // 43200 seconds are 12 hours.
  EXPECT_NE(cookie.find("Max-Age=43200"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_TRUE(log.contains("INFO admin login from 10.0.10.25"));
  EXPECT_EQ(audit_rows().back(), "auth.login auth NULL {\"success\": true}");
  // One wrong and two right attempts make three rows, each with the address of the request. The
  // attempt before a password was set is not among them.
  EXPECT_EQ(audit_ips(), (std::vector<std::string>{"10.0.10.25", "10.0.10.25", "10.0.10.25"}));

  // A post without the field never reaches the handler.
  EXPECT_EQ(post("/login", "pass=x", false).status, 422);
  // The field check answers 422 before the login handler runs, so the count stays at three.
  EXPECT_EQ(audit_rows().size(), 3u);
}

TEST_F(AdminDoors, LoginReportsAnUnreadableStoreAsServer) {
  // Dropping the table that holds the password hash makes the lookup itself fail. The drop must be
  // committed before the post, so that the login sees a store without the table.
  auto conn = db::open_db(false);
  conn->execute("DROP TABLE config");
  conn->commit();
  testkit::LogCapture log;
  const auto res = post("/login", "password=x", false);
  // A store that cannot be read is reported as "server" and not as "invalid", so the visitor is
  // not told that the password was wrong. As no guess was judged, no audit row is written either.
  EXPECT_EQ(location(res), "/login?error=server");
  EXPECT_TRUE(log.contains("ERROR login: db error")) << log.text();
  EXPECT_TRUE(audit_rows().empty());
}

// A password posted to door from addr, with the browser's session cookie
// and device cookie when they are given.
web::Request login_request(const std::string& door, const std::string& addr, const std::string& password,
                           const std::string& sid = "", const std::string& device = "") {
  // Built by hand instead of through the fixture's post, because the tests below vary the address
  // and the cookies from one request to the next.
  web::Request req;
  req.method = "POST";
  req.target = req.path = door;
  req.remote_addr = addr;
  // The password goes into the body as it is given, so callers must percent-encode it: "right pw"
  // is passed as "right%20pw".
  req.body = "password=" + password;
  req.set_header("Content-Type", "application/x-www-form-urlencoded");
  // Both cookies travel in one Cookie header, joined by "; ". With only a device cookie the
  // separator is left out, and with neither cookie the header is not set, which is how a browser
  // unknown to the box looks.
  std::string cookies;
  if (!sid.empty()) cookies = std::string(SESSION_COOKIE) + "=" + sid;
  if (!device.empty()) cookies += (cookies.empty() ? "" : "; ") + std::string("quillet_admin_device=") + device;
  if (!cookies.empty()) req.set_header("Cookie", cookies);
  return req;
}

web::Response login_from(const std::string& door, const std::string& addr, const std::string& password,
                         const std::string& sid = "", const std::string& device = "") {
  // Runs the request in process on the calling thread and returns once the login has been decided,
  // including any time it spent waiting for its turn.
  return testing::test_admin().app.handle(login_request(door, addr, password, sid, device));
}

// The device cookie an answer sets, whole; empty when it sets none.
std::string device_cookie(const web::Response& res) {
  // A successful login sets a session cookie and a device cookie under the same header name, so
  // the range has to be searched for the right one.
  const auto [from, to] = res.headers.equal_range("Set-Cookie");
  for (auto it = from; it != to; ++it)
    if (it->second.starts_with("quillet_admin_device=")) return it->second;
  return "";
}

// The value of the device cookie an answer sets.
std::string device_token(const web::Response& res) {
  const std::string cookie = device_cookie(res);
  // For "quillet_admin_device=abc; HttpOnly" the value starts at 21 and the semicolon stands at
  // 24, which leaves "abc". Without a cookie the find returns npos and start wraps to 0, and the
  // empty check below returns before the substr is used.
  const auto start = cookie.find('=') + 1;
  return cookie.empty() ? "" : cookie.substr(start, cookie.find(';') - start);
}

// A browser of the owner: the device cookie its login with "right pw" got.
std::string owner_browser() {
  // The hash of "right pw" must be stored before this is called. The login has side effects that
  // callers allow for: it writes an audit row, and it counts as a check for a browser the box does
  // not know yet.
  const auto res = login_from("/login", "10.0.10.9", "right%20pw");
  EXPECT_EQ(res.get_header_value("Location"), "/dashboard");
  return device_token(res);
}

// Removes the rows that the preparation of a test wrote, so that later counts cover only what the
// test itself does. The commit makes the deletion visible to the other connections.
void clear_audit_log() {
  auto conn = db::open_db(false);
  conn->execute("DELETE FROM audit_log");
  conn->commit();
}

// Both doors that check a visitor's guess of the owner password count the
// wrong ones of each address; the fifth within a minute refuses that
// address's logins for a minute, said once in the log and once in the
// audit log, while every other address logs in.
TEST_F(AdminDoors, FiveWrongPasswordsFromOneAddressRefuseItsLoginsForAMinute) {
  // The test moves this clock by hand, so the one-minute limits can be checked to the second
  // without waiting. The source refers to a local variable and must be removed again before the
  // test ends.
  std::chrono::nanoseconds now{std::chrono::hours(1)};
  clock::set_monotonic_source([&] { return now; });
  set_config("owner_password_hash", hash_password("right pw"));
  // Taken while no address is refused yet. The cookie is used later to show that the owner's
  // browser gets through at an address that is.
  const std::string browser = owner_browser();
  // What each door answers and records. The wizard's door logs no line of its own for a wrong
  // password, so its warning is empty. Each door has its own guesser, because the failures of the
  // first must not count towards the second.
  const struct {
    std::string door, guesser, invalid, refused, welcome, failed_row, warning;
  } doors[] = {
      {"/login", "10.0.10.61", "/login?error=invalid", "/login?error=refused", "/dashboard",
       "auth.login auth NULL {\"success\": false}", "WARNING admin login failed from 10.0.10.61"},
      {"/wizard/welcome/login", "10.0.10.62", "/wizard/welcome?error=invalid", "/wizard/welcome?error=refused",
       "/wizard/hostname", "wizard.login_failed wizard NULL NULL", ""},
  };
  for (const auto& d : doors) {
    SCOPED_TRACE(d.door);
    {
      // Starts each door with an empty audit log, so the exact row lists below hold for that door
      // alone.
      auto conn = db::open_db(false);
      conn->execute("DELETE FROM audit_log");
      conn->commit();
    }
    testkit::LogCapture log;
    std::vector<std::string> lines;
    // The fifth wrong guess is itself still checked and answered as invalid. The refusal begins
    // with the sixth request.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(location(login_from(d.door, d.guesser, "guess" + std::to_string(i))), d.invalid) << i;
      if (!d.warning.empty()) lines.push_back(d.warning);
    }
    // Appended after the failure lines because it is logged once, when the fifth failure is
    // counted. The refused requests that follow must add nothing to this list.
    lines.push_back("WARNING admin: 5 failed logins from " + d.guesser +
                    " within 60s, refusing its logins for 60s");
    // Now even the right password is refused there, unchecked and unrecorded.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(location(login_from(d.door, d.guesser, "guess")), d.refused) << i;
    // Sent after ten refused guesses. If the right password were checked here, the answer would
    // tell a guesser that it was right.
    EXPECT_EQ(location(login_from(d.door, d.guesser, "right%20pw")), d.refused);
    EXPECT_EQ(log.lines(), lines);
    // The login page shows its form once the wizard is done, the wizard's
    // welcome until then.
    set_config("wizard_completed", d.door == "/login" ? "1" : "0");
    // The refusal redirects to an address that is itself a page, so the test opens that address
    // and looks for the explanation.
    const auto page = get(d.refused, false);
    EXPECT_NE(page.body.find("Too many wrong passwords from this address. Try again in a minute."), std::string::npos);
    // Five failures and one refusal make six rows, although sixteen requests were sent. The eleven
    // refused ones leave no row of their own.
    std::vector<std::string> rows(5, d.failed_row);
    rows.push_back("auth.login_refused auth NULL {\"failures\": 5, \"refused_for_s\": 60}");
    EXPECT_EQ(audit_rows(), rows);
    EXPECT_EQ(audit_ips(), std::vector<std::string>(6, d.guesser));

    // The limit belongs to the guessing address, so a login from elsewhere in the same minute goes
    // through.
    const auto owner = login_from(d.door, "10.0.10.25", "right%20pw");
    EXPECT_EQ(location(owner), d.welcome) << "another address logs in";
    EXPECT_TRUE(owner.has_header("Set-Cookie"));
    // The owner's browser is not refused at the refused address.
    EXPECT_EQ(location(login_from(d.door, d.guesser, "right%20pw", "", browser)), d.welcome);
    // The clock has stood still since the fifth failure. At 59 seconds the address is still
    // refused, at exactly 60 it is served again. The refused tries in between have not prolonged
    // the wait.
    now += std::chrono::seconds(59);
    EXPECT_EQ(location(login_from(d.door, d.guesser, "right%20pw")), d.refused);
    now += std::chrono::seconds(1);
    EXPECT_EQ(location(login_from(d.door, d.guesser, "right%20pw")), d.welcome);
  }
  // Removes the source before now goes out of scope; otherwise later readings of the clock would
  // go through a dangling reference.
  clock::set_monotonic_source({});
}

// Guesses sent at once from one address wait their turn together; once the
// fifth wrong one refuses the address, those still waiting are not checked.
TEST_F(AdminDoors, GuessesSentAtOnceFromOneAddressGetNoMoreChecks) {
  // Checks that the per-address limit also holds when the guesses overlap. The threads carry the
  // owner's device cookie, so the limit shared by unknown browsers does not mix its own answers
  // into the result.
  set_config("owner_password_hash", hash_password("right pw"));
  // The owner's browser: held to its own limit, not to strangers' bound.
  const std::string browser = owner_browser();
  // Drops the row of the login that owner_browser made.
  clear_audit_log();
  constexpr int GUESSES = 24;
  // Sized before the threads start. Each thread writes only its own element and the vector is not
  // resized, so no lock is needed, and the results are read after the joins.
  std::vector<std::string> answers(GUESSES);
  std::vector<std::thread> guesses;
  for (int i = 0; i < GUESSES; ++i)
    guesses.emplace_back([&answers, &browser, i] {
      answers[i] = location(login_from("/login", "10.0.10.63", "guess" + std::to_string(i), "", browser));
    });
  for (auto& g : guesses) g.join();
  const auto wrong = std::count(answers.begin(), answers.end(), "/login?error=invalid");
  const auto refused = std::count(answers.begin(), answers.end(), "/login?error=refused");
  // Each guess must end in one of the two expected answers. One answered busy, or left empty,
  // would make the sum fall short of 24.
  EXPECT_EQ(wrong + refused, GUESSES);
  // The fifth failure's partner may have been running when the refusal began.
  EXPECT_GE(wrong, 5);
  // While one check becomes the fifth failure, the other turns may already hold checks that began
  // before the refusal. With two turns the count is therefore 5 or 6.
  EXPECT_LE(wrong, 5 + static_cast<long>(MAX_PARALLEL_DERIVATIONS) - 1);
  const auto rows = audit_rows();
  // A wrong answer and a failure row must go together one to one, so a refused guess may not leave
  // a row behind.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "auth.login auth NULL {\"success\": false}"), wrong);
}

// Browsers the box does not know share one bound: 120 checks a minute in
// all, each address under its own limit; beyond it they are told to wait
// and nothing is checked, the right password included. Addresses that
// guessed wrong within the last minutes get at most half of it, so a crowd
// that keeps guessing leaves room for a newcomer's first check. The owner,
// by the device cookie of an earlier login or a session cookie of this box,
// is never held to it; the address the owner logged in from counts for
// nothing.
TEST_F(AdminDoors, StrangersShareABoundOfChecksTheOwnerIsNeverHeldTo) {
  // Runs in three phases on a clock set by hand: strangers use up the shared bound, the owner
  // passes it by cookie, and the same crowd returns two minutes later and is held to its smaller
  // share.
  std::chrono::nanoseconds now{std::chrono::seconds(1)};
  clock::set_monotonic_source([&] { return now; });
  set_config("wizard_completed", "1");
  set_config("owner_password_hash", hash_password("right pw"));
  const std::string browser = owner_browser();  // from 10.0.10.9
  now += std::chrono::seconds(60);  // that login's check, a stranger's, is past
  clear_audit_log();
  const auto stranger = [](int i) { return "10.0.2" + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
  const std::string failed = "auth.login auth NULL {\"success\": false}";

  // A stored text that fails before any derivation keeps these checks
  // cheap; each still counts.
  set_config("owner_password_hash", "scrypt$x$");
  // Remembered so that the third phase can be placed by its distance from the start of the first.
  const auto first = now;
  for (int i = 0; i < 120; ++i) {
    // 120 steps of 400 milliseconds make 48 seconds, so the first guess is still within the minute
    // when the last one is made and the 120 count together.
    now += std::chrono::milliseconds(400);
    EXPECT_EQ(location(login_from("/login", stranger(i), "guess")), "/login?error=invalid") << i;
  }
  {
    // Four logins are turned away in this block, at both doors and with wrong and right passwords,
    // yet the log must hold exactly one warning.
    testkit::LogCapture log;
    EXPECT_EQ(location(login_from("/login", stranger(120), "guess")), "/login?error=busy");
    EXPECT_EQ(location(login_from("/login", stranger(121), "right%20pw")), "/login?error=busy");
    EXPECT_EQ(location(login_from("/wizard/welcome/login", stranger(122), "right%20pw")),
              "/wizard/welcome?error=busy");
    EXPECT_EQ(location(login_from("/login", "10.0.10.9", "guess")), "/login?error=busy")
        << "the owner's address without its browser is anyone's";
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARNING admin: password checks for browsers that never logged in are at their "
                               "bound (120 a minute, 4 at once), refusing more until there is room"});
  }
  // Exactly the 120 checked guesses are recorded. The four that were answered busy leave no row.
  EXPECT_EQ(audit_rows(), std::vector<std::string>(120, failed));
  // Puts the real hash back, because the owner's logins that follow must be able to succeed.
  set_config("owner_password_hash", hash_password("right pw"));
  EXPECT_NE(get("/login?error=busy", false).body.find(
                "The box is checking too many passwords right now. Wait a minute and try again."),
            std::string::npos);

  // Answered as invalid and not as busy, which shows that the password was really checked although
  // the bound is used up. The same address without the cookie was turned away above.
  EXPECT_EQ(location(login_from("/login", "10.0.10.9", "guess", "", browser)), "/login?error=invalid");
  EXPECT_EQ(location(login_from("/login", "10.0.10.9", "right%20pw", "", browser)), "/dashboard");
  // A session id the box issued identifies the owner just as the device cookie does. The two
  // made-up values after it show that sending a cookie is not enough: the box has to know its
  // value.
  const std::string issued = sessions.create();
  EXPECT_EQ(location(login_from("/login", stranger(123), "guess", issued)), "/login?error=invalid");
  EXPECT_EQ(location(login_from("/login", stranger(124), "guess", "made-up-id")), "/login?error=busy");
  EXPECT_EQ(location(login_from("/login", stranger(124), "guess", "", "made-up-token")), "/login?error=busy");

  // The crowd guesses again once the minute of its first guesses is over:
  // at most 60 of its checks a minute; a newcomer's first one is checked
  // amid it.
  set_config("owner_password_hash", "scrypt$x$");
  // The first guesses ended 48 seconds after first, so at 120 seconds they are more than a minute
  // old and no longer fill the bound. The addresses are still remembered as ones that guessed
  // wrong.
  now = first + std::chrono::seconds(120);
  // Sixty returning addresses use up the share for repeats within six seconds. Each has a single
  // earlier failure, so the limit per address does not apply to them.
  for (int i = 0; i < 60; ++i) {
    now += std::chrono::milliseconds(100);
    EXPECT_EQ(location(login_from("/login", stranger(i), "guess")), "/login?error=invalid") << i;
  }
  // The other half of the crowd is turned away although only 60 of the 120 checks are used,
  // because these addresses guessed before.
  for (int i = 60; i < 120; ++i) EXPECT_EQ(location(login_from("/login", stranger(i), "guess")), "/login?error=busy");
  set_config("owner_password_hash", hash_password("right pw"));
  // Index 125 has not been used before, so this login draws on the room that the repeats cannot
  // take.
  const auto newcomer = login_from("/login", stranger(125), "right%20pw");
  EXPECT_EQ(location(newcomer), "/dashboard");
  // Wrong, but checked: this address is new as well, and the bound still has room after the
  // newcomer's login.
  EXPECT_EQ(location(login_from("/login", stranger(126), "guess")), "/login?error=invalid");
  // A newcomer that logged in is a stranger no more: its browser is known.
  EXPECT_EQ(location(login_from("/login", stranger(125), "guess", "", device_token(newcomer))),
            "/login?error=invalid");
  const auto rows = audit_rows();
  // The terms in order are the first crowd, the two wrong guesses of browsers the box knew, the
  // sixty repeats, and the two wrong guesses after the newcomer's login. That makes 184, and the
  // busy answers add nothing.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), failed), 120 + 2 + 60 + 2);
  clock::set_monotonic_source({});
}

// A crowd of more addresses than the bound checks in a minute keeps
// guessing: a guess answered busy is its address's turn as much as a wrong
// one, so in the next minute the crowd takes only the repeats' share and a
// newcomer's right password is checked.
TEST_F(AdminDoors, ACrowdAnsweredBusyLeavesANewcomerItsTurn) {
  // Covers a crowd larger than the bound itself, where part of the first round is answered busy
  // without a check. Those addresses must count as repeats in the second round too, or they would
  // take the room meant for newcomers.
  std::chrono::nanoseconds now{std::chrono::hours(2)};
  clock::set_monotonic_source([&] { return now; });
  set_config("wizard_completed", "1");
  set_config("owner_password_hash", "scrypt$x$");  // cheap checks, each still counted
  // More than the 120 checks that a minute allows, so that 108 addresses of the first round are
  // answered busy.
  constexpr int CROWD = 228;
  const auto guesser = [](int i) { return "10.0.4" + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
  // Sends one guess from each address, 100 milliseconds apart, so a round takes 22.8 seconds and
  // stays within one minute. It counts the answers by their redirect address.
  const auto round = [&] {
    std::map<std::string, int> answers;
    for (int i = 0; i < CROWD; ++i) {
      now += std::chrono::milliseconds(100);
      ++answers[location(login_from("/login", guesser(i), "guess"))];
    }
    return answers;
  };
  // Comparing the whole map also shows that no other answer occurred, such as a refusal of a
  // single address.
  EXPECT_EQ(round(), (std::map<std::string, int>{{"/login?error=invalid", 120}, {"/login?error=busy", CROWD - 120}}));
  // Moves past the window of the first round, so that its checks no longer count against the
  // bound. What limits the second round is that the addresses are remembered.
  now += UNKNOWN_CHECK_WINDOW;
  // Only the repeats' share is checked. If the addresses answered busy counted as new, the number
  // of invalid answers would be higher.
  EXPECT_EQ(round(), (std::map<std::string, int>{{"/login?error=invalid", static_cast<int>(REPEAT_CHECKS_PER_MINUTE)},
                                                  {"/login?error=busy", CROWD - static_cast<int>(REPEAT_CHECKS_PER_MINUTE)}}));
  set_config("owner_password_hash", hash_password("right pw"));
  // This address lies outside the crowd's range, which starts at 10.0.40.1. Its check succeeds
  // right after the crowd has used up its share.
  EXPECT_EQ(location(login_from("/login", "10.0.5.1", "right%20pw")), "/dashboard");
  clock::set_monotonic_source({});
}

// The owner's browser is known by a long-lived cookie of its login; the
// box keeps only the cookie's SHA-256, for the last sixteen browsers. A box
// that remembered the owner's addresses forgets them.
TEST_F(AdminDoors, TheOwnersBrowserIsKnownByACookieTheBoxKeepsOnlyAsItsDigest) {
  {
    // Prepares a database as an earlier setup left it, with a remembered address, so that
    // init_owner_devices has something to remove.
    auto conn = db::open_db(false);
    conn->execute("CREATE TABLE IF NOT EXISTS admin_login_addresses (address TEXT PRIMARY KEY, last_login_at "
                  "INTEGER NOT NULL)");
    conn->execute("INSERT INTO admin_login_addresses VALUES ('10.0.10.25', 1)");
    conn->commit();
  }
  init_owner_devices();
  // Lists which of the two tables exist. After the start-up step only the table of devices may
  // remain.
  const auto tables = [] {
    std::vector<std::string> names;
    for (const auto& row : db::open_db(true)
                               ->execute("SELECT name FROM sqlite_master WHERE name IN ('admin_login_addresses', "
                                         "'owner_devices')")
                               .fetchall())
      names.push_back(*row.get_text("name"));
    return names;
  };
  EXPECT_EQ(tables(), std::vector<std::string>{"owner_devices"});

  set_config("owner_password_hash", hash_password("right pw"));
  // Wall time is set by hand here because stored orders the browsers by last_login_at. Logins
  // within one real second could otherwise not be told apart.
  std::int64_t wall = 1'700'000'000;
  clock::set_now_source([&] { return wall; });
  const auto first = login_from("/login", "10.0.10.9", "right%20pw");
  const std::string token = device_token(first);
  // Stops the test early if no cookie was set, since the digest below would then be taken of an
  // empty text.
  ASSERT_EQ(token.size(), 43u) << device_cookie(first);
  // 34560000 seconds are 400 days.
  EXPECT_EQ(device_cookie(first), "quillet_admin_device=" + token + "; HttpOnly; Max-Age=34560000; Path=/; SameSite=lax");
  const auto stored = [] {
    // Returns the digests with the oldest login first.
    std::vector<std::string> digests;
    for (const auto& row :
         db::open_db(true)->execute("SELECT token_sha256 FROM owner_devices ORDER BY last_login_at").fetchall())
      digests.push_back(*row.get_text("token_sha256"));
    return digests;
  };
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the characters of the token as the cookie carries them, not a decoded form of it.
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  std::string hex;
  // Two digits for each byte keep leading zeros, so the byte 10 becomes "0a" and the text always
  // has 64 characters.
  for (const unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  EXPECT_EQ(stored(), std::vector<std::string>{hex});

  // The same browser logs in again: its cookie is renewed, not replaced.
  ++wall;
  // Comes from another address than the first login, so it is the cookie that identifies the
  // browser. The token stays the same and the table still holds one row.
  EXPECT_EQ(device_token(login_from("/login", "10.0.10.70", "right%20pw", "", token)), token);
  EXPECT_EQ(stored(), std::vector<std::string>{hex});
  // A made-up cookie is no browser of the owner's: it gets a new one.
  const auto made_up = login_from("/login", "10.0.10.70", "right%20pw", "", "made-up-token");
  // The value a client brings is not adopted as its token. This login therefore adds a second
  // browser to the table.
  EXPECT_NE(device_token(made_up), "made-up-token");
  // Sixteen newer browsers: the first is forgotten.
  for (int i = 0; i < 15; ++i) {
    // One second for each login gives the new browsers distinct login times.
    ++wall;
    login_from("/login", "10.0.10.70", "right%20pw");
  }
  const auto kept = stored();
  // The first browser, the one with the made-up cookie and these fifteen make 17, one more than
  // the box keeps, so one digest has to go.
  EXPECT_EQ(kept.size(), 16u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), hex), 0);
  clock::set_now_source({});
}

// While both turns are taken, at most four strangers' checks wait and more
// are told to wait at once; the owner's check, come last, runs before
// theirs; and the check of a stranger whose client left is not run.
TEST_F(AdminDoors, TheOwnersCheckGoesFirstAndOneWhoseClientLeftIsNotRun) {
  // Builds the queue step by step: two checks occupy the turns, four strangers wait, a fifth is
  // turned away, and the owner joins last. Then the turns are released one at a time and the order
  // in which the checks ran is compared.
  const std::string stored = hash_password("right pw");
  set_config("owner_password_hash", stored);
  // The cookie must be fetched before the turns are taken, because this login needs a turn of its
  // own.
  const std::string browser = owner_browser();
  clear_audit_log();
  // Checks that hold both turns until the test lets each go.
  std::mutex mutex;
  std::condition_variable changed;
  // holding counts the threads that have reached their turn. let_go says how many may leave:
  // holder 0 goes when it reaches 1, holder 1 when it reaches 2.
  std::size_t holding = 0, let_go = 0;
  std::vector<std::thread> holders;
  for (std::size_t i = 0; i < MAX_PARALLEL_DERIVATIONS; ++i)
    holders.emplace_back([&, i] {
      // The callback runs when the check has its turn, so blocking inside it keeps that turn
      // occupied. Returning false in the end says that the client is still there.
      verify_password("held", stored, [&] {
        std::unique_lock lock(mutex);
        ++holding;
        changed.notify_all();
        // Waiting releases the mutex, so the other holder and the test itself can get in
        // meanwhile.
        changed.wait(lock, [&] { return let_go > i; });
        return false;
      });
    });
  {
    std::unique_lock lock(mutex);
    // The logins may start only once both turns are really taken; otherwise one of them could run
    // at once instead of waiting.
    changed.wait(lock, [&] { return holding == MAX_PARALLEL_DERIVATIONS; });
  }
  // Guards order and answers, which the login threads write. It is separate from mutex, which the
  // holders use to wait.
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::map<std::string, std::string> answers;
  std::vector<std::thread> logins;
  // Starts a login on its own thread and returns once that login is counted as waiting. The logins
  // therefore join the queue in the order of the calls, which is what makes the owner demonstrably
  // the last to come.
  const auto send = [&](const std::string& addr, const std::string& password, bool gone,
                        const std::string& device = "") {
    const std::size_t before = password_checks_waiting();
    auto req = login_request("/login", addr, password, "", device);
    // Asked when the check's turn comes.
    req.gone_check = [&order_mutex, &order, addr, gone] {
      std::lock_guard lock(order_mutex);
      order.push_back(addr);
      return gone;
    };
    // The request and the address are copied into the thread, since the local ones end with send
    // while the login is still waiting.
    logins.emplace_back([&, req, addr] {
      const auto answer = location(testing::test_admin().app.handle(req));
      std::lock_guard lock(order_mutex);
      answers[addr] = answer;
    });
    ASSERT_TRUE(testkit::wait_until([&] { return password_checks_waiting() > before; })) << addr;
  };
  send("10.0.30.1", "guess", false);
  // The client of this one counts as gone, so its turn must pass without a check.
  send("10.0.30.2", "guess", true);
  send("10.0.30.3", "guess", false);
  send("10.0.30.4", "guess", false);
  // The four places for waiting strangers are taken, so this login is answered on the spot. It can
  // run on the test's own thread for that reason; if it waited, the test would hang, as no turn
  // has been released yet.
  EXPECT_EQ(location(login_from("/login", "10.0.30.5", "right%20pw")), "/login?error=busy");
  // Joins the queue although four strangers are already waiting, so the limit on waiting does not
  // apply to the owner.
  send("10.0.10.31", "right%20pw", false, browser);

  // Frees one holder. The two calls below match a limit of two turns; with a higher
  // MAX_PARALLEL_DERIVATIONS the additional holders would keep waiting and the joins would not
  // return.
  const auto let_one_go = [&] {
    std::lock_guard lock(mutex);
    ++let_go;
    changed.notify_all();
  };
  let_one_go();
  // With one turn free, a single login can go first. The second turn is released only after that
  // login has recorded itself; otherwise two could start together and the first entry would be a
  // matter of chance.
  ASSERT_TRUE(testkit::wait_until([&] {
    std::lock_guard lock(order_mutex);
    return !order.empty();
  }));
  let_one_go();
  for (auto& t : logins) t.join();
  for (auto& t : holders) t.join();
  // Four strangers and the owner had a turn. The fifth stranger was turned away before that and
  // does not appear.
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order.front(), "10.0.10.31");
  // The login whose client left ends as busy and not as invalid, because its password was not
  // checked. The fifth stranger is missing here too, since its answer was compared directly.
  EXPECT_EQ(answers, (std::map<std::string, std::string>{{"10.0.10.31", "/dashboard"},
                                                          {"10.0.30.1", "/login?error=invalid"},
                                                          {"10.0.30.2", "/login?error=busy"},
                                                          {"10.0.30.3", "/login?error=invalid"},
                                                          {"10.0.30.4", "/login?error=invalid"}}));
  const auto rows = audit_rows();
  // The three strangers whose clients stayed were checked and failed. The one that left and the
  // one turned away have no row. The single success is the owner's, as the row from owner_browser
  // was cleared at the start.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "auth.login auth NULL {\"success\": false}"), 3);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "auth.login auth NULL {\"success\": true}"), 1);
}

TEST_F(AdminDoors, LogoutEndsOnlyThePresentedSessionAndTheOldSetupAddressForwards) {
  // A second session, opened beside the fixture's own, to show that a logout ends just the one it
  // was sent with.
  const std::string other = sessions.create();
  testkit::LogCapture log;
  auto res = post("/logout");
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(location(res), "/login");
  // A lifetime of zero makes the browser drop the cookie at once, in addition to the session
  // ending on the box.
  EXPECT_NE(res.get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_FALSE(sessions.validate(sid_));
  EXPECT_TRUE(sessions.validate(other));
  // A logout without a session is answered in the same way and is recorded too, which is why two
  // rows are expected below.
  res = post("/logout", "", false);
  EXPECT_EQ(location(res), "/login");
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{"auth.logout auth NULL NULL", "auth.logout auth NULL NULL"}));
  EXPECT_EQ(audit_ips(), (std::vector<std::string>{"10.0.10.25", "10.0.10.25"}));
  EXPECT_TRUE(log.contains("INFO admin logout from 10.0.10.25"));

  set_config("owner_password_hash", hash_password("kept"));
  // The two passwords differ on purpose: the old setup address sends the visitor on without
  // judging them.
  res = post("/login/setup", "password=a&password_confirm=b", false);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(location(res), "/wizard/welcome");
  // The address still declares both fields as required, so leaving one out is answered by the
  // field check with 422.
  EXPECT_EQ(post("/login/setup", "password=a", false).status, 422);
  auto conn = db::open_db(true);
  // The stored hash must still match the earlier password, which shows that posting to the old
  // address changes nothing. The row count after it shows that nothing was recorded either.
  EXPECT_TRUE(verify_password("kept", get_owner_password_hash(*conn)));
  EXPECT_EQ(audit_rows().size(), 2u);

  // State changes only on POST; unknown paths are not found.
  EXPECT_EQ(get("/logout", false).status, 405);
  EXPECT_EQ(get("/login/setup", false).status, 405);
  EXPECT_EQ(get("/nothing", false).status, 404);
}

// Every POST is refused when Origin (or, without one, Referer) names
// anything but the box's own name or address at the Host's port (a name
// rebound to the box's address sends a Host that agrees with its Origin),
// and answered when neither header came. The
// exports answer only a request that shows it comes from the admin's own
// pages: an Origin or Referer naming it, or "Sec-Fetch-Site: same-origin"
// (a page of another site can hide its Referer), or "none" (the operator
// typed the address or opened a bookmark). Plain pages answer under the
// box's own names.
TEST_F(AdminDoors, RequestsFromAnotherSiteAreRefused) {
  // Gives the loopback interface the addresses used in the cases, so that they are the box's own.
  // Together with the host name this changes the system the test runs on, so it needs the rights
  // to do both.
  testkit::set_address("lo", "10.0.10.1/32");
  testkit::set_address("lo", "fd00::1/128");
  const std::string name = "quillet-box";
  ASSERT_EQ(sethostname(name.data(), name.size()), 0);
  // The box's own names follow its addresses and its host name within
  // moments.
  ASSERT_TRUE(testkit::wait_until([] {
    return web::is_own_name("10.0.10.1") && web::is_own_name("fd00::1") && web::is_own_name("quillet-box");
  }));
  const struct {
    std::string host, origin, referer, fetch_site;
    bool post_refused, export_refused;
  } cases[] = {
      {"10.0.10.1:8080", "", "", "", false, true},
      {"10.0.10.1:8080", "", "", "same-origin", false, false},
      {"10.0.10.1:8080", "", "", "cross-site", false, true},
      {"10.0.10.1:8080", "", "", "none", false, false},
      {"10.0.10.1:8080", "", "", "same-site", false, true},
      {"10.0.10.1:8080", "http://10.0.10.1:8080", "", "", false, false},
      {"10.0.10.1:8080", "", "http://10.0.10.1:8080/sales?range=7d", "", false, false},
      {"10.0.10.1:8080", "http://10.0.10.1:8080", "http://evil.example/", "", false, false},  // Origin decides
      {"quillet-box", "http://Quillet-Box:80", "", "", false, false},
      {"evil.example:8080", "http://evil.example:8080", "", "", true, true},
      {"evil.example:8080", "", "http://evil.example:8080/", "", true, true},
      {"[fd00::1]:8080", "http://[fd00::1]:8080", "", "", false, false},
      {"10.0.10.1:8080", "http://evil.example", "", "", true, true},
      {"10.0.10.1:8080", "http://evil.example", "", "same-origin", true, true},
      {"10.0.10.1:8080", "", "http://evil.example/page?x=http://10.0.10.1:8080", "", true, true},
      {"10.0.10.1:8080", "null", "", "", true, true},
      {"10.0.10.1:8080", "http://10.0.10.1:8081", "", "", true, true},
      {"10.0.10.1:8080", "http://10.0.10.1", "", "", true, true},
      {"10.0.10.1:8080", "http://10.0.10.1.evil.example:8080", "", "", true, true},
      {"[fd00::1]:8080", "http://[fd00::2]:8080", "", "", true, true},
  };
  // Held by reference in send, so each case can replace the session without building the lambda
  // anew.
  std::string sid;
  const auto send = [&sid](const std::string& method, const std::string& path, const std::string& host,
                           const std::string& origin, const std::string& referer, const std::string& fetch_site) {
    web::Request req;
    req.method = method;
    req.path = req.target = path;
    req.remote_addr = "10.0.10.25";
    req.set_header("Host", host);
    // An empty text in a case means that the header is absent. Sending it with an empty value
    // would be a different request.
    if (!origin.empty()) req.set_header("Origin", origin);
    if (!referer.empty()) req.set_header("Referer", referer);
    if (!fetch_site.empty()) req.set_header("Sec-Fetch-Site", fetch_site);
    req.set_header("Cookie", std::string(SESSION_COOKIE) + "=" + sid);
    return test_admin().app.handle(req);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin + " " + c.referer + " " + c.fetch_site);
    // Each case needs a fresh session, because an accepted logout in the case before has ended the
    // last one.
    sid = sessions.create();
    // The logout stands last because it may end the session, and the exports before it need that
    // session to answer 200.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/customization/export"},
                                                                                       {"GET", "/sales/export.csv"},
                                                                                       {"GET", "/audit/export.csv"},
                                                                                       {"POST", "/logout"}}) {
      // Taken before each request, so a refused one can be shown to leave no trace in the audit
      // log.
      const std::size_t rows_before = audit_rows().size();
      const auto res = send(method, path, c.host, c.origin, c.referer, c.fetch_site);
      if (method == "POST" ? c.post_refused : c.export_refused) {
        EXPECT_EQ(res.status, 403) << path;
        EXPECT_EQ(res.body, R"({"detail":"Cross-site request refused"})") << path;
        EXPECT_EQ(audit_rows().size(), rows_before) << path;
      } else {
        // An accepted logout redirects with 303, while an accepted export delivers its content
        // with 200.
        EXPECT_EQ(res.status, method == "POST" ? 303 : 200) << path;
      }
    }
    // The session is still valid exactly when the logout was refused, so the flag itself is the
    // expected value.
    EXPECT_EQ(sessions.validate(sid), c.post_refused) << "a refused logout leaves the session";
    // A page only shows: a link from anywhere opens it (under the box's own
    // name; under another every route is refused).
    EXPECT_NE(send("GET", "/dashboard", "10.0.10.1:8080", c.origin, c.referer, c.fetch_site).status, 403);
  }
}

// A request without a live session may send the web layer's usual 64 KiB
// of body; past that it is answered from its header, before any of the
// body is read, with what every page answers it: the way to the login (an
// operator whose session ran out, uploading a banner). The large cap of
// uploads is an operator's only.
TEST_F(AdminDoors, OnlyAnOperatorsRequestMaySendALargeBody) {
  // With the wizard completed, the way to the login is "/login", which the 302 cases expect as
  // their target.
  set_config("wizard_completed", "1");
  // Uses a real connection, because the limit acts while the body is being received. A request
  // handed straight to the app would already carry its whole body.
  const testkit::ServedApp served(test_admin().app);
  auto client = served.client();
  // The redirect itself is what the test looks at, so the client must not follow it.
  client.set_follow_location(false);
  const std::string form = "application/x-www-form-urlencoded";
  // About 200 KiB, well above the limit of 64 KiB. The body of 60 KiB in the cases stays just
  // under it.
  const std::string big = "password=" + std::string(200 * 1024, 'x');
  // The status tells who answered: 302 comes from the check before the body is read, 303 from the
  // handler. The small body reaches the login handler without a session, and the large one reaches
  // the logout because it comes with a live session. A stale session id is treated like none.
  const struct {
    std::string path, cookie, body;
    int status;
  } cases[] = {
      {"/login", "", big, 302},
      {"/customization/banner/upload", std::string(SESSION_COOKIE) + "=stale-id", big, 302},
      {"/customization/import", "", big, 302},
      {"/wizard/welcome/setup", "", big, 302},
      {"/login", "", "password=" + std::string(60 * 1024, 'x'), 303},
      {"/logout", std::string(SESSION_COOKIE) + "=" + sid_, big, 303},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.cookie + " " + std::to_string(c.body.size()));
    httplib::Headers headers;
    if (!c.cookie.empty()) headers.emplace("Cookie", c.cookie);
    const auto res = client.Post(c.path, headers, c.body, form.c_str());
    // The result is empty when the connection failed, so the test must stop before it is
    // dereferenced.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // The 303 answers come from different handlers with their own targets, so the location is
    // compared for the early redirects only.
    if (c.status == 302) {
      EXPECT_EQ(res->get_header_value("Location"), "/login");
    }
  }
}

// Tries out the helpers that the pages share, on three small routes: a page, a JSON answer and a
// form. They are added to the app directly and not through RouteTable, so they do not enter the
// list that the table test compares.
TEST_F(AdminDoors, PageConventions) {
  web::App& app = test_admin().app;
  app.get("/test-page", [](const web::Request& req, web::Response& res) {
    // When the login check fails it has already written the answer, so the handler must return
    // without touching the response.
    if (!require_login(req, res)) return;
    // The first list holds the messages for flash codes, the second those for error codes. Each
    // code in the address is looked up in its own list.
    auto context = page_messages(req, {{{"revoked", "Voucher revoked."}}, {{"not_found", "No such voucher."}}});
    context["title"] = page_title("Vouchers");
    context["current_page"] = "vouchers";
    render_page(test_admin(), res, "login.html", context);
  });
  // A script cannot make use of a redirect to a login page, so a JSON route has a check of its
  // own, which answers 403 with an error body.
  app.get("/test-json", [](const web::Request& req, web::Response& res) {
    if (require_login_json(req, res)) web::send_json(res, {{"devices", nlohmann::json::array()}});
  });
  app.post("/test-form", [](const web::Request& req, web::Response& res) {
    if (require_login(req, res)) answer_flash(res, "/vouchers", "created", {{"code", "AB&CD 12"}});
  });

  // Without a session, the page and the form redirect to the login, and the flash code in the
  // address makes no difference.
  auto res = get("/test-page?flash=revoked", false);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(location(res), "/login");
  res = post("/test-form", "x=1", false);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(location(res), "/login");
  res = get("/test-json", false);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, R"({"ok":false,"error":"unauth"})");

  res = get("/test-json");
  EXPECT_EQ(res.body, R"({"devices":[]})");
  res = post("/test-form", "x=1");
  EXPECT_EQ(res.status, 303);
  // The value "AB&CD 12" is encoded on its way into the address. A bare ampersand would end the
  // parameter and begin another one.
  EXPECT_EQ(location(res), "/vouchers?flash=created&code=AB%26CD%2012");
  web::Response error;
  // Called on a response directly, without a request, since the helper only fills in the redirect.
  // The error code comes first and the additional parameters after it.
  answer_error(error, "/rates", "server", {{"src", "add"}});
  EXPECT_EQ(location(error), "/rates?error=server&src=add");

  // A flash and an error can be shown on one page, each with its own message.
  res = get("/test-page?flash=revoked&error=not_found");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<title>Vouchers — Quillet Admin</title>"), std::string::npos);
  EXPECT_NE(res.body.find("Voucher revoked."), std::string::npos);
  EXPECT_NE(res.body.find("No such voucher."), std::string::npos);
  // The link of the current page is marked both by its class and by aria-current, while the other
  // links stay plain, as the one to the rates shows.
  EXPECT_NE(res.body.find("<a href=\"/vouchers\" class=\"active\" aria-current=\"page\">Vouchers</a>"),
            std::string::npos);
  EXPECT_NE(res.body.find("<a href=\"/rates\">Rates</a>"), std::string::npos);
  EXPECT_NE(res.body.find("action=\"/logout\""), std::string::npos);
  EXPECT_NE(res.body.find("Quillet 1.0.0"), std::string::npos);
  // A code without a message shows no box, and the code itself does not appear in the page.
  res = get("/test-page?flash=unknown");
  EXPECT_EQ(res.body.find("class=\"msg ok\""), std::string::npos);
  EXPECT_EQ(res.body.find("unknown"), std::string::npos);
}

TEST_F(AdminDoors, PagesShowTheLanAndWanAdminStateOfEachRender) {
  set_config("wizard_completed", "1");
  // The state is read anew for each page: the same address is fetched twice and only the setting
  // changes in between. The wizard has to be completed, because the login address would otherwise
  // redirect and show no page.
  set_config("lan_iface", "eth9");  // missing: the LAN is degraded
  auto res = get("/login", false);
  EXPECT_NE(res.body.find("LAN degraded: eth9 is missing"), std::string::npos) << res.body;
  // The loopback interface exists, so the warning must be gone from the next page.
  set_config("lan_iface", "lo");
  res = get("/login", false);
  EXPECT_EQ(res.body.find("LAN degraded"), std::string::npos);
}

}  // namespace
}  // namespace quillet::quillet_admin

namespace quillet::quillet_admin {
namespace {

using testkit::multipart_body;

// Covers a required and an optional file field, with requests sent as multipart bodies over a real
// connection. Like the field test above it uses an app of its own.
TEST(AdminRouteTable, FileFieldsComeFromMultipartBodies) {
  web::App app;
  RouteTable table(app);
  std::string seen;
  // The text field beside the file shows that plain parts of the same body are read as form
  // fields.
  table.add({"POST", "/up", "up", {{FieldSource::File, "banner"}, {FieldSource::Form, "note", FieldType::Text, false, "-"}}},
            [&](const web::Request&, const Fields& f, web::Response& res) {
              const auto& file = f.file("banner");
              seen = file.filename + "|" + file.content + "|" + f.text("note");
              res.status = 204;
            });
  table.add({"POST", "/maybe", "maybe", {{FieldSource::File, "profile", FieldType::Text, false, ""}}},
            [&](const web::Request&, const Fields& f, web::Response& res) {
              // The handler can read the file without asking whether it was sent: an absent one
              // arrives with an empty name and content, which gives "[|]".
              seen = "[" + f.file("profile").filename + "|" + f.file("profile").content + "]";
              res.status = 204;
            });
  testkit::ServedApp served(app);
  auto client = served.client();
  const std::string type = testkit::MULTIPART_TYPE;
  // A line break inside the content arrives unchanged. A part that is present but empty satisfies
  // a required file, so that case gives "||-" and not 422. Field names are compared with their
  // case, so "Banner" does not count as "banner", and a urlencoded value of the right name is not
  // a file.
  const struct {
    std::string path, body, type;
    int status;
    std::string seen;
  } cases[] = {
      {"/up", multipart_body({{"banner", "a.png", "AB\r\nC"}, {"note", {}, "hi"}}), type, 204, "a.png|AB\r\nC|hi"},
      {"/up", multipart_body({{"banner", "", ""}}), type, 204, "||-"},
      {"/up", multipart_body({{"note", {}, "hi"}}), type, 422, ""},
      {"/up", multipart_body({{"Banner", "a.png", "x"}}), type, 422, ""},
      {"/up", "banner=a.png", "application/x-www-form-urlencoded", 422, ""},
      {"/maybe", multipart_body({{"note", {}, "hi"}}), type, 204, "[|]"},
      {"/maybe", multipart_body({{"profile", "p.json", "{}"}}), type, 204, "[p.json|{}]"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so a refused upload must leave it empty, which shows that its handler
    // did not run.
    seen.clear();
    const auto res = client.Post(c.path, c.body, c.type.c_str());
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(seen, c.seen) << c.body;
  }
}

}  // namespace
}  // namespace quillet::quillet_admin
