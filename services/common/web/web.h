#pragma once

// The web layer the portal and the admin share: a route table with exact
// method + path matching, one handler lock, static mounts and a GET
// catch-all, plus answer and field helpers, served by an event-driven
// server (server.h). Routes and mounts answer under the box's own names
// only (refused_elsewhere).

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/logging.h"
#include "web/http.h"
#include "web/server.h"

namespace quillet::web {

using Handler = std::function<void(const Request&, Response&)>;
// The catch-all also gets the requested path without its leading "/".
using CatchAllHandler = std::function<void(const Request&, Response&, const std::string& probe_path)>;
// The values of a route's "{name}" path segments.
using PathParams = std::map<std::string, std::string>;
using ParamHandler = std::function<void(const Request&, const PathParams&, Response&)>;

// Thrown by a handler (or a field reader) to refuse a request: answered as
// {"detail": message} with the status.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// How a route's handler runs. Every client address holds at most a share
// of each pool's threads, and the addresses asking take turns.
enum class Locking {
  // Under the process-wide handler lock, one at a time, like an event loop.
  Locked,
  // Slow (scrypt, nmcli, apt, nft): on a pool of its own, taking the lock
  // itself where it must.
  Unlocked,
  // Unlocked, and waiting on another machine (a remote unit): all such
  // requests together hold at most a share of that pool.
  Remote,
  // Waits on nothing and takes no lock: answered on the server's I/O
  // thread as it arrives, never behind anyone's handler.
  Immediate,
};

inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
// Far more than any of our forms has; a request with more is refused.
inline constexpr std::size_t MAX_FIELDS = 1000;

// A request's body cap, decided from its header alone.
using BodyCap = std::function<std::size_t(const Request&)>;
// The answer to a request over its cap in place of the 413, from its
// header alone; none keeps the 413.
using OverCapAnswer = std::function<std::optional<Response>(const Request&)>;

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void get(const std::string& path, Handler handler, Locking locking = Locking::Locked);
  void post(const std::string& path, Handler handler, Locking locking = Locking::Locked);
  // A route whose path may hold "{name}" segments, each matching one
  // non-empty segment of the request's path. Exact routes win over such
  // patterns; patterns are tried in the order they were added.
  void route(const std::string& method, const std::string& path, ParamHandler handler,
             Locking locking = Locking::Locked);
  // Files of dir below prefix; mounted only when dir exists now. Returns
  // whether it was mounted. Mounts are searched in the order they were
  // added; static files are served before any route.
  bool mount_static(const std::string& prefix, const std::filesystem::path& dir);
  // Every GET that no route serves, under any Host (the box's own names or
  // any other); register it last. It must wait on nothing: it runs as an
  // Immediate handler does (a device's check of its connection costs no
  // thread and waits behind nobody).
  void catch_all_get(CatchAllHandler handler);
  // A body larger than cap(request) is refused with 413 before any handler
  // runs, chunked or not, counted as it arrives; cap sees the header only
  // and runs before any of the body is read. MAX_BODY_BYTES for every
  // request unless set (before serving). over_cap, when given, may answer
  // such a request otherwise (still unread).
  void set_body_cap(BodyCap cap, OverCapAnswer over_cap = {});

  // The server's own log level, any case: "debug" or "info" (the default)
  // write one access line per request, higher levels none.
  void set_server_log_level(const std::string& level);

  // Serves until stop(); false when the address cannot be bound.
  bool listen(const std::string& host, int port);
  // Binds now (port 0 picks a free one) and returns the port, or -1; then
  // serve() blocks until stop().
  int bind(const std::string& host, int port);
  bool serve();
  void stop();
  bool is_running() const;

  // The lock that locked handlers hold, for code that must not run
  // alongside them.
  std::mutex& handler_mutex() { return handler_mutex_; }

  // Answers one request as the server would, without a socket, a streamed
  // answer collected whole (tests).
  Response handle(const Request& request);
  // What the server's workers call for each whole request.
  Response answer(Request& request);

 private:
  struct Route {
    Handler handler;
    Locking locking;
  };
  struct Pattern {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a parameter
    ParamHandler handler;
    Locking locking;
  };
  struct Mount {
    std::string prefix;
    std::filesystem::path dir;
  };
  void add(const std::string& method, const std::string& path, Handler handler, Locking locking);
  // Whether a route (of any method) or a static mount covers the request's
  // path.
  bool routed(const Request& request) const;
  // Whether the request is refused as coming from elsewhere, its answer
  // then in response. Every route answers under the box's own names only:
  // under another name (one rebound to the box's address) a page could
  // read what the box tells its customer. There a page (a GET outside
  // /api) moves to the box's own address, a GET that no route serves goes
  // to the catch-all (a device's check of its connection), and anything
  // else is refused; so is a state-changing request from another site.
  bool refused_elsewhere(const Request& request, Response& response) const;
  // Where the server answers the request: on its I/O thread unless a
  // handler of the route table that may wait answers it.
  Lane lane(const Request& request) const;
  bool serve_static(const Request& request, Response& response) const;
  void run_route(const Request& request, Response& response, Locking locking, const std::function<void()>& handler);
  void dispatch(const Request& request, Response& response);
  void run_guarded(const Request& request, Response& response, const std::function<void()>& body);
  void log_access(const Request& request, int status, bool sent) const;

  std::unique_ptr<Server> server_;
  std::mutex handler_mutex_;
  // "METHOD path" → the first route registered for it.
  std::unordered_map<std::string, Route> routes_;
  std::unordered_map<std::string, std::vector<std::string>> methods_by_path_;
  std::vector<Pattern> patterns_;
  std::vector<Mount> mounts_;
  CatchAllHandler catch_all_;
  BodyCap body_cap_ = [](const Request&) { return MAX_BODY_BYTES; };
  OverCapAnswer over_cap_;
  std::atomic<bool> access_log_{true};
};

// First thing in a web service's main(), before any thread starts: every
// thread allocates from the one main heap. The server's I/O threads take
// and free connection buffers by the thousand; a trim hands the main heap's
// free pages back whole, while a thread arena keeps a part of what it held.
void use_one_heap();

// The peer's address, or empty when the connection has none.
std::string peer_host(const Request& request);

// Answers.
// A redirect to path on the site the request was sent to. Nothing in path
// can lead elsewhere: the target is path as a path beginning with one "/",
// every byte that a URL's path holds only escaped percent-encoded.
void redirect(Response& response, std::string_view path, int status = 302);
// The same on the box's own address when the request named another host
// (own_origin_instead), where the box's pages can act.
void redirect_to_own_site(Response& response, const Request& request, std::string_view path, int status = 302);
void send_json(Response& response, const nlohmann::ordered_json& body, int status = 200);
void send_html(Response& response, std::string body, int status = 200);
// The file's bytes with this media type; false (nothing answered) when it
// cannot be read.
bool send_file(Response& response, const std::filesystem::path& path, const std::string& media_type);

// "path?k=v&..." with every key and value percent-encoded.
std::string with_query(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query);
std::string percent_encode(std::string_view value);

// Fields. An absent field gives no value.
std::optional<std::string> query_field(const Request& request, const std::string& name);
std::optional<std::string> form_field(const Request& request, const std::string& name);
// The part of that name of a multipart body; none for other bodies.
std::optional<UploadedFile> file_field(const Request& request, const std::string& name);
// The value of the first cookie of that name in the Cookie header.
std::optional<std::string> cookie_field(const Request& request, const std::string& name);
// The body as a JSON object; HttpError 422 when it is not one.
nlohmann::json json_body(const Request& request);

}  // namespace quillet::web
