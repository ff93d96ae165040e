/*
 * Binds the URLs of the voucher, rate and grant pages to the functions that do the work, and
 * declares which form and path fields each one takes. A page request passes the login check, has
 * its context built from the query string and is rendered in the admin layout. A form post passes
 * the login check, runs its action on the parsed fields, writes an audit row if the outcome has
 * one and ends in a redirect. The voucher print sheet has its own handler, outside the layout.
 * Handlers keep a reference to the Admin they were registered with, so it must outlive the route
 * table's use.
 */
#include "admin/vouchers/routes.h"

#include "admin/audit.h"
#include "admin/messages/messages.h"
#include "admin/pages.h"
#include "admin/service.h"
#include "admin/vouchers/grants.h"
#include "admin/vouchers/rates.h"
#include "admin/vouchers/voucher_actions.h"
#include "admin/vouchers/voucher_pages.h"

namespace quillet::quillet_admin {
namespace {

constexpr int SUBSYSTEM = 21;

// The field has no default: a request that leaves it out or sends something other than a number
// gets a 422 and the action does not run.
Field form_int(const char* name) { return {FieldSource::Form, name, FieldType::Integer}; }
// Left out or sent empty, the field reads as 0, so an optional number box left blank in a form
// does not cause a 422.
Field form_int_or_zero(const char* name) { return {FieldSource::Form, name, FieldType::Integer, false, "0"}; }
Field form_text(const char* name) { return {FieldSource::Form, name}; }
Field path_int(const char* name) { return {FieldSource::Path, name, FieldType::Integer}; }

QueryLookup query_of(const web::Request& request) {
  // The lookup holds a reference to the request, so it may be used only while that request is
  // being handled and must not be stored.
  return [&request](const std::string& name) { return web::query_field(request, name); };
}

// The audit row once the action's connection is closed, then the redirect.
void answer(const web::Request& request, web::Response& response, const ActionOutcome& outcome) {
  // Refused actions carry no audit entry; their redirect with the error code still goes out.
  if (outcome.audit)
    audit_log(request, outcome.audit->action, outcome.audit->target_kind, outcome.audit->target_id,
              outcome.audit->details);
  // A 303 makes the browser fetch the target with GET, so reloading the page that follows does not
  // repeat the post.
  web::redirect(response, outcome.location(), 303);
}

// A page of the admin layout, behind the login.
template <class Context>
RouteHandler page(Admin& admin, const char* template_name, Context context) {
  // The template name is kept as a bare pointer and read on each request, so pass a string literal
  // or something that lives as long as the route.
  return [&admin, template_name, context](const web::Request& request, const Fields&, web::Response& response) {
    // When this returns false the redirect to the login page is already in the response, so the
    // handler must not write to it again.
    if (!require_login(request, response)) return;
    render_page(admin, response, template_name, context(query_of(request)));
  };
}

// A form action behind the login.
template <class Action>
RouteHandler action(Action act) {
  return [act](const web::Request& request, const Fields& fields, web::Response& response) {
    // This has to come before act, which may already write to the database. The fields arrive
    // parsed, so a malformed post is rejected before the login is looked at.
    if (!require_login(request, response)) return;
    answer(request, response, act(fields));
  };
}

// The print sheet stands alone: it is made for paper, not for the layout.
void send_sheet(const Admin& admin, web::Response& response, const std::string& template_name,
                const nlohmann::ordered_json& context) {
  web::send_html(response, admin.templates.render(template_name, context));
}

}  // namespace

void register_grant_routes(Admin& admin) {
  RouteTable& routes = admin.routes;
  // A grant is addressed by its VLAN and name together, so disconnecting and deleting declare the
  // same pair.
  const std::vector<Field> grant_fields = {form_int("vlan"), form_text("name")};
  routes.add({"POST", "/network/grant/disconnect", "network_grant_disconnect", grant_fields, SUBSYSTEM},
             action([](const Fields& f) { return grant_disconnect(f.integer("vlan"), f.text("name")); }));
  routes.add({"POST", "/network/grants/clear-inactive", "network_grants_clear_inactive", {}, SUBSYSTEM},
             action([](const Fields&) { return grants_clear_inactive(); }));
  routes.add({"POST", "/network/grant/delete", "network_grant_delete", grant_fields, SUBSYSTEM},
             action([](const Fields& f) { return grant_delete(f.integer("vlan"), f.text("name")); }));
  routes.add({"GET", "/esp-vouchers", "esp_vouchers_page", {}, SUBSYSTEM},
             page(admin, "esp-vouchers.html", [](const QueryLookup& query) {
               // The message tables are fetched inside the lambda, on each request, not once at
               // registration.
               return esp_vouchers_context(query, SYSTEM_FLASH_MESSAGES(), SYSTEM_ERROR_MESSAGES());
             }));
}

void register_voucher_routes(Admin& admin) {
  RouteTable& routes = admin.routes;
  routes.add({"GET", "/vouchers", "vouchers_page", {}, SUBSYSTEM},
             page(admin, "vouchers.html", [](const QueryLookup& query) {
               // The raw code stays in the row for display and code_path is added beside it for
               // the form URLs. A code of ESP/50%?# becomes ESP%2F50%25%3F%23; unencoded, its
               // slash would split the path and its question mark would end it.
               auto context = vouchers_page_context(query);
               // Codes stored through the router API may hold any character;
               // the row's forms carry the code as one path segment.
               for (auto& row : context["rows"]) row["code_path"] = web::percent_encode(row["code"].get<std::string>());
               return context;
             }));
  // The action gets the path segment decoded exactly once, so ESP%252F5 arrives as the code
  // ESP%2F5.
  routes.add({"POST", "/vouchers/{code}/revoke", "vouchers_revoke", {{FieldSource::Path, "code"}}, SUBSYSTEM},
             action([](const Fields& f) { return vouchers_revoke(f.text("code")); }));
  routes.add({"POST", "/vouchers/custom", "vouchers_custom",
              {form_int("minutes"), form_int("validity_minutes"), form_int_or_zero("shelf_life_minutes"),
               form_int_or_zero("paid_pesos"), {FieldSource::Form, "code", FieldType::Text, false, ""}},
              SUBSYSTEM},
             action([](const Fields& f) {
               // The values fill the form struct by position. The four numbers have the same type,
               // so a swapped pair would still compile and store the wrong figures.
               return vouchers_custom({f.integer("minutes"), f.integer("validity_minutes"),
                                       f.integer("shelf_life_minutes"), f.integer("paid_pesos"), f.text("code")});
             }));
  // Unlike the custom form, validity_minutes may be left out here. The action then falls back on
  // the minutes: a batch of 30 minutes is audited with a validity of 30.
  routes.add({"POST", "/vouchers/batch", "vouchers_batch",
              {form_int("quantity"), form_int("minutes"), form_int_or_zero("validity_minutes"),
               form_int_or_zero("shelf_life_minutes"), form_int_or_zero("face_value_pesos")},
              SUBSYSTEM},
             action([](const Fields& f) {
               return vouchers_batch({f.integer("quantity"), f.integer("minutes"), f.integer("validity_minutes"),
                                      f.integer("shelf_life_minutes"), f.integer("face_value_pesos")});
             }));
  // The shared page wrapper does not fit, because the template is chosen from the query and
  // rendered without the layout. The login check therefore has to be repeated by hand. Loading the
  // sheet issues no vouchers, so it can be reloaded freely.
  routes.add({"GET", "/vouchers/print", "vouchers_print", {}, SUBSYSTEM},
             [&admin](const web::Request& request, const Fields&, web::Response& response) {
               if (!require_login(request, response)) return;
               const auto sheet = vouchers_print(query_of(request));
               send_sheet(admin, response, sheet.template_name, sheet.context);
             });
  // An extension sent without validity_minutes adds as much validity as time: 15 minutes is
  // audited with a validity of 15.
  routes.add({"POST", "/vouchers/{code}/extend", "vouchers_extend",
              {{FieldSource::Path, "code"}, form_int("minutes"), form_int_or_zero("validity_minutes"),
               form_int_or_zero("paid_pesos")},
              SUBSYSTEM},
             action([](const Fields& f) {
               return vouchers_extend(f.text("code"),
                                      {f.integer("minutes"), f.integer("validity_minutes"), f.integer("paid_pesos")});
             }));
}

void register_rate_routes(Admin& admin) {
  RouteTable& routes = admin.routes;
  routes.add({"GET", "/rates", "rates_page", {}, SUBSYSTEM}, page(admin, "rates.html", rates_page_context));
  // All four fields are without defaults, so a form that means a validity of 0 has to send the 0.
  routes.add({"POST", "/rates/add", "rates_add",
              {form_int("coins"), form_int("minutes"), form_int("validity_minutes"), form_text("name")}, SUBSYSTEM},
             action([](const Fields& f) {
               return rates_add({f.integer("coins"), f.integer("minutes"), f.integer("validity_minutes"),
                                 f.text("name")});
             }));
  routes.add({"POST", "/rates/{rate_id}/edit", "rates_edit",
              {path_int("rate_id"), form_int("minutes"), form_int("validity_minutes"), form_text("name")},
              SUBSYSTEM},
             action([](const Fields& f) {
               // The leading 0 fills the coins member, which edit ignores; a rate's coin amount is
               // fixed once it is added.
               return rates_edit(f.integer("rate_id"),
                                 {0, f.integer("minutes"), f.integer("validity_minutes"), f.text("name")});
             }));
  routes.add({"POST", "/rates/{rate_id}/toggle", "rates_toggle", {path_int("rate_id")}, SUBSYSTEM},
             action([](const Fields& f) { return rates_toggle(f.integer("rate_id")); }));
  routes.add({"POST", "/rates/{rate_id}/delete", "rates_delete", {path_int("rate_id")}, SUBSYSTEM},
             action([](const Fields& f) { return rates_delete(f.integer("rate_id")); }));
}

}  // namespace quillet::quillet_admin
