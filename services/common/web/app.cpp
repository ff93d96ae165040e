#include <algorithm>
#include <exception>

#include "web/web.h"

#include "platform/read_file.h"
#include "platform/text.h"
#include "web/same_site.h"
#include "web/server.h"

namespace quillet::web {
namespace {

std::string route_key(const std::string& method, const std::string& path) { return method + ' ' + path; }

bool below(const std::string& path, const std::string& prefix) {
  return path == prefix || (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                            path[prefix.size()] == '/');
}

std::vector<std::string> segments_of(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = std::min(path.find('/', at), path.size());
    out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// The request's path split at its slashes, each segment decoded on its own:
// an encoded "/" inside a parameter stays in its segment.
std::vector<std::string> decoded_segments(const Request& request) {
  if (request.target.empty()) return segments_of(request.path);
  auto segments = segments_of(request.target.substr(0, request.target.find('?')));
  for (auto& segment : segments) segment = percent_decode(segment);
  return segments;
}

bool is_param(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The pattern's parameters when path matches it.
std::optional<PathParams> match(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  if (pattern.size() != path.size()) return std::nullopt;
  PathParams params;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_param(pattern[i])) {
      if (path[i].empty()) return std::nullopt;
      params[pattern[i].substr(1, pattern[i].size() - 2)] = path[i];
    } else if (pattern[i] != path[i]) {
      return std::nullopt;
    }
  }
  return params;
}

std::string media_type(const std::filesystem::path& file) {
  static const std::unordered_map<std::string, std::string> TYPES = {
      {".css", "text/css"},        {".js", "text/javascript"},       {".svg", "image/svg+xml"},
      {".png", "image/png"},       {".ico", "image/x-icon"},          {".html", "text/html"},
      {".json", "application/json"}, {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".webp", "image/webp"},          {".txt", "text/plain"},
  };
  const auto it = TYPES.find(text::to_lower(file.extension().string()));
  return it == TYPES.end() ? "application/octet-stream" : it->second;
}

// The file below dir that a decoded path below the mount names; none when
// the path would climb out of dir.
std::optional<std::filesystem::path> file_below(const std::filesystem::path& dir, const std::string& rest) {
  std::filesystem::path file = dir;
  for (const auto& segment : segments_of(rest)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find('\0') != std::string::npos) return std::nullopt;
    file /= segment;
  }
  return file;
}

// A form or query field that is not UTF-8, by name.
std::optional<std::string> field_not_utf8(const Request& request) {
  const auto bad = [](const FieldList& fields) -> std::optional<std::string> {
    for (const auto& [name, value] : fields)
      if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) return name;
    return std::nullopt;
  };
  if (auto name = bad(request.query_fields())) return name;
  if (request.is_multipart_form_data()) {
    // A part with a file name or a media type is a file: bytes, not text.
    for (const auto& [name, part] : request.files)
      if (part.filename.empty() && part.content_type.empty() &&
          (!text::is_valid_utf8(name) || !text::is_valid_utf8(part.content)))
        return name;
    return std::nullopt;
  }
  return bad(request.form_fields());
}

// Whether the form or the multipart body holds more fields than any of our
// forms has, counted before any is decoded. (A query is bounded by the
// server's memory for the request's header.)
bool too_many_fields(const Request& request) {
  if (request.is_multipart_form_data()) return request.files.size() > MAX_FIELDS;
  return request.is_form_urlencoded() && count_fields(request.body) > MAX_FIELDS;
}

}  // namespace

App::App()
    : server_(std::make_unique<Server>(ServerHooks{
          [this](const Request& req) { return body_cap_(req); },
          [this](const Request& req) { return over_cap_ ? over_cap_(req) : std::nullopt; },
          [this](const Request& req) { return lane(req); }, [this](Request& req) { return answer(req); },
          [this](const Request& req, int status, bool sent) { log_access(req, status, sent); }})) {}

App::~App() = default;

void App::set_server_log_level(const std::string& level) {
  const auto parsed = logging::parse_level(text::to_upper(level));
  access_log_ = parsed && static_cast<int>(*parsed) <= static_cast<int>(logging::Level::Info);
}

void App::add(const std::string& method, const std::string& path, Handler handler, Locking locking) {
  // The first registration of a method and path wins, as in a route table
  // searched in order.
  if (routes_.emplace(route_key(method, path), Route{std::move(handler), locking}).second)
    methods_by_path_[path].push_back(method);
}

