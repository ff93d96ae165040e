#include "api/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "api/dispatch.h"
#include "api/framing.h"
#include "fw_rules/fw_rules.h"
#include "lan_settings/lan_settings.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "pppoe_server_conf/pppoe_server_conf.h"
#include "remote_units/remote_units.h"
#include "remote_units/unit_logins.h"
#include "settings_store/ipv4.h"

namespace quillet::quillet_api {
namespace {

std::mutex shutdown_mutex;
std::condition_variable shutdown_cv;
std::atomic<bool> shutdown_flag{false};

class SocketStream : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  // No receive or send waits past the deadline, however the bytes trickle
  // in or out; none once it is cleared.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

  std::size_t receive(char* buffer, std::size_t size) override {
    if (deadline_) await_before(POLLIN, *deadline_);
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw Timeout("timed out");
      throw std::system_error(errno, std::generic_category());
    }
  }

  void send_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // Before the login a client that does not read must not hold the
      // send past the deadline: send only what fits now.
      if (deadline_) await_before(POLLOUT, *deadline_);
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | (deadline_ ? MSG_DONTWAIT : 0));
      if (n < 0) {
        if (errno == EINTR || (deadline_ && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) throw Timeout("timed out");
        throw std::system_error(errno, std::generic_category());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  void await_before(short events, std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw Timeout("login deadline passed");
      pollfd p{fd_, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) return;
      if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category());
    }
  }

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

void set_timeouts(int fd, std::chrono::seconds timeout) {
  const timeval tv{static_cast<time_t>(timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string address_text(const sockaddr_in& addr) {
  char buffer[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &addr.sin_addr, buffer, sizeof buffer) ? buffer : "";
}

std::string local_address(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return "";
  return address_text(addr);
}

// Whether ip lies in the configured PPPoE subnet.
bool pppoe_subscriber(const std::string& ip) {
  const auto address = settings_store::ipv4::parse_address(ip);
  return address && pppoe_server_conf::_network().contains(*address);
}

// The interface that holds the local address ip; empty when none does.
std::string interface_of(const std::string& ip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string name;
  for (const ifaddrs* entry = list; entry && name.empty(); entry = entry->ifa_next)
    if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET &&
        address_text(*reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)) == ip)
      name = entry->ifa_name;
  freeifaddrs(list);
  return name;
}

// After the first successful login: no deadline, the longer time-out, the
// slot out of the waiting share, the login's record (address, MAC, VLAN),
// and the unit's address when it lies in the segment's own subnet.
// Recording it before the login, or from elsewhere, would let any device
// steer the portal's relay.
void on_login(int fd, SocketStream& stream, Admission::Slot& slot, const ConnState& state, const std::string& peer,
              const std::string& local) {
  stream.set_deadline(std::nullopt);
  set_timeouts(fd, CONN_IDLE_TIMEOUT);
  const std::string mac = peer_mac(local, peer);
  slot.logged_in(mac);
  try {
    remote_units::record_login({peer, mac, state.vlan, clock::now(), state.factory_password});
  } catch (const std::exception& e) {
    logging::warning("api: cannot record the login of {} (vlan={}): {}", peer, state.vlan, e.what());
  }
  if (state.vlan != VLAN_SERVER && remote_units::vlan_for_ip(peer) == state.vlan)
    remote_units::set_esp_ip(state.vlan, peer);
}

// The units known from their recorded logins; none when the records cannot
// be read (each unit is known again at its next login).
std::vector<remote_units::UnitLogin> recorded_units() {
  auto logins = remote_units::read_logins();
  if (!logins) logging::warning("api: the units' login records cannot be read; each is known again at its login");
  return logins.value_or(std::vector<remote_units::UnitLogin>{});
}

}  // namespace

std::string peer_mac(const std::string& local, const std::string& peer) {
  if (local.empty() || local.starts_with("127.")) return "";
  const std::string iface = interface_of(local);
  if (iface.empty()) return "";
  return fw_rules::lookup_mac_for_ip(peer, iface).value_or("");
}

void request_shutdown() {
  {
    std::lock_guard lock(shutdown_mutex);
    shutdown_flag = true;
  }
  shutdown_cv.notify_all();
}

bool shutdown_requested() { return shutdown_flag; }

void wait_for_shutdown() {
  std::unique_lock lock(shutdown_mutex);
  shutdown_cv.wait(lock, [] { return shutdown_flag.load(); });
}

