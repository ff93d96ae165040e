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

#include "coin_link/utf8.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::quillet_coin {
namespace {

constexpr int BACKLOG = 5;
constexpr int ACCEPT_POLL_MS = 1000;
constexpr timeval CONNECTION_TIMEOUT{2, 0};
constexpr std::size_t REQUEST_LIMIT = 1024;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void raise_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Socket errors in the words the handler error line shows.
std::string describe(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return "timed out";
  return std::strerror(err);
}

}  // namespace

std::shared_ptr<IpcServer> IpcServer::create(std::shared_ptr<GpioManager> gpio, std::shared_ptr<Stats> stats,
                                             SettleAccepted settle) {
  return std::shared_ptr<IpcServer>(new IpcServer(std::move(gpio), std::move(stats), std::move(settle)));
}

IpcServer::~IpcServer() {
  if (thread_.joinable()) thread_.detach();
}

void IpcServer::start() {
  thread_ = std::thread([self = shared_from_this()] {
    pthread_setname_np(pthread_self(), "ipc-server");
    self->run();
    self->finished_.set();
  });
}

bool IpcServer::join(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  if (finished_.wait_for(timeout)) {
    thread_.join();
    return true;
  }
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
  std::error_code ec;
  fs::remove(SOCKET_PATH, ec);
  if (ec) throw std::system_error(ec, std::string("remove ") + SOCKET_PATH);

  Fd listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (listener.fd < 0) raise_errno("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SOCKET_PATH, sizeof addr.sun_path - 1);
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0)
    raise_errno(std::string("bind ") + SOCKET_PATH);
  if (::listen(listener.fd, BACKLOG) < 0) raise_errno("listen");
  if (::chmod(SOCKET_PATH, 0660) < 0) raise_errno(std::string("chmod ") + SOCKET_PATH);
  logging::info("ipc: listening on {}", SOCKET_PATH);

  while (!shutdown_flag.is_set()) {
    pollfd p{listener.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, ACCEPT_POLL_MS);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const int conn = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      break;
    }
    serve(conn);
  }
  ::close(listener.fd);
  listener.fd = -1;
  fs::remove(SOCKET_PATH, ec);
}

void IpcServer::serve(int conn_fd) {
  Fd conn{conn_fd};
  try {
    if (setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &CONNECTION_TIMEOUT, sizeof CONNECTION_TIMEOUT) < 0 ||
        setsockopt(conn.fd, SOL_SOCKET, SO_SNDTIMEO, &CONNECTION_TIMEOUT, sizeof CONNECTION_TIMEOUT) < 0)
      throw std::runtime_error(describe(errno));
    char buffer[REQUEST_LIMIT];
    ssize_t n;
    do n = ::recv(conn.fd, buffer, sizeof buffer, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw std::runtime_error(describe(errno));
    const std::string request =
        text::strip(coin_link::decode_utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n))));
    const std::string reply = handle(request) + "\n";
    std::size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t w = ::send(conn.fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(describe(errno));
      }
      sent += static_cast<std::size_t>(w);
    }
  } catch (const std::exception& e) {
    logging::warning("ipc handler error: {}", e.what());
  }
}

std::string IpcServer::handle(std::string_view line) {
  const std::string command = text::to_lower(text::strip(line));
  logging::debug("ipc command: {}", text::quote(command));
  if (command == "slot on") {
    gpio_->slot_on();
    return "ok";
  }
  if (command == "slot off") {
    gpio_->slot_off();
    // The portal counts the coins once this answers: every coin paid
    // before the switch-off must have its row by then.
    if (settle_()) return "ok";
    logging::warning("slot off: coins accepted before it are not all recorded yet");
    return NOT_RECORDED_REPLY;
  }
  if (command == "status") {
    const bool on = gpio_->slot_is_on();
    const auto accepted = stats_->accepted.load();
    const auto rejected = stats_->rejected.load();
    return fmt::format(R"({{"slot_on": {}, "accepted": {}, "rejected": {}}})", on ? "true" : "false", accepted,
                       rejected);
  }
  return "err unknown command";
}

}  // namespace quillet::quillet_coin
