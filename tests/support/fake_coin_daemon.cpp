/*
 * Serves one command per connection from a single background thread, which records it and replies
 * under a mutex shared with the test's calls. The constructor listens before the thread starts, so
 * a client can connect once the object exists. Coins live in the database alone, and "status"
 * counts them there.
 */
#include "fake_coin_daemon.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/db.h"

namespace quillet::testkit {
namespace {

constexpr const char* SOCKET_PATH = "/run/quillet/coin.sock";

}  // namespace

FakeCoinDaemon::FakeCoinDaemon() {
  std::filesystem::create_directories("/run/quillet");
  // A socket file left behind would make bind fail with EADDRINUSE.
  std::filesystem::remove(SOCKET_PATH);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, SOCKET_PATH, sizeof(addr.sun_path) - 1);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0)
    throw std::runtime_error(std::string("fake coin daemon: ") + std::strerror(errno));
  thread_ = std::thread([this] { serve(); });
}

FakeCoinDaemon::~FakeCoinDaemon() {
  // A thread still waiting on a held "slot off" would never return to accept, and the join would
  // hang.
  release_slot_off();
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown makes a blocked accept fail, which ends serve; fd_ is closed only once the thread
  // has stopped using it.
  thread_.join();
  ::close(fd_);
  std::filesystem::remove(SOCKET_PATH);
}

void FakeCoinDaemon::serve() {
  while (true) {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    char buffer[256];
    const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
    // A failed or empty read becomes an empty line, recorded and answered as unknown.
    std::string line(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::string reply;
    {
      std::unique_lock lock(mutex_);
      commands_.push_back(line);
      if (line == "slot on" || line == "slot off") {
        slot_on_ = line == "slot on";
        // The wait gives up the mutex, so commands() and slot_on() already show this command while
        // its reply is pending.
        if (line == "slot off") released_.wait(lock, [this] { return !held_; });
        reply = "ok\n";
      } else if (line == "status") {
        auto conn_db = db::open_db(true);
        const auto coins = db::count_coin_events_total(*conn_db);
        reply = std::string("{\"slot_on\": ") + (slot_on_ ? "true" : "false") + ", \"accepted\": " +
                std::to_string(coins) + ", \"rejected\": 0}\n";
      } else {
        reply = "err unknown command\n";
      }
    }
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(conn);
  }
}

void FakeCoinDaemon::hold_slot_off() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeCoinDaemon::release_slot_off() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

std::vector<std::string> FakeCoinDaemon::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool FakeCoinDaemon::slot_on() const {
  std::lock_guard lock(mutex_);
  return slot_on_;
}

void FakeCoinDaemon::clear() {
  std::lock_guard lock(mutex_);
  commands_.clear();
}

void FakeCoinDaemon::insert_coins(int count) {
  auto conn = db::open_db(false);
  // With count 3 the rows get ts_monotonic_ns 0, 1 and 2; the next call starts from 0 again.
  for (int i = 0; i < count; ++i)
    conn->execute("INSERT INTO coin_events (ts_unix, ts_monotonic_ns) VALUES (?, ?)", {clock::now(), i});
  conn->commit();
}

}  // namespace quillet::testkit
