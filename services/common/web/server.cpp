#include "web/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/logging.h"
#include "platform/text.h"
#include "web/connection_limits.h"
#include "web/same_site.h"
#include "web/web.h"
#include "web/worker_pool.h"

namespace quillet::web {
namespace {

// Epoll threads holding the connections; they run no handler that may
// wait, only answers that wait on nothing.
constexpr unsigned IO_THREADS = 2;
// Locked handlers take turns on the one handler lock, so two threads keep
// it busy. Slow handlers (a remote unit, scrypt, nmcli, apt) get a pool of
// their own, so a few of them waiting never delay anyone else. In each
// pool a client address holds at most a quarter of the threads, and the
// addresses waiting take turns.
constexpr std::size_t WORKERS = 2;
constexpr std::size_t SLOW_WORKERS = 16;
// The share that every request waiting on another machine draws on besides
// its address's (no address is named so).
constexpr const char* REMOTE_SHARE = "remote";
// The process stays within bounds whatever arrives; an address past its
// own limit (the limits') is answered that the service is busy.
constexpr unsigned MAX_CONNECTIONS = 1024;
// Requests parked by their handlers (each waiting for what another holds)
// cost no thread, only their connections: bounded all the same, for each
// address and in all. A handler finds no room beyond and answers at once.
constexpr std::size_t PARKED_PER_ADDRESS = 2;
constexpr std::size_t MAX_PARKED = 256;
// What a client told it is busy waits before it tries again.
constexpr const char* BUSY_RETRY_AFTER = "1";
// From this many on, each new connection closes another (the limits'
// order), so a new client always finds a place and the total stays here.
constexpr unsigned CROWDED = MAX_CONNECTIONS - 64;
// The server splits its own limit among the I/O threads, and a thread at
// its share stops keeping any connection alive after an answer. The
// crowding above bounds the total, so the server's limit only has to stay
// out of its way however unevenly the threads are loaded.
constexpr unsigned SERVER_LIMIT = MAX_CONNECTIONS * IO_THREADS;
constexpr auto DEADLINE_CHECK = std::chrono::milliseconds(500);
// After a refusal or an early answer (a login page for an upload without a
// session) the rest of the body is still read, so that the answer is not
// lost to a reset; then the connection closes. A browser sends its whole
// upload before it reads the answer, so the whole body is read while the
// address has drain allowance left: up to twice the largest upload a form
// of the box sends (the admin's 8 MiB), so that a file picked a little too
// large still gets its answer.
constexpr std::uint64_t REFUSED_BODY_READ = 16 * 1024 * 1024;
// Once this many connections have been released since the most there
// were and no more are going, the allocator's free pages (their buffers
// among them) go back to the system. Fewer (32 KiB each) stay within 1 MiB.
constexpr std::size_t TRIM_AFTER_CLOSED = 32;
// A connection with no traffic at all (idle keep-alive, a stalled body).
constexpr unsigned IDLE_SECONDS = 10;
// Room for every connection besides the process's other files.
constexpr rlim_t OPEN_FILES = SERVER_LIMIT + 256;
constexpr std::size_t STREAM_BLOCK = 16 * 1024;
// At a stop, answers already queued get this long to go out.
constexpr auto STOP_DRAIN = std::chrono::seconds(1);

// What a connection is, noted once when it opens.
struct Socket {
  int fd = -1;
  std::string remote_addr;  // empty when unknown
  int remote_port = -1;
  std::string local_addr;
  int local_port = -1;
  ConnectionLimits::Connection* limited = nullptr;
};

// One request from its first line to its answer.
struct Exchange {
  Request request;
  bool header_seen = false;
  // Answered before its body was read: the rest of the body is dropped,
  // up to drop_limit bytes, then the connection closes.
  bool refused = false;
  std::uint64_t dropped = 0;
  std::uint64_t drop_limit = 0;
  bool dispatched = false;
  std::size_t body_cap = 0;
  Socket* socket = nullptr;
  ConnectionLimits::Connection* connection = nullptr;
  // The status of the answer queued, logged once the server has sent it or
  // given up on it.
  int queued_status = 0;
  // The connection ends with this answer (the client or the answer said so).
  bool last_answer = false;
};

// A streamed answer: the provider runs on a worker and appends, the I/O
// thread sends what is there and suspends the connection until more comes.
struct Stream {
  std::mutex mutex;
  MHD_Connection* connection;
  // The connection's deadlines: each part handed to the socket must be
  // read in time, while waiting for the next one counts against none.
  ConnectionLimits& limits;
  ConnectionLimits::Connection* limited;
  std::string pending;
  bool done = false;
  bool failed = false;
  bool closed = false;
  bool suspended = false;

