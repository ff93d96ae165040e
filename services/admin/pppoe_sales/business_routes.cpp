// The collections, sales and audit pages and their downloads.

#include "admin/audit.h"
#include "admin/pages.h"
#include "admin/pppoe_sales/reports.h"
#include "admin/pppoe_sales/routes.h"
#include "admin/route_table.h"
#include "admin/service.h"

namespace quillet::quillet_admin {
namespace {

using json = nlohmann::ordered_json;

// Flash texts first, then error texts. The keys are those that the collect handler sends back in
// its redirect; page_messages gives null for a key not listed, so a new outcome key needs its text
// here or the owner sees no message.
const MessageTables COLLECTION_MESSAGES{
    {{"collected", "Collection recorded. This device's uncollected total starts from zero."}},
    {
        {"unknown_device", "That device is no longer configured."},
        {"bad_count", "Counted coins must be a whole number of ₱ (0 or more)."},
        {"server", "Could not record the collection. Try again."},
    },
};

// The file name stands unescaped between the quotes, so it must hold no quote or line break. The
// callers build it from fixed text and keys that came through query_key.
void send_csv(web::Response& response, const std::string& body, const std::string& file_name) {
  response.status = 200;
  response.set_header("Content-Disposition", "attachment; filename=\"" + file_name + "\"");
  response.set_content(body, "text/csv; charset=utf-8");
}

// A page and its download pass the same list and fallback for a field, so the file covers the same
// choice as the page it was started from.
std::string query_key(const web::Request& request, const char* name, const std::vector<std::string>& keys,
                      const std::string& fallback) {
  return filter_key(web::query_field(request, name), keys, fallback);
}

// Even the numbers are taken as text, so that collect judges them itself and a bad one can go back
// to the page as a message instead of failing as a field.
Field collect_field(const std::string& name, bool required = false) {
  return {FieldSource::Form, name, FieldType::Text, required, ""};
}

}  // namespace

// The page handlers keep a reference to admin for rendering, so it must outlive its route table.
// Each handler begins with the login check and simply returns on false, because the refusal has
// been answered by then; writing anything more would spoil that answer.
void register_business_routes(Admin& admin) {
  auto& routes = admin.routes;
  routes.add({"GET", "/collections", "collections_page", {}, 23},
             [&admin](const web::Request& request, const Fields&, web::Response& response) {
               if (!require_login(request, response)) return;
               json context = {{"title", page_title("Coin Collection")}, {"current_page", "collections"}};
               // update overwrites keys of the same name, so later parts win over the title and
               // page set above.
               context.update(collections_context());
               context.update(page_messages(request, COLLECTION_MESSAGES));
               render_page(admin, response, "collections.html", std::move(context));
             });
  routes.add({"POST", "/collections/collect", "collections_collect",
              {collect_field("device_key", true), collect_field("record_count"), collect_field("counted_coins"),
               collect_field("note")},
              23},
             [](const web::Request& request, const Fields& f, web::Response& response) {
               if (!require_login(request, response)) return;
               // collect reports success or failure together with the message key, which picks the
               // text on the page after the redirect.
               const auto outcome =
                   collect(f.text("device_key"), f.text("record_count"), f.text("counted_coins"), f.text("note"));
               // Returns before the audit entry, so a refused collection leaves no
               // "collection.record" in the log.
               if (!outcome.ok) return answer_error(response, "/collections", outcome.key);
               audit_log(request, "collection.record", "device", f.text("device_key"), outcome.audit_details);
               // The 303 makes the browser fetch the page with GET, so reloading it does not
               // record the collection a second time.
               answer_flash(response, "/collections", outcome.key);
             });
  routes.add({"GET", "/sales", "sales_page", {}, 23},
             [&admin](const web::Request& request, const Fields&, web::Response& response) {
               if (!require_login(request, response)) return;
               json context = {{"title", page_title("Sales")}, {"current_page", "sales"}};
               // With neither field in the address this is the last 30 days from all sources.
               context.update(sales_context(query_key(request, "range", SALES_RANGES, "30d"),
                                            query_key(request, "source", SALES_SOURCES, "all")));
               render_page(admin, response, "sales.html", std::move(context));
             });
  routes.add({"GET", "/sales/export.csv", "sales_export", {}, 23, true},
             [](const web::Request& request, const Fields&, web::Response& response) {
               if (!require_login(request, response)) return;
               const auto range = query_key(request, "range", SALES_RANGES, "30d");
               const auto source = query_key(request, "source", SALES_SOURCES, "all");
               // With the fallbacks the name is "quillet-sales-30d-all.csv", so files of different
               // choices don't share a name.
               send_csv(response, sales_csv(range, source), "quillet-sales-" + range + "-" + source + ".csv");
             });
  routes.add({"GET", "/audit", "audit_page", {}, 23},
             [&admin](const web::Request& request, const Fields&, web::Response& response) {
               if (!require_login(request, response)) return;
               json context = {{"title", page_title("Audit Log")}, {"current_page", "audit"}};
               // The audit page filters by kind where sales filters by source; the range has its
               // own list, AUDIT_RANGES.
               context.update(audit_context(query_key(request, "range", AUDIT_RANGES, "30d"),
                                            query_key(request, "kind", AUDIT_KINDS, "all")));
               render_page(admin, response, "audit.html", std::move(context));
             });
  routes.add({"GET", "/audit/export.csv", "audit_export", {}, 23, true},
             [](const web::Request& request, const Fields&, web::Response& response) {
               if (!require_login(request, response)) return;
               // Kept in variables because both are used twice, for the rows and for the file
               // name.
               const auto range = query_key(request, "range", AUDIT_RANGES, "30d");
               const auto kind = query_key(request, "kind", AUDIT_KINDS, "all");
               send_csv(response, audit_csv(range, kind), "quillet-audit-" + range + "-" + kind + ".csv");
             });
}

}  // namespace quillet::quillet_admin