std::optional<std::int64_t> resolve_vlan(const std::string& local_ip, const std::string& peer_ip) {
  if (local_ip.empty() || pppoe_subscriber(local_ip) || pppoe_subscriber(peer_ip)) return std::nullopt;
  if (local_ip == "127.0.0.1") {
    logging::info("api: loopback connection -> server vendo (vlan {})", VLAN_SERVER);
    return VLAN_SERVER;
  }
  try {
    if (local_ip == lan_settings::sbc_ip()) return VLAN_SERVER;
  } catch (const std::exception&) {
  }
  return remote_units::vlan_for_ip(local_ip);
}

void handle_connection(int fd, const std::string& peer, const std::string& local, Admission::Slot& slot) {
  const auto deadline = std::chrono::steady_clock::now() + LOGIN_DEADLINE;
  const auto vlan = resolve_vlan(local, peer);
  if (!vlan) {
    logging::warning("api: REJECT {} -> local {} has no sub-vendo VLAN", peer, local);
    return;
  }
  logging::info("api: connect {} on vlan {} (gw {})", peer, *vlan, local);
  ConnState state(*vlan, peer);
  const auto log_login_deadline = [&] {
    logging::info("api: no login within {}s, closing {} (vlan={})", LOGIN_DEADLINE.count(), peer, state.vlan);
  };
  SocketStream stream(fd);
  stream.set_deadline(deadline);
  set_timeouts(fd, LOGIN_DEADLINE);
  // A reply is several small sentences, each sent as it is ready: waiting
  // for the peer's delayed ACK between them would stall every print.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  while (!state.quit && !shutdown_requested()) {
    Sentence words;
    try {
      words = read_sentence(stream);
    } catch (const Disconnect&) {
      break;
    } catch (const Timeout&) {
      if (state.authed)
        logging::info("api: idle timeout, closing {} (vlan={})", peer, state.vlan);
      else
        log_login_deadline();
      break;
    } catch (const Oversize& e) {
      logging::warning("api: oversized request from {}: {}, closing", peer, e.what());
      break;
    } catch (const std::exception& e) {
      logging::warning("api: read error from {}: {}", peer, e.what());
      break;
    }
    if (words.empty()) continue;

    const Request request = parse_request(words);
    const bool was_authed = state.authed;
    Reply reply;
    try {
      reply = dispatch(state, request.command, request.attrs, request.queries, request.proplist);
    } catch (const std::exception& e) {
      logging::error_with_trace(fmt::format("api: dispatch error for {}: {}", text::quote(request.command), e.what()),
                                e);
      reply = trap("internal error");
    }
    if (!was_authed && state.authed) on_login(fd, stream, slot, state, peer, local);

    try {
      for (auto& sentence : reply) {
        if (!request.tag.empty()) sentence.push_back(".tag=" + request.tag);
        write_sentence(stream, sentence);
      }
    } catch (const Timeout& e) {
      if (state.authed)
        logging::warning("api: write error to {}: {}", peer, e.what());
      else
        log_login_deadline();
      break;
    } catch (const std::exception& e) {
      logging::warning("api: write error to {}: {}", peer, e.what());
      break;
    }
  }
  logging::info("api: closed {} (vlan={})", peer, state.vlan);
}

ApiServer::ApiServer(const std::string& host, int port) : admission_(recorded_units()) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + host);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category());
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(error, std::generic_category());
  }
}

ApiServer::~ApiServer() { stop(); }

void ApiServer::start() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "api-serve");
    serve();
  });
}

void ApiServer::stop() {
  if (fd_ < 0) return;
  stopping_ = true;
  // Wakes the blocked accept: it fails once the socket is shut down.
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  fd_ = -1;
}

void ApiServer::serve() {
  while (!stopping_) {
    sockaddr_in peer_addr{};
    socklen_t len = sizeof peer_addr;
    const int conn = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer_addr), &len, SOCK_CLOEXEC);
    if (conn < 0) {
      if (stopping_) return;
      // Out of descriptors: give the open connections a moment to end.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::string peer = address_text(peer_addr);
    if (peer.empty()) peer = "?";
    std::string local = local_address(conn);
    auto slot = admission_.admit(peer, [&] { return peer_mac(local, peer); });
    if (!slot) {
      ::close(conn);
      continue;
    }
    try {
      // The slot goes back before the socket closes: a peer that sees the
      // close may connect again at once.
      std::thread([conn, peer, local = std::move(local), slot = std::move(slot)]() mutable {
        handle_connection(conn, peer, local, *slot);
        // The thread's crypto state (the challenges' random generator) goes
        // before its slot: whoever waits for the slots may end the process
        // next, and the library's exit cleanup cannot free a thread's state.
        OPENSSL_thread_stop();
        slot.reset();
        ::close(conn);
      }).detach();
    } catch (const std::system_error& e) {
      logging::warning("api: cannot start a thread for {}: {}", peer, e.what());
      ::close(conn);
    }
  }
}

}  // namespace quillet::quillet_api