  Stream(MHD_Connection* c, ConnectionLimits& l, ConnectionLimits::Connection* limited)
      : connection(c), limits(l), limited(limited) {}
  // With mutex held.
  void wake() {
    if (suspended && !closed) {
      suspended = false;
      MHD_resume_connection(connection);
    }
  }
};

// A parked request's wake and its handler's return, which may come in
// either order: it runs again once both have.
struct Parked {
  std::mutex mutex;
  bool returned = false;
  bool woken = false;
  std::shared_ptr<void> kept;
};

Response detail_answer(int status, const std::string& detail) {
  Response response;
  response.status = status;
  response.set_content(nlohmann::ordered_json{{"detail", detail}}.dump(), "application/json");
  return response;
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Headers*>(cls)->emplace(key, value ? value : "");
  return MHD_YES;
}

// Two different lengths, or a length beside chunked coding: the body's end
// would be ambiguous.
bool ambiguous_framing(const Headers& headers) {
  const auto [first, last] = headers.equal_range("Content-Length");
  for (auto it = first; it != last; ++it)
    if (it->second != first->second) return true;
  return first != last && headers.count("Transfer-Encoding") > 0;
}

std::optional<std::uint64_t> content_length(const Headers& headers) {
  const auto it = headers.find("Content-Length");
  if (it == headers.end()) return std::nullopt;
  try {
    return std::stoull(it->second);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address && address->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  else if (address && address->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  return text;
}

int port_of(const sockaddr* address) {
  if (address && address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address && address->sa_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return -1;
}

// Whether a header names the token among its comma-separated values.
bool names_token(const Headers& headers, const std::string& name, std::string_view token) {
  const auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (text::to_lower(text::strip(rest.substr(0, comma))) == token) return true;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return false;
}

// Whether the connection ends with this answer: the client or the answer
// asks it, or an HTTP/1.0 client did not ask to keep it.
bool ends_connection(const Request& request, const Response& response) {
  if (names_token(response.headers, "Connection", "close") || names_token(request.headers, "Connection", "close"))
    return true;
  return request.version == "HTTP/1.0" && !names_token(request.headers, "Connection", "keep-alive");
}

// Whether the peer has closed its side (or the connection broke).
bool peer_closed(int socket) {
  pollfd watch{socket, POLLRDHUP, 0};
  return ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void raise_open_files_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= OPEN_FILES) return;
  limit.rlim_cur = std::min(limit.rlim_max, OPEN_FILES);
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

struct Server::Impl {
  ServerHooks hooks;
  int listen_fd = -1;
  MHD_Daemon* daemon = nullptr;

  std::mutex state_mutex;
  std::condition_variable state_changed;
  bool stop_requested = false;
  bool running = false;
  // Queued answers whose sending has not ended yet; counted without the
  // lock, which the I/O threads then take only for the last one's end.
  std::atomic<std::size_t> answers_going = 0;
  std::condition_variable answers_ended;
  // The address and port the listening socket is bound to: every
  // connection's own unless it is bound to every address.
  std::string bound_addr;
  int bound_port = -1;
  bool bound_to_all = true;

  // Guards the pools against requests arriving while serve() winds down.
  std::mutex pools_mutex;
  bool accepting = false;
  std::unique_ptr<WorkerPool> workers;
  std::unique_ptr<WorkerPool> slow_workers;

  ConnectionLimits limits{CROWDED};

  std::mutex parked_mutex;
  std::unordered_map<std::string, std::size_t> parked_by_address;
  std::size_t parked = 0;

  explicit Impl(ServerHooks h) : hooks(std::move(h)) {}

  // --- connections ---

  static void on_connection(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
    auto& self = *static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* socket = new Socket;
      socket->fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
      if (const auto* peer = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS); peer && peer->client_addr) {
        socket->remote_addr = address_text(peer->client_addr);
        socket->remote_port = port_of(peer->client_addr);
      }
      if (self.bound_to_all) {
        note_local_end(*socket);
      } else {
        socket->local_addr = self.bound_addr;
        socket->local_port = self.bound_port;
      }
      socket->limited = self.limits.opened(socket->fd, socket->remote_addr);
      *socket_context = socket;
    } else if (auto* socket = static_cast<Socket*>(*socket_context)) {
      self.limits.closed(socket->limited);
      delete socket;
      *socket_context = nullptr;
    }
  }

  // The box's address the client reached, as the kernel tells it.
  static void note_local_end(Socket& socket) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (getsockname(socket.fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return;
    socket.local_addr = address_text(reinterpret_cast<const sockaddr*>(&local));
    socket.local_port = port_of(reinterpret_cast<const sockaddr*>(&local));
  }

  static Socket* socket_of(MHD_Connection* c) {
    const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Socket*>(info->socket_context) : nullptr;
  }

  // --- requests ---

  static void* on_uri(void* cls, const char* uri, MHD_Connection* c) {
    // What this thread holds of an earlier exchange whose answer is still
    // on its way goes out before it takes up another.
    logging::release_lines();
    auto* exchange = new Exchange;
    exchange->request.target = uri;
    exchange->socket = socket_of(c);
    exchange->connection = exchange->socket ? exchange->socket->limited : nullptr;
    if (exchange->connection) static_cast<Impl*>(cls)->limits.request_started(exchange->connection);
    return exchange;
  }

  static void on_completed(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode code) {
    auto* exchange = static_cast<Exchange*>(*con_cls);
    if (!exchange) return;
    auto* impl = static_cast<Impl*>(cls);
    const bool sent = code == MHD_REQUEST_TERMINATED_COMPLETED_OK;
    // The server ends a closing connection only after this call; its end
    // goes out right behind the answer instead, before the bookkeeping and
    // the log write. A client reading the answer then sees the box close
    // first, as it expects, rather than closing first itself and holding
    // its port in TIME_WAIT: a busy client runs out of ports that way.
    if (sent && exchange->last_answer && exchange->socket) shutdown(exchange->socket->fd, SHUT_WR);
    if (exchange->connection) impl->limits.answered(exchange->connection, sent);
    if (exchange->queued_status != 0) {
      impl->hooks.log(exchange->request, exchange->queued_status, sent);
      if (--impl->answers_going == 0) {
        std::lock_guard lock(impl->state_mutex);
        impl->answers_ended.notify_all();
      }
    }
    logging::release_lines();
    delete exchange;
    *con_cls = nullptr;
  }

  static void fill(Request& request, MHD_Connection* c, const Socket* socket, const char* method,
                   const char* version) {
    request.method = method;
    request.version = version;
    request.path = percent_decode(std::string_view(request.target).substr(0, request.target.find('?')));
    MHD_get_connection_values(c, MHD_HEADER_KIND, collect_header, &request.headers);
    if (!socket) return;
    request.local_addr = socket->local_addr;
    request.local_port = socket->local_port;
    if (socket->remote_addr.empty()) return;
    request.remote_addr = socket->remote_addr;
    request.remote_port = socket->remote_port;
    // The connection stays open (suspended) while the request is answered.
    request.gone_check = [fd = socket->fd] { return peer_closed(fd); };
  }

  // The answer to a body over its cap: the service's own, or a 413.
  bool refuse_too_large(MHD_Connection* c, Exchange& exchange) {
    if (auto answer = hooks.over_cap(exchange.request)) return refuse(c, exchange, *answer);
    return refuse(c, exchange,
                  detail_answer(413, "Request body too large (limit " + std::to_string(exchange.body_cap) + " bytes)"));
  }

  // Answers now, on the I/O thread, and drops at most REFUSED_BODY_READ
  // bytes of the rest of the body (less when it announced less); false when
  // the connection must close instead.
  bool refuse(MHD_Connection* c, Exchange& exchange, const Response& answer) {
    exchange.refused = true;
    const auto length = content_length(exchange.request.headers);
    const std::uint64_t received = exchange.request.body.size();
    const std::uint64_t rest = length && *length > received ? *length - received : (length ? 0 : REFUSED_BODY_READ);
    exchange.drop_limit = std::min(REFUSED_BODY_READ, rest);
    if (exchange.connection) exchange.drop_limit = limits.refused(exchange.connection, exchange.drop_limit);
    exchange.request.body.clear();
    exchange.request.body.shrink_to_fit();
    const int status = answer.status;
    // The server takes no answer while a body is on its way, so the answer
    // is written here; the rest of the body is read and dropped, then the
    // connection closes (closing with unread input would reset it, and the
    // client could lose the answer).
    const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) return false;
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + MHD_get_reason_phrase_for(status) + "\r\n";
    for (const auto& [name, value] : answer.headers) raw += name + ": " + value + "\r\n";
    raw += "Connection: close\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
    if (send(info->connect_fd, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size())) return false;
    shutdown(info->connect_fd, SHUT_WR);
    hooks.log(exchange.request, status, true);
    return true;
  }

  bool queue(MHD_Connection* c, Exchange& exchange, Response response) {
    if (response.status == -1) response.status = 200;
    MHD_Response* answer;
    const std::optional<std::uint64_t> length =
        response.content_provider_ ? std::nullopt : std::optional<std::uint64_t>(response.body.size());
    if (response.content_provider_) {
      auto stream = std::make_shared<Stream>(c, limits, exchange.connection);
      answer = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, STREAM_BLOCK, read_stream,
                                                 new std::shared_ptr<Stream>(stream), free_stream);
      produce(stream, exchange.request.remote_addr, std::move(response.content_provider_));
    } else {
      answer = MHD_create_response_from_buffer(response.body.size(), response.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!answer) return false;
    for (const auto& [name, value] : response.headers) MHD_add_response_header(answer, name.c_str(), value.c_str());
    const bool queued = MHD_queue_response(c, static_cast<unsigned>(response.status), answer) == MHD_YES;
    MHD_destroy_response(answer);
    if (queued) {
      if (exchange.connection) limits.answer_queued(exchange.connection, length);
      exchange.queued_status = response.status;
      exchange.last_answer = ends_connection(exchange.request, response);
      ++answers_going;
    }
    return queued;
  }

  static MHD_Result on_request(void* cls, MHD_Connection* c, const char*, const char* method, const char* version,
                               const char* upload_data, std::size_t* upload_size, void** con_cls) {
    auto& self = *static_cast<Impl*>(cls);
    auto& exchange = *static_cast<Exchange*>(*con_cls);
    if (!exchange.header_seen) {
      exchange.header_seen = true;
      fill(exchange.request, c, exchange.socket, method, version);
      if (ambiguous_framing(exchange.request.headers))
        return self.refuse(c, exchange, detail_answer(400, "Bad Request")) ? MHD_YES : MHD_NO;
      const auto length = content_length(exchange.request.headers);
      exchange.body_cap = self.hooks.body_cap(exchange.request);
      if (length && *length > exchange.body_cap) return self.refuse_too_large(c, exchange) ? MHD_YES : MHD_NO;
      if (length && exchange.connection) self.limits.expect_body(exchange.connection, *length);
      return MHD_YES;
    }
    if (*upload_size > 0) {
      const std::size_t size = *upload_size;
      *upload_size = 0;
      if (exchange.refused) {
        exchange.dropped += size;
        return exchange.dropped <= exchange.drop_limit ? MHD_YES : MHD_NO;
      }
      if (exchange.request.body.size() + size > exchange.body_cap)
        return self.refuse_too_large(c, exchange) ? MHD_YES : MHD_NO;
      exchange.request.body.append(upload_data, size);
      return MHD_YES;
    }
    if (exchange.refused) return MHD_NO;
    // Called again after the worker resumed it: its answer could not be
    // queued, or its client had left.
    if (exchange.dispatched) return MHD_NO;
    return self.dispatch(c, exchange) ? MHD_YES : MHD_NO;
  }

  bool respond(MHD_Connection* c, Exchange& exchange) { return queue_answer(c, exchange, hooks.answer(exchange.request)); }

  bool queue_answer(MHD_Connection* c, Exchange& exchange, Response response) {
    if (queue(c, exchange, std::move(response))) return true;
    logging::error("could not answer {} {}", exchange.request.method, exchange.request.path);
    return false;
  }

  // A request on a connection beyond its address's limit: told to come
  // back, and the connection closes.
  bool answer_busy(MHD_Connection* c, Exchange& exchange) {
    Response busy = detail_answer(503, "Too many connections from this address, try again in a moment");
    busy.set_header("Retry-After", BUSY_RETRY_AFTER);
    busy.set_header("Connection", "close");
    return queue(c, exchange, std::move(busy));
  }

  // Answers a request that waits on nothing here and now; hands any other
  // to a worker, its connection waiting suspended meanwhile at no cost to
  // the I/O thread.
  bool dispatch(MHD_Connection* c, Exchange& exchange) {
    if (exchange.connection) limits.request_whole(exchange.connection);
    exchange.dispatched = true;
    if (exchange.connection && limits.beyond_address_limit(exchange.connection)) return answer_busy(c, exchange);
    const Lane lane = hooks.lane(exchange.request);
    if (lane == Lane::Now) {
      // Its lines and its access line go out together once it is answered
      // (on_completed), in one write rather than one each.
      logging::hold_lines();
      return respond(c, exchange);
    }
    std::lock_guard lock(pools_mutex);
    if (!accepting) return false;
    WorkerPool& pool = lane == Lane::Locked ? *workers : *slow_workers;
    WorkerPool::Shares shares{exchange.request.remote_addr};
    if (lane == Lane::Remote) shares.push_back(REMOTE_SHARE);
    MHD_suspend_connection(c);
    // Crowding may give its place to another while it waits: it is then
    // answered busy at once (its request was read), and its handler never
    // runs.
    auto queued = std::make_shared<ConnectionLimits::Queued>([this, c, &exchange] {
      answer_busy(c, exchange);
      MHD_resume_connection(c);
    });
    if (exchange.connection) limits.waits_for_handler(exchange.connection, queued);
    pool.post(shares, [this, c, &exchange, queued, &pool, shares] {
      if (!queued->take()) return;
      if (exchange.connection) limits.handler_started(exchange.connection);
      answer_on_worker(c, exchange, pool, shares, nullptr);
    });
    return true;
  }

  // Runs the handler on this worker and answers, unless the handler parked
  // the request: then it runs again on the pool once woken, its connection
  // staying suspended meanwhile.
  void answer_on_worker(MHD_Connection* c, Exchange& exchange, WorkerPool& pool, const WorkerPool::Shares& shares,
                        std::shared_ptr<void> kept) {
    Request& request = exchange.request;
    // Nobody would read the answer of a client that left while its
    // request waited: its handler never runs, and its connection closes
    // unanswered.
    if (request.client_gone()) {
      MHD_resume_connection(c);
      return;
    }
    std::shared_ptr<Parked> parked;
    request.kept = std::move(kept);
    request.park = [&]() -> Request::Wake {
      if (parked || !enter_parking(request.remote_addr)) return {};
      parked = std::make_shared<Parked>();
      return [this, c, &exchange, &pool, shares, parked](std::shared_ptr<void> kept) {
        std::lock_guard lock(parked->mutex);
        parked->woken = true;
        parked->kept = std::move(kept);
        if (parked->returned) run_again(c, exchange, pool, shares, *parked);
      };
    };
    Response response = hooks.answer(request);
    request.park = nullptr;
    request.kept.reset();
    if (!parked) {
      queue_answer(c, exchange, std::move(response));
      MHD_resume_connection(c);
      return;
    }
    std::lock_guard lock(parked->mutex);
    parked->returned = true;
    if (parked->woken) run_again(c, exchange, pool, shares, *parked);
  }

  // With parked's mutex held, once it is both woken and returned.
  void run_again(MHD_Connection* c, Exchange& exchange, WorkerPool& pool, const WorkerPool::Shares& shares,
                 Parked& parked) {
    pool.post(shares, [this, c, &exchange, &pool, shares, kept = std::move(parked.kept)] {
      leave_parking(exchange.request.remote_addr);
      answer_on_worker(c, exchange, pool, shares, kept);
    });
  }

  bool enter_parking(const std::string& address) {
    std::lock_guard lock(parked_mutex);
    std::size_t& here = parked_by_address[address];
    if (parked >= MAX_PARKED || here >= PARKED_PER_ADDRESS) {
      if (here == 0) parked_by_address.erase(address);
      return false;
    }
    ++here;
    ++parked;
    return true;
  }

  void leave_parking(const std::string& address) {
    std::lock_guard lock(parked_mutex);
    if (--parked_by_address[address] == 0) parked_by_address.erase(address);
    --parked;
  }

  // --- streamed answers ---

  static ssize_t read_stream(void* cls, std::uint64_t, char* buffer, std::size_t max) {
    Stream& stream = **static_cast<std::shared_ptr<Stream>*>(cls);
    std::lock_guard lock(stream.mutex);
    if (!stream.pending.empty()) {
      const std::size_t size = std::min(max, stream.pending.size());
      std::memcpy(buffer, stream.pending.data(), size);
      stream.pending.erase(0, size);
      if (stream.limited) stream.limits.answer_part_sent(stream.limited, size);
      return static_cast<ssize_t>(size);
    }
    if (stream.failed) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (stream.done) return MHD_CONTENT_READER_END_OF_STREAM;
    if (stream.limited) stream.limits.answer_waiting(stream.limited);
    stream.suspended = true;
    MHD_suspend_connection(stream.connection);
    return 0;
  }

  static void free_stream(void* cls) {
    auto* stream = static_cast<std::shared_ptr<Stream>*>(cls);
    {
      std::lock_guard lock((*stream)->mutex);
      (*stream)->closed = true;
    }
    delete stream;
  }

  void produce(const std::shared_ptr<Stream>& stream, const std::string& address, ContentProvider provider) {
    slow_workers->post({address}, [stream, provider = std::move(provider)] {
      std::size_t written = 0;
      DataSink sink;
      sink.write = [&](const char* data, std::size_t size) {
        std::lock_guard lock(stream->mutex);
        if (stream->closed) return false;
        stream->pending.append(data, size);
        written += size;
        stream->wake();
        return true;
      };
      sink.done = [&] {
        std::lock_guard lock(stream->mutex);
        stream->done = true;
        stream->wake();
      };
      sink.is_writable = [&] {
        std::lock_guard lock(stream->mutex);
        return !stream->closed;
      };
      bool ok = true;
      try {
        while (ok && !stream->done) ok = provider(written, 0, sink);
      } catch (const std::exception& e) {
        logging::error("streamed answer failed: {}", e.what());
        ok = false;
      }
      std::lock_guard lock(stream->mutex);
      if (!ok) stream->failed = true;
      stream->wake();
    });
  }
};

void use_one_heap() { ::mallopt(M_ARENA_MAX, 1); }

Server::Server(ServerHooks hooks) : impl_(std::make_unique<Impl>(std::move(hooks))) {}

Server::~Server() {
  if (impl_->listen_fd >= 0) close(impl_->listen_fd);
}

int Server::bind(const std::string& host, int port) {
  sockaddr_storage address{};
  socklen_t size;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  if (impl_->listen_fd >= 0) close(impl_->listen_fd);
  impl_->listen_fd = fd;
  impl_->bound_addr = address_text(reinterpret_cast<const sockaddr*>(&address));
  impl_->bound_port = port_of(reinterpret_cast<const sockaddr*>(&address));
  impl_->bound_to_all = address.ss_family == AF_INET ? v4->sin_addr.s_addr == htonl(INADDR_ANY)
                                                     : IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr);
  return impl_->bound_port;
}

bool Server::serve() {
  Impl& self = *impl_;
  if (self.listen_fd < 0) return false;
  raise_open_files_limit();
  keep_own_names();
  self.workers = std::make_unique<WorkerPool>(WORKERS);
  self.slow_workers = std::make_unique<WorkerPool>(SLOW_WORKERS);
  self.accepting = true;
  self.daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Impl::on_request, &self,
      MHD_OPTION_LISTEN_SOCKET, self.listen_fd, MHD_OPTION_THREAD_POOL_SIZE, IO_THREADS,
      MHD_OPTION_CONNECTION_LIMIT, SERVER_LIMIT, MHD_OPTION_CONNECTION_TIMEOUT, IDLE_SECONDS, MHD_OPTION_URI_LOG_CALLBACK,
      &Impl::on_uri, &self, MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, &self,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, &self, MHD_OPTION_END);
  if (!self.daemon) {
    self.accepting = false;
    self.workers.reset();
    self.slow_workers.reset();
    return false;
  }
  // The daemon closes the socket when it stops.
  self.listen_fd = -1;
  {
    std::unique_lock lock(self.state_mutex);
    self.running = !self.stop_requested;
    self.state_changed.notify_all();
    std::size_t most_open = 0;
    std::size_t last_open = 0;
    while (!self.stop_requested) {
      self.state_changed.wait_for(lock, DEADLINE_CHECK);
      lock.unlock();
      const std::size_t open = self.limits.enforce();
      // A trim amid a wave of closes would miss the buffers freed after it.
      if (open == last_open && open + TRIM_AFTER_CLOSED <= most_open) {
        give_free_heap_back();
        most_open = open;
      }
      most_open = std::max(most_open, open);
      last_open = open;
      lock.lock();
    }
  }
  // Requests already with a worker finish (their connections resume);
  // later ones are closed unanswered, but for those that wait on nothing,
  // answered until the daemon stops.
  {
    std::lock_guard lock(self.pools_mutex);
    self.accepting = false;
  }
  // A locked worker may still start a stream on the slow pool, and a slow
  // one posts its stream to its own pool: each pool runs out while every
  // pool it posts to still runs.
  self.workers->finish();
  self.slow_workers->finish();
  // An answer the client already has would otherwise be logged as not sent.
  {
    std::unique_lock lock(self.state_mutex);
    self.answers_ended.wait_for(lock, STOP_DRAIN, [&] { return self.answers_going == 0; });
  }
  MHD_stop_daemon(self.daemon);
  self.daemon = nullptr;
  // Only now: until the daemon stopped, an answer given on an I/O thread
  // could still post a stream (which then never runs).
  self.workers.reset();
  self.slow_workers.reset();
  std::lock_guard lock(self.state_mutex);
  self.running = false;
  self.stop_requested = false;
  return true;
}

void Server::stop() {
  std::lock_guard lock(impl_->state_mutex);
  impl_->stop_requested = true;
  impl_->state_changed.notify_all();
}

bool Server::is_running() const {
  std::lock_guard lock(impl_->state_mutex);
  return impl_->running;
}

}  // namespace quillet::web