void App::get(const std::string& path, Handler handler, Locking locking) {
  add("GET", path, std::move(handler), locking);
}

void App::post(const std::string& path, Handler handler, Locking locking) {
  add("POST", path, std::move(handler), locking);
}

void App::route(const std::string& method, const std::string& path, ParamHandler handler, Locking locking) {
  auto segments = segments_of(path);
  if (std::none_of(segments.begin(), segments.end(), is_param)) {
    add(method, path, [handler = std::move(handler)](const Request& req, Response& res) { handler(req, {}, res); },
        locking);
    return;
  }
  patterns_.push_back({method, std::move(segments), std::move(handler), locking});
}

bool App::mount_static(const std::string& prefix, const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return false;
  mounts_.push_back({prefix, dir});
  return true;
}

bool App::serve_static(const Request& request, Response& response) const {
  if (request.method != "GET" && request.method != "HEAD") return false;
  for (const auto& mount : mounts_) {
    if (request.path.size() <= mount.prefix.size() + 1 || !below(request.path, mount.prefix)) continue;
    const auto file = file_below(mount.dir, request.path.substr(mount.prefix.size() + 1));
    std::error_code ec;
    if (!file || !std::filesystem::is_regular_file(*file, ec)) continue;
    if (send_file(response, *file, media_type(*file))) return true;
  }
  return false;
}

Lane App::lane(const Request& request) const {
  const bool get = request.method == "GET" || request.method == "HEAD";
  // Refused, moved to the box's own address or the catch-all's: no route's
  // handler runs (refused_elsewhere).
  if (foreign_host(request) || (!get && from_another_site(request))) return Lane::Now;
  const std::string method = get ? "GET" : request.method;
  std::optional<Locking> locking;
  if (auto it = routes_.find(route_key(method, request.path)); it != routes_.end()) {
    locking = it->second.locking;
  } else if (!patterns_.empty()) {
    const auto segments = decoded_segments(request);
    for (const auto& pattern : patterns_) {
      if (pattern.method == method && match(pattern.segments, segments)) {
        locking = pattern.locking;
        break;
      }
    }
  }
  // Static files, the catch-all and the refusals wait on nothing.
  if (!locking) return Lane::Now;
  switch (*locking) {
    case Locking::Locked: return Lane::Locked;
    case Locking::Unlocked: return Lane::Slow;
    case Locking::Remote: return Lane::Remote;
    case Locking::Immediate: return Lane::Now;
  }
  return Lane::Locked;
}

void App::catch_all_get(CatchAllHandler handler) { catch_all_ = std::move(handler); }

void App::set_body_cap(BodyCap cap, OverCapAnswer over_cap) {
  body_cap_ = std::move(cap);
  over_cap_ = std::move(over_cap);
}

void App::run_guarded(const Request& request, Response& response, const std::function<void()>& body) {
  try {
    body();
  } catch (const HttpError& e) {
    response = Response();
    send_json(response, {{"detail", e.what()}}, e.status());
  } catch (const std::exception& e) {
    logging::error("Exception in request handler for {} {}: {}", request.method, request.path, e.what());
    response = Response();
    response.status = 500;
    response.set_content("Internal Server Error", "text/plain; charset=utf-8");
  }
}

void App::run_route(const Request& request, Response& response, Locking locking,
                    const std::function<void()>& handler) {
  run_guarded(request, response, [&] {
    if (locking == Locking::Locked) {
      std::lock_guard lock(handler_mutex_);
      handler();
    } else {
      handler();
    }
  });
}

