#include <cstdio>

#include "platform/read_file.h"
#include "platform/text.h"
#include "web/same_site.h"
#include "web/web.h"

namespace quillet::web {

std::string peer_host(const Request& request) { return request.remote_addr; }

namespace {

// value with every byte that keep refuses as a "%XX" escape.
std::string encoded(std::string_view value, bool (*keep)(unsigned char)) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// RFC 3986's unreserved characters.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Bytes a URL's path and query may hold as they are: RFC 3986's unreserved
// characters, sub-delimiters, ":", "@", "/", "?" and the "%" of an escape.
bool keeps_in_path(unsigned char c) {
  return unreserved(c) || std::string_view("!$&'()*+,;=:@/?%").find(static_cast<char>(c)) != std::string_view::npos;
}

// path as a path of the site the answer goes out under: every other byte
// percent-encoded (a "\" among them, which browsers read as "/"), and
// exactly one "/" first, since "//" would start another host's name and a
// path without its "/" could follow the origin as a user name or a port.
std::string own_path(std::string_view path) {
  const auto first = path.find_first_not_of('/');
  return "/" + encoded(path.substr(std::min(first, path.size())), keeps_in_path);
}

}  // namespace

void redirect(Response& response, std::string_view path, int status) {
  response.status = status;
  response.set_header("Location", own_path(path));
}

void redirect_to_own_site(Response& response, const Request& request, std::string_view path, int status) {
  response.status = status;
  response.set_header("Location", own_origin_instead(request) + own_path(path));
}

void send_json(Response& response, const nlohmann::ordered_json& body, int status) {
  response.status = status;
  // Replace bad UTF-8 rather than fail the answer.
  response.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                       "application/json");
}

void send_html(Response& response, std::string body, int status) {
  response.status = status;
  response.set_content(std::move(body), "text/html; charset=utf-8");
}

bool send_file(Response& response, const std::filesystem::path& path, const std::string& media_type) {
  std::string content;
  try {
    content = read_file(path);
  } catch (const std::exception&) {
    return false;
  }
  response.status = 200;
  response.set_content(std::move(content), media_type);
  return true;
}

std::string percent_encode(std::string_view value) { return encoded(value, unreserved); }

std::string with_query(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out = path;
  char separator = '?';
  for (const auto& [key, value] : query) {
    out += separator;
    out += percent_encode(key);
    out += '=';
    out += percent_encode(value);
    separator = '&';
  }
  return out;
}

namespace {

// The first field of that name.
std::optional<std::string> find_field(const FieldList& fields, const std::string& name) {
  for (const auto& [key, value] : fields)
    if (key == name) return value;
  return std::nullopt;
}

}  // namespace

// Each reader looks only at its own part of the request: a query field is
// never a form field, nor the other way round.
std::optional<std::string> query_field(const Request& request, const std::string& name) {
  return find_field(request.query_fields(), name);
}

std::optional<std::string> form_field(const Request& request, const std::string& name) {
  if (request.is_multipart_form_data()) {
    if (request.has_file(name)) return request.get_file_value(name).content;
    return std::nullopt;
  }
  return find_field(request.form_fields(), name);
}

std::optional<UploadedFile> file_field(const Request& request, const std::string& name) {
  if (!request.is_multipart_form_data() || !request.has_file(name)) return std::nullopt;
  return request.get_file_value(name);
}

std::optional<std::string> cookie_field(const Request& request, const std::string& name) {
  const std::string header = request.get_header_value("Cookie");
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    const std::string_view pair = std::string_view(header).substr(at, end - at);
    at = end + 1;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || text::strip(pair.substr(0, eq)) != name) continue;
    std::string value = text::strip(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

nlohmann::json json_body(const Request& request) {
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded()) throw HttpError(422, "request body is not valid JSON");
  if (!body.is_object()) throw HttpError(422, "request body must be a JSON object");
  return body;
}

}  // namespace quillet::web
