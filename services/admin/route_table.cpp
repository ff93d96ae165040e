/*
 * Registers admin routes with the web layer and keeps a description of each in registration order.
 * Adding a route wraps its handler in a closure that, on a request, first refuses a cross-site GET
 * where the route asks for that, then reads the declared fields in order, fills in defaults,
 * converts integers and gathers the results in a Fields object. The first field that fails ends
 * the request with 422, so the handler runs only on complete, converted input.
 */
#include "admin/route_table.h"

#include <stdexcept>

#include "platform/text.h"
#include "web/same_site.h"

namespace quillet::quillet_admin {
namespace {

// Indexed by the numeric value of FieldSource, so the order must stay Path, Query, Form, File.
const char* const SOURCE_NAMES[] = {"path", "query", "form", "file"};

// Returns nothing only for a required file that is absent, which the caller turns into 422.
std::optional<web::UploadedFile> file_value(const web::Request& request, const Field& field) {
  auto file = web::file_field(request, field.name);
  if (file || field.required) return file;
  web::UploadedFile empty;
  empty.name = field.name;
  return empty;
}

}  // namespace

void RouteTable::add(Route route, RouteHandler handler, web::Locking locking) {
  if (route.method != "GET" && route.method != "POST") throw std::invalid_argument("route method " + route.method);
  // The fields are copied because the closure outlives this call, while route itself moves into
  // routes_ at the end.
  auto run = [fields = route.fields, same_site_get = route.same_site_get, handler = std::move(handler)](
                 const web::Request& request, const web::PathParams& params, web::Response& response) {
    // The web layer refuses a POST from another site; a GET that exports
    // must also show it comes from here.
    if (same_site_get && !web::from_this_site(request)) throw web::HttpError(403, "Cross-site request refused");
    Fields values;
    for (const auto& field : fields) {
      const char* where = SOURCE_NAMES[static_cast<int>(field.source)];
      if (field.source == FieldSource::File) {
        auto file = file_value(request, field);
        if (!file) throw web::HttpError(422, std::string("missing ") + where + " field " + field.name);
        values.files_[field.name] = std::move(*file);
        continue;
      }
      std::optional<std::string> value;
      if (field.source == FieldSource::Path) {
        if (const auto it = params.find(field.name); it != params.end()) value = it->second;
      } else {
        value = field.source == FieldSource::Query ? web::query_field(request, field.name)
                                                   : web::form_field(request, field.name);
      }
      if (!value) {
        if (field.required) throw web::HttpError(422, std::string("missing ") + where + " field " + field.name);
        value = field.fallback;
      }
      // A form's number box left empty sends the field empty: an optional
      // number then takes its default, as if the field were absent.
      if (field.type == FieldType::Integer && !field.required && text::strip(*value).empty()) value = field.fallback;
      if (field.type == FieldType::Integer) {
        // A fallback is converted here too, so an optional integer needs a numeric one such as
        // "0".
        const auto number = text::read_int(*value);
        if (!number || !number->fits)
          throw web::HttpError(422, std::string(where) + " field " + field.name + " is not a whole number");
        values.integer_[field.name] = number->value;
      } else {
        values.text_[field.name] = std::move(*value);
      }
    }
    handler(request, values, response);
  };
  app_.route(route.method, route.path, std::move(run), locking);
  routes_.push_back(std::move(route));
}

}  // namespace quillet::quillet_admin
