#include <algorithm>
#include <exception>

#include "web/web.h"

#include "platform/text.h"

namespace quillet::web {
namespace {

// Connections are served one per worker thread: idle keep-alive
// connections must not hold the pool for long, and the pool must be far
// larger than the relays that can wait on slow remote units at once, or a
// few phones' probes would starve everyone else. Idle threads cost little.
constexpr std::size_t WORKER_THREADS = 64;
constexpr time_t KEEP_ALIVE_SECONDS = 2;
constexpr std::size_t KEEP_ALIVE_REQUESTS = 100;

const char* const METHODS[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};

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
  for (auto& segment : segments) segment = httplib::detail::decode_url(segment, false);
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

// The name of the first query or form field (multipart file parts aside)
// whose name or value is not valid UTF-8; none when all are.
std::optional<std::string> field_not_utf8(const Request& request) {
  const auto first_bad = [](const httplib::Params& params) -> std::optional<std::string> {
    for (const auto& [name, value] : params)
      if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) return name;
    return std::nullopt;
  };
  if (const auto mark = request.target.find('?'); mark != std::string::npos) {
    httplib::Params query;
    httplib::detail::parse_query_text(request.target.substr(mark + 1), query);
    if (auto bad = first_bad(query)) return bad;
  }
  if (request.is_multipart_form_data()) {
    // A part with a file name or a media type is a file: bytes, not text.
    for (const auto& [name, part] : request.files)
      if (part.filename.empty() && part.content_type.empty() &&
          (!text::is_valid_utf8(name) || !text::is_valid_utf8(part.content)))
        return name;
    return std::nullopt;
  }
  if (request.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) return std::nullopt;
  httplib::Params form;
  httplib::detail::parse_query_text(request.body, form);
  return first_bad(form);
}

}  // namespace

App::App(std::size_t max_body_bytes) : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
  server_->set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
  server_->set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
  server_->set_payload_max_length(max_body_bytes);
  server_->set_error_handler(httplib::Server::HandlerWithResponse([max_body_bytes](const Request&, Response& res) {
    if (res.status != 413 || !res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    send_json(res, {{"detail", "Request body too large (limit " + std::to_string(max_body_bytes) + " bytes)"}}, 413);
    return httplib::Server::HandlerResponse::Handled;
  }));
  server_->set_tcp_nodelay(true);
  const auto dispatcher = [this](const Request& req, Response& res) { dispatch(req, res); };
  // A request with neither Content-Length nor chunked encoding has no body
  // (RFC 9112, 6.3); httplib would read one until the client closes and
  // then answer 400. It goes to its route at once with an empty body.
  server_->set_pre_routing_handler([dispatcher](const Request& req, Response& res) {
    if (req.method == "GET" || req.method == "HEAD" || req.has_header("Content-Length") ||
        req.has_header("Transfer-Encoding"))
      return httplib::Server::HandlerResponse::Unhandled;
    dispatcher(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->Get(".*", dispatcher);
  server_->Post(".*", dispatcher);
  server_->Put(".*", dispatcher);
  server_->Delete(".*", dispatcher);
  server_->Patch(".*", dispatcher);
  server_->Options(".*", dispatcher);
  server_->set_logger([this](const Request& req, const Response& res) { log_access(req, res); });
}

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
  // httplib serves the files before any route and refuses paths that
  // climb out of the directory.
  if (!server_->set_mount_point(prefix + "/", dir.string())) return false;
  static_prefix_ = prefix;
  return true;
}

void App::catch_all_get(CatchAllHandler handler) { catch_all_ = std::move(handler); }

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
  // A file below the mount that httplib did not find: not found, never
  // the catch-all.
  if (static_prefix_ && method == "GET" && below(request.path, *static_prefix_)) {
    send_json(response, {{"detail", "Not Found"}}, 404);
    return;
  }
  if (method == "GET" && catch_all_) {
    const std::string probe_path = request.path.empty() ? "" : request.path.substr(1);
    run_guarded(request, response, [&] {
      std::lock_guard lock(handler_mutex_);
      catch_all_(request, response, probe_path);
    });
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

void App::log_access(const Request& request, const Response& response) const {
  if (!access_log_) return;
  // The target as the client sent it: the parsed parameters would also
  // hold a form body's fields, passwords among them.
  const std::string& target = request.target.empty() ? request.path : request.target;
  logging::info("{}:{} - \"{} {} {}\" {}", request.remote_addr.empty() ? "-" : request.remote_addr,
                request.remote_port, request.method, target, request.version, response.status);
}

Response App::handle(const Request& request) {
  Response response;
  dispatch(request, response);
  // A streamed answer is read to its end, as a client would.
  if (response.content_provider_) {
    httplib::DataSink sink;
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

bool App::listen(const std::string& host, int port) { return server_->listen(host, port); }

int App::bind(const std::string& host, int port) {
  if (port == 0) return server_->bind_to_any_port(host);
  return server_->bind_to_port(host, port) ? port : -1;
}

bool App::serve() { return server_->listen_after_bind(); }

void App::stop() { server_->stop(); }

bool App::is_running() const { return server_->is_running(); }

}  // namespace quillet::web
