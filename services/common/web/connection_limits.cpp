#include "web/connection_limits.h"

#include <sys/socket.h>

#include <algorithm>

namespace quillet::web {

struct ConnectionLimits::Connection {
  int fd;
  std::string address;
  // When the wait for the current request began.
  Clock::time_point since;
  Clock::time_point deadline;
  // Its request is not whole yet.
  bool waiting = true;
  bool closing = false;
};

ConnectionLimits::ConnectionLimits(std::size_t crowded) : crowded_(crowded) {}

ConnectionLimits::~ConnectionLimits() {
  for (auto& [address, connections] : by_address_)
    for (auto* connection : connections) delete connection;
}

ConnectionLimits::Connection* ConnectionLimits::opened(int fd, const std::string& address) {
  const auto now = Clock::now();
  auto* connection = new Connection{fd, address, now, now + REQUEST_DEADLINE};
  std::lock_guard lock(mutex_);
  if (total_ >= crowded_) crowd_out();
  by_address_[address].push_back(connection);
  ++total_;
  ++unreleased_;
  return connection;
}

void ConnectionLimits::closed(Connection* connection) {
  std::lock_guard lock(mutex_);
  auto& connections = by_address_[connection->address];
  std::erase(connections, connection);
  if (connections.empty()) by_address_.erase(connection->address);
  if (!connection->closing) --total_;
  --unreleased_;
  delete connection;
}

void ConnectionLimits::request_whole(Connection* connection) {
  std::lock_guard lock(mutex_);
  connection->waiting = false;
}

void ConnectionLimits::answered(Connection* connection) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  if (connection->closing) return;
  connection->waiting = true;
  connection->since = now;
  connection->deadline = now + REQUEST_DEADLINE;
}

void ConnectionLimits::expect_body(Connection* connection, std::uint64_t length) {
  const auto needed = std::chrono::seconds(length / MIN_UPLOAD_BYTES_PER_SECOND);
  std::lock_guard lock(mutex_);
  connection->deadline = std::max(connection->deadline, connection->since + needed);
}

void ConnectionLimits::refused(Connection* connection) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  connection->deadline = std::min(connection->deadline, now + DRAIN_TIME);
}

std::size_t ConnectionLimits::enforce() {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  for (auto& [address, connections] : by_address_) {
    std::vector<Connection*> waiting;
    for (auto* connection : connections) {
      if (!connection->waiting) continue;
      if (now >= connection->deadline)
        close(*connection);
      else
        waiting.push_back(connection);
    }
    if (waiting.size() <= WAITING_PER_ADDRESS) continue;
    std::sort(waiting.begin(), waiting.end(), [](const Connection* a, const Connection* b) { return a->since < b->since; });
    for (std::size_t i = 0; i < waiting.size() - WAITING_PER_ADDRESS; ++i) close(*waiting[i]);
  }
  return unreleased_;
}

// Shutting the socket down makes the I/O thread see the end of the stream
// and close the connection as it would any other.
void ConnectionLimits::close(Connection& connection) {
  connection.waiting = false;
  connection.closing = true;
  --total_;
  shutdown(connection.fd, SHUT_RDWR);
}

void ConnectionLimits::crowd_out() {
  const std::string* heaviest = nullptr;
  std::size_t most = 0;
  for (const auto& [address, connections] : by_address_) {
    const auto waiting = static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(), [](const Connection* c) { return c->waiting; }));
    if (waiting > most) {
      most = waiting;
      heaviest = &address;
    }
  }
  if (!heaviest) return;
  Connection* oldest = nullptr;
  for (auto* connection : by_address_.at(*heaviest))
    if (connection->waiting && (!oldest || connection->since < oldest->since)) oldest = connection;
  close(*oldest);
}

}  // namespace quillet::web
