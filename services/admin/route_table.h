#pragma once

// The admin's route table: each route with its handler's name and the
// request fields it declares, checked before the handler runs. Routes are
// registered in the table's order; the table keeps that order for
// inspection.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "web/web.h"

namespace quillet::quillet_admin {

enum class FieldSource { Path, Query, Form, File };
enum class FieldType { Text, Integer };

// A declared field: required, or else fallback is what the handler gets
// when the request lacks it. A path field is a "{name}" segment of the
// route's path, always present. A file field is a part of a multipart body;
// an optional one that is absent reaches the handler as an empty file.
struct Field {
  FieldSource source;
  std::string name;
  FieldType type = FieldType::Text;
  bool required = true;
  std::string fallback;
  bool operator==(const Field&) const = default;
};

struct Route {
  std::string method;  // "GET" or "POST"
  std::string path;
  std::string handler_name;
  std::vector<Field> fields;
  int subsystem = 0;
  // A GET that exports something: answered only when the request shows it
  // comes from the admin's own pages (web::from_this_site).
  bool same_site_get = false;
  bool operator==(const Route&) const = default;
};

// The declared fields of one request, checked and converted.
class Fields {
 public:
  const std::string& text(const std::string& name) const { return text_.at(name); }
  std::int64_t integer(const std::string& name) const { return integer_.at(name); }
  const web::UploadedFile& file(const std::string& name) const { return files_.at(name); }

 private:
  friend class RouteTable;
  std::map<std::string, std::string> text_;
  std::map<std::string, std::int64_t> integer_;
  std::map<std::string, web::UploadedFile> files_;
};

using RouteHandler = std::function<void(const web::Request&, const Fields&, web::Response&)>;

class RouteTable {
 public:
  explicit RouteTable(web::App& app) : app_(app) {}
  // A same-site GET not shown to come from this one is refused with 403 (a
  // POST from another site already is, by the web layer); a
  // request lacking a required field, or whose integer field or path
  // segment is no whole number, with 422; both before the handler runs.
  void add(Route route, RouteHandler handler, web::Locking locking = web::Locking::Locked);
  const std::vector<Route>& routes() const { return routes_; }

 private:
  web::App& app_;
  std::vector<Route> routes_;
};

}  // namespace quillet::quillet_admin
