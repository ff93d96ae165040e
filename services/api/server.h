#pragma once

// The listening socket and one thread per connection: the segment comes
// from the local address a connection arrived on, then requests are read,
// dispatched and answered until the unit quits or goes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "api/admission.h"

namespace quillet::quillet_api {

inline constexpr int PORT = 8728;
// Bounds every receive and send of a logged-in connection.
inline constexpr std::chrono::seconds CONN_IDLE_TIMEOUT{600};
// A connection that has not logged in this long after it was accepted is
// closed, whatever it sends meanwhile.
inline constexpr std::chrono::seconds LOGIN_DEADLINE{10};

// The process-wide shutdown event: set once, never cleared.
void request_shutdown();
bool shutdown_requested();
void wait_for_shutdown();

// 10 for loopback and the box's LAN address, the remote-unit VLAN of
// 10.0.N.x, else no value (the connection is refused). A PPPoE subscriber
// (either address inside the configured PPPoE subnet) is a customer, never
// a unit: no value.
std::optional<std::int64_t> resolve_vlan(const std::string& local_ip, const std::string& peer_ip);

// The MAC of the neighbour peer on the interface that holds the local
// address local; empty for loopback and when the neighbour table has none.
std::string peer_mac(const std::string& local, const std::string& peer);

// Runs one accepted connection until it ends; the caller closes fd after
// giving back its slot.
void handle_connection(int fd, const std::string& peer, const std::string& local, Admission::Slot& slot);

class ApiServer {
 public:
  // Binds host:port with address reuse and listens; std::system_error when
  // that fails.
  ApiServer(const std::string& host, int port);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // The accept loop on the thread "api-serve".
  void start();
  // Stops accepting, waits for the loop, closes the listening socket.
  // Connections already open go on until they end.
  void stop();
  std::size_t active_connections() const { return admission_.open_connections(); }

 private:
  void serve();

  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  Admission admission_;
};

}  // namespace quillet::quillet_api
