/*
 * Listens on a Unix socket and turns short text commands into slot switching and status replies.
 * The server thread prepares the socket, then takes one connection at a time through serve(),
 * which reads the request, lets act() carry it out and sends the reply. A switch-off is different:
 * the slot goes off at once, but the connection moves to a thread of its own that waits for the
 * coins before it answers. A count of those threads, guarded by a mutex, makes the server thread
 * wait for them before it ends.
 */
#include "coin/ipc_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

#include "coin_link/utf8.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::quillet_coin {
namespace {

constexpr int BACKLOG = 5;
// Also bounds how long an idle server takes to notice the shutdown flag.
constexpr int ACCEPT_POLL_MS = 1000;
constexpr timeval CONNECTION_TIMEOUT{2, 0};
constexpr std::size_t REQUEST_LIMIT = 1024;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// True when the client has closed its end for good: it cannot read a reply.
// (A client that only shut down its writing still waits for one.)
bool peer_gone(int fd) {
  // No events are requested because poll() reports POLLHUP regardless; the zero timeout makes this
  // a check, not a wait.
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

// Socket errors in the words the handler error line shows.
std::string describe(int err) {
  // On a blocking socket with a timeout set, EAGAIN means that the timeout ran out.
  if (err == EAGAIN || err == EWOULDBLOCK) return "timed out";
  return std::strerror(err);
}

void send_reply(int fd, const std::string& reply_text) {
  const std::string reply = reply_text + "\n";
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE could end the
    // process. A short send goes on from where it stopped.
    const ssize_t w = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(describe(errno));
    }
    sent += static_cast<std::size_t>(w);
  }
}

}  // namespace

// The private constructor forces ownership by shared_ptr, which shared_from_this() needs;
// std::make_shared could not reach it.
std::shared_ptr<IpcServer> IpcServer::create(std::shared_ptr<GpioManager> gpio, std::shared_ptr<Stats> stats,
                                             SettleAccepted settle) {
  return std::shared_ptr<IpcServer>(new IpcServer(std::move(gpio), std::move(stats), std::move(settle)));
}

IpcServer::~IpcServer() {
  // The last reference may be the one the thread itself holds, so a join here could be the thread
  // joining itself. Destroying a joinable std::thread would terminate the process.
  if (thread_.joinable()) thread_.detach();
}

void IpcServer::start() {
  thread_ = std::thread([self = shared_from_this()] {
    pthread_setname_np(pthread_self(), "ipc-server");
    self->run();
    // Set after run() returns, so a join() that sees it in time does not block on serving.
    self->finished_.set();
  });
}

bool IpcServer::join(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  if (finished_.wait_for(timeout)) {
    thread_.join();
    return true;
  }
  // The thread carries on with its own reference to the server.
  thread_.detach();
  return false;
}

void IpcServer::run() {
  try {
    serve_loop();
  } catch (const std::exception& e) {
    // The service goes on counting coins without its socket.
    std::cerr << "ipc-server: " << e.what() << std::endl;
  }
}

void IpcServer::serve_loop() {
  namespace fs = std::filesystem;
  fs::create_directories(RUN_DIR);
  // A path that does not exist is no error here; a directory with entries in it is, and ends the
  // preparation.
  std::error_code ec;
  fs::remove(SOCKET_PATH, ec);
  if (ec) throw std::system_error(ec, std::string("remove ") + SOCKET_PATH);

  Fd listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (listener.fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the zeroed array holds keeps the path terminated.
  std::strncpy(addr.sun_path, SOCKET_PATH, sizeof addr.sun_path - 1);
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0)
    throw std::system_error(errno, std::generic_category(), std::string("bind ") + SOCKET_PATH);
  if (::listen(listener.fd, BACKLOG) < 0) throw std::system_error(errno, std::generic_category(), "listen");
  // The mode bind() gives depends on the umask, so owner and group access is set explicitly.
  if (::chmod(SOCKET_PATH, 0660) < 0)
    throw std::system_error(errno, std::generic_category(), std::string("chmod ") + SOCKET_PATH);
  logging::info("ipc: listening on {}", SOCKET_PATH);

  while (!shutdown_flag.is_set()) {
    pollfd p{listener.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, ACCEPT_POLL_MS);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const int conn = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // These concern one attempt, such as a client that left before it was accepted; other errors
      // end the loop and go on to the clean-up.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      break;
    }
    serve(conn);
  }
  ::close(listener.fd);
  // Keeps the destructor from closing the same number again, which may by then belong to another
  // descriptor.
  listener.fd = -1;
  fs::remove(SOCKET_PATH, ec);
  // Runs before finished_ is set, so after normal serving a join() that returns true also means
  // the pending replies are done.
  wait_for_settling_replies();
}

