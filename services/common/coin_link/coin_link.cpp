/*
 * Speaks to the coin service over a Unix stream socket, one fresh connection per command. _send
 * carries the whole exchange and reports failed socket calls as CoinLinkError. The slot commands
 * go through expect_ok, which takes only the reply ok, while status parses its reply as JSON. No
 * connection or other state outlives a call.
 */
#include "coin_link/coin_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "coin_link/utf8.h"
#include "platform/text.h"

namespace quillet::coin_link {
namespace {

constexpr std::size_t RECEIVE_LIMIT = 4096;

struct Socket {
  int fd;
  ~Socket() { ::close(fd); }
};

// A socket call that runs past SO_RCVTIMEO or SO_SNDTIMEO fails with one of these codes rather
// than with ETIMEDOUT alone.
bool timed_out(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == EINPROGRESS; }

[[noreturn]] void raise_error(int err) {
  if (timed_out(err)) throw CoinLinkError("coin daemon timed out: timed out");
  throw CoinLinkError(std::string("coin link error: ") + std::strerror(err));
}

// Splits seconds for timeval: 2.5 becomes 2 s and 500000 us. A zero timeval means no limit to the
// kernel, so a timeout of 0 would wait forever.
void set_timeout(int fd, double timeout) {
  const double whole = std::floor(timeout);
  timeval tv{static_cast<time_t>(whole), static_cast<suseconds_t>((timeout - whole) * 1e6)};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0)
    raise_error(errno);
}

void expect_ok(std::string_view command, double timeout = DEFAULT_TIMEOUT_S) {
  const std::string reply = _send(command, timeout);
  if (reply != "ok")
    throw CoinLinkError("unexpected response to '" + std::string(command) + "': " + text::quote(reply));
}

}  // namespace

std::string _send(std::string_view command, double timeout) {
  // A socket that cannot be made is reported like every other failure, so
  // callers handle one error type.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) raise_error(errno);
  // Owned before set_timeout, which can throw, so the descriptor is closed on every way out.
  Socket sock{fd};
  set_timeout(fd, timeout);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, COIN_SOCKET, sizeof addr.sun_path - 1);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Saved at once, since building the message strings may change errno.
    const int err = errno;
    if (err == ENOENT)
      throw CoinLinkError(std::string("coin socket not found at ") + COIN_SOCKET + ": " + std::strerror(err));
    if (err == ECONNREFUSED) throw CoinLinkError(std::string("coin daemon refused connection: ") + std::strerror(err));
    raise_error(err);
  }

  const std::string message = std::string(command) + "\n";
  std::size_t sent = 0;
  while (sent < message.size()) {
    // MSG_NOSIGNAL: a daemon that went away is an error of this call, not a
    // SIGPIPE for the caller's process.
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_error(errno);
    }
    sent += static_cast<std::size_t>(n);
  }

  char buffer[RECEIVE_LIMIT];
  ssize_t n;
  // A peer that closes without answering gives n == 0 and so an empty reply, which expect_ok and
  // status both reject.
  do n = ::recv(fd, buffer, sizeof buffer, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) raise_error(errno);
  return text::strip(decode_utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n))));
}

void slot_on() { expect_ok("slot on"); }

void slot_off() { expect_ok("slot off", SLOT_OFF_TIMEOUT_S); }

CoinStatus status() {
  const std::string reply = _send("status");
  // A missing member or one of the wrong type throws from the same exception family as bad syntax,
  // so all three end in one error.
  try {
    const auto json = nlohmann::json::parse(reply);
    return CoinStatus{json.at("slot_on").get<bool>(), json.at("accepted").get<std::int64_t>(),
                      json.at("rejected").get<std::int64_t>()};
  } catch (const nlohmann::json::exception&) {
    throw CoinLinkError("could not parse status JSON: " + text::quote(reply));
  }
}

}  // namespace quillet::coin_link