void App::dispatch(const Request& request, Response& response) {
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  // Handlers and the audit log take fields as text.
  if (const auto bad = field_not_utf8(request)) {
    send_json(response, {{"detail", "form field " + *bad + " is not valid UTF-8"}}, 422);
    return;
  }
  if (auto it = routes_.find(route_key(method, request.path)); it != routes_.end()) {
    const Route& route = it->second;
    run_route(request, response, route.locking, [&] { route.handler(request, response); });
    return;
  }
  std::vector<std::string> allowed;
  if (!patterns_.empty()) {
    const auto segments = decoded_segments(request);
    for (const auto& pattern : patterns_) {
      const auto params = match(pattern.segments, segments);
      if (!params) continue;
      if (pattern.method == method) {
        run_route(request, response, pattern.locking, [&] { pattern.handler(request, *params, response); });
        return;
      }
      allowed.push_back(pattern.method);
    }
  }
  // A path below a mount that names no file: not found, never the
  // catch-all.
  if (method == "GET" && std::any_of(mounts_.begin(), mounts_.end(),
                                     [&](const Mount& mount) { return below(request.path, mount.prefix); })) {
    send_json(response, {{"detail", "Not Found"}}, 404);
    return;
  }
  if (method == "GET" && catch_all_) {
    const std::string probe_path = request.path.empty() ? "" : request.path.substr(1);
    run_guarded(request, response, [&] { catch_all_(request, response, probe_path); });
    return;
  }
  if (auto it = methods_by_path_.find(request.path); it != methods_by_path_.end())
    allowed.insert(allowed.begin(), it->second.begin(), it->second.end());
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    response.set_header("Allow", allow);
    send_json(response, {{"detail", "Method Not Allowed"}}, 405);
    return;
  }
  send_json(response, {{"detail", "Not Found"}}, 404);
}

void App::log_access(const Request& request, int status, bool sent) const {
  if (sent && !access_log_) return;
  // The target as the client sent it: the parsed parameters would also
  // hold a form body's fields, passwords among them.
  const std::string& target = request.target.empty() ? request.path : request.target;
  const std::string& peer = request.remote_addr.empty() ? "-" : request.remote_addr;
  if (sent)
    logging::info("{}:{} - \"{} {} {}\" {}", peer, request.remote_port, request.method, target, request.version,
                  status);
  else
    logging::warning("{}:{} - \"{} {} {}\" {} not sent", peer, request.remote_port, request.method, target,
                     request.version, status);
}

bool App::routed(const Request& request) const {
  if (methods_by_path_.contains(request.path)) return true;
  if (std::any_of(mounts_.begin(), mounts_.end(), [&](const Mount& mount) { return below(request.path, mount.prefix); }))
    return true;
  if (patterns_.empty()) return false;
  const auto segments = decoded_segments(request);
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const Pattern& pattern) { return match(pattern.segments, segments).has_value(); });
}

bool App::refused_elsewhere(const Request& request, Response& response) const {
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (!foreign_host(request)) {
    if (get || !from_another_site(request)) return false;
  } else if (get && !routed(request) && catch_all_) {
    // A device's check of its connection: the catch-all's to answer.
    return false;
  } else if (get && !own_origin_instead(request).empty() && !below(request.path, "/api")) {
    // A page moves to the box's own address, where it can act.
    redirect_to_own_site(response, request, request.target.empty() ? request.path : request.target);
    return true;
  }
  send_json(response, {{"detail", "Cross-site request refused"}}, 403);
  return true;
}

Response App::answer(Request& request) {
  Response response;
  // Here rather than in the routes, so that none can go without it.
  if (refused_elsewhere(request, response)) return response;
  if (serve_static(request, response)) return response;
  if (request.is_multipart_form_data() && request.files.empty() && !request.body.empty()) {
    auto parts = parse_multipart(request.body, request.get_header_value("Content-Type"));
    if (!parts) {
      send_json(response, {{"detail", "Bad Request"}}, 400);
      return response;
    }
    request.files = std::move(*parts);
  }
  // Fields are parsed here, once per request and outside the handler lock;
  // every reader after this takes them as parsed.
  if (too_many_fields(request)) {
    send_json(response, {{"detail", "Too many form fields (limit " + std::to_string(MAX_FIELDS) + ")"}}, 413);
    return response;
  }
  dispatch(request, response);
  return response;
}

Response App::handle(const Request& request) {
  Request copy = request;
  Response response = answer(copy);
  // A streamed answer is read to its end, as a client would.
  if (response.content_provider_) {
    DataSink sink;
    bool finished = false;
    sink.write = [&response](const char* data, std::size_t size) {
      response.body.append(data, size);
      return true;
    };
    sink.done = [&finished] { finished = true; };
    sink.is_writable = [] { return true; };
    while (!finished && response.content_provider_(response.body.size(), 0, sink)) {
    }
    response.content_provider_ = nullptr;
  }
  return response;
}

bool App::listen(const std::string& host, int port) { return bind(host, port) >= 0 && serve(); }

int App::bind(const std::string& host, int port) { return server_->bind(host, port); }

bool App::serve() { return server_->serve(); }

void App::stop() { server_->stop(); }

bool App::is_running() const { return server_->is_running(); }

}  // namespace quillet::web