void IpcServer::serve(int conn_fd) {
  Fd conn{conn_fd};
  try {
    // Each connection is served on the accepting thread, so without these limits a silent client
    // would block all later ones.
    if (setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &CONNECTION_TIMEOUT, sizeof CONNECTION_TIMEOUT) < 0 ||
        setsockopt(conn.fd, SOL_SOCKET, SO_SNDTIMEO, &CONNECTION_TIMEOUT, sizeof CONNECTION_TIMEOUT) < 0)
      throw std::runtime_error(describe(errno));
    char buffer[REQUEST_LIMIT];
    ssize_t n;
    // One read makes up the request: nothing past 1024 bytes is looked at, and a client that sends
    // nothing and shuts its writing side gives an empty command, answered as unknown.
    do n = ::recv(conn.fd, buffer, sizeof buffer, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw std::runtime_error(describe(errno));
    const std::string request =
        text::strip(coin_link::decode_utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n))));
    // A caller that gave up has acted on the failure already (no session
    // for a slot it could not power): running its command now would undo that.
    if (peer_gone(conn.fd)) {
      logging::warning("ipc: client gone before its command ran: {}", text::quote(text::to_lower(request)));
      return;
    }
    const Action action = act(request);
    if (action.settles) {
      // Hands the descriptor over: conn is left at -1, so returning does not close it under the
      // reply thread.
      reply_when_settled(std::exchange(conn.fd, -1));
      return;
    }
    send_reply(conn.fd, action.reply);
  } catch (const std::exception& e) {
    logging::warning("ipc handler error: {}", e.what());
  }
}

void IpcServer::reply_when_settled(int conn_fd) {
  {
    // Counted before the thread starts; otherwise the stop could find zero while a reply is still
    // to come.
    std::lock_guard lock(settling_mutex_);
    ++settling_;
  }
  const auto settled = [this] {
    std::lock_guard lock(settling_mutex_);
    --settling_;
    settling_done_.notify_all();
  };
  std::thread thread;
  try {
    thread = std::thread([self = shared_from_this(), conn_fd, settled] {
      pthread_setname_np(pthread_self(), "ipc-settle");
      {
        // The inner scope closes the connection before settled() lowers the count.
        Fd conn{conn_fd};
        try {
          send_reply(conn.fd, self->settled_reply());
        } catch (const std::exception& e) {
          logging::warning("ipc handler error: {}", e.what());
        }
      }
      settled();
    });
  } catch (...) {
    ::close(conn_fd);
    // Without a thread nothing else would lower the count, and the stop would wait forever.
    // serve() logs the rethrown error, and the client gets no reply.
    settled();
    throw;
  }
  thread.detach();
}

void IpcServer::wait_for_settling_replies() {
  std::unique_lock lock(settling_mutex_);
  // Has no time limit of its own; it relies on settle_ returning within its bound.
  settling_done_.wait(lock, [this] { return settling_ == 0; });
}

// Runs a command without the socket; for a switch-off the caller itself blocks until settle_
// returns.
std::string IpcServer::handle(std::string_view line) {
  const Action action = act(line);
  return action.settles ? settled_reply() : action.reply;
}

// GPIO errors pass through to serve(), which logs them and closes the connection without a reply.
IpcServer::Action IpcServer::act(std::string_view line) {
  // Only the ends are trimmed, so "  SLOT OFF" matches but "slot  on" with two inner blanks does
  // not.
  const std::string command = text::to_lower(text::strip(line));
  logging::debug("ipc command: {}", text::quote(command));
  if (command == "slot on") {
    gpio_->slot_on();
    return {"ok"};
  }
  if (command == "slot off") {
    gpio_->slot_off();
    // The slot is off already; only the answer is outstanding, so a later "slot on" can take
    // effect before it is sent.
    return {.settles = true};
  }
  if (command == "status") {
    const bool on = gpio_->slot_is_on();
    const auto accepted = stats_->accepted.load();
    const auto rejected = stats_->rejected.load();
    return {fmt::format(R"({{"slot_on": {}, "accepted": {}, "rejected": {}}})", on ? "true" : "false", accepted,
                        rejected)};
  }
  return {"err unknown command"};
}

std::string IpcServer::settled_reply() {
  // The portal counts the coins once this answers: every coin paid before
  // the switch-off must have its row by then.
  if (settle_()) return "ok";
  // The slot stays off; only the reply tells the caller that the count may be short.
  logging::warning("slot off: coins accepted before it are not all recorded yet");
  return NOT_RECORDED_REPLY;
}

}  // namespace quillet::quillet_coin
