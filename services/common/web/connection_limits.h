#pragma once

// Which connections the server closes so that slow or half-sent requests
// never take it from everyone else: a whole request (header and body) has
// a deadline, one address may keep only a few connections waiting for the
// rest of a request, and when the service nears its total, the waiting
// connections of the addresses holding the most go first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillet::web {

class ConnectionLimits {
 public:
  using Clock = std::chrono::steady_clock;

  // A request must be whole this long after its connection opened or its
  // previous answer went out.
  static constexpr auto REQUEST_DEADLINE = std::chrono::seconds(10);
  // A larger body (only a logged-in operator's cap allows one) gets as long
  // as it needs at this rate.
  static constexpr std::uint64_t MIN_UPLOAD_BYTES_PER_SECOND = 32 * 1024;
  static constexpr std::size_t WAITING_PER_ADDRESS = 8;
  // What is left of a refused body is read for at most this long.
  static constexpr auto DRAIN_TIME = std::chrono::seconds(1);

  struct Connection;

  // crowded: the number of connections from which each new one closes a
  // waiting connection of the address holding the most.
  explicit ConnectionLimits(std::size_t crowded);
  ~ConnectionLimits();
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // A new connection, waiting for its first request.
  Connection* opened(int fd, const std::string& address);
  void closed(Connection* connection);
  // The request is whole: no deadline until its answer has gone out.
  void request_whole(Connection* connection);
  // The answer went out: the next request's deadline starts.
  void answered(Connection* connection);
  // The request announced a body of this length, within its cap.
  void expect_body(Connection* connection, std::uint64_t length);
  // The request was refused: the rest of its body may still be read for
  // DRAIN_TIME.
  void refused(Connection* connection);

  // Closes what is past its deadline and each address's waiting
  // connections beyond its share, oldest first. The number of connections
  // not yet released by the server, those it is closing included.
  std::size_t enforce();

 private:
  void close(Connection& connection);
  void crowd_out();

  const std::size_t crowded_;
  std::mutex mutex_;
  // Every open connection by its peer's address.
  std::unordered_map<std::string, std::vector<Connection*>> by_address_;
  // Open and not closing: what the crowding counts.
  std::size_t total_ = 0;
  std::size_t unreleased_ = 0;
};

}  // namespace quillet::web
