#pragma once

// The HTTP server under the web layer: a few I/O threads hold every
// connection (idle or slow ones cost no thread). A whole request that waits
// on nothing is answered on its I/O thread at once; any other is answered
// on a worker pool while its connection waits suspended, each client
// address holding at most a share of the pool's threads. A handler that
// must wait for what another request holds parks its request instead
// (Request::park): suspended still, holding no thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "web/http.h"

namespace quillet::web {

// Where a whole request is answered.
enum class Lane {
  // On its I/O thread as it arrives: the answer waits on nothing.
  Now,
  // On the pool for handlers that take the handler lock in turn.
  Locked,
  // On the pool for slow handlers, which never delay the others.
  Slow,
  // A slow one waiting on another machine: all of these together hold at
  // most a share of the slow pool.
  Remote,
};

struct ServerHooks {
  // The request's body cap, from its header alone, before any of the body
  // is read (on an I/O thread). A larger body is refused with 413 as soon
  // as it is passed.
  std::function<std::size_t(const Request&)> body_cap;
  // The answer to a body over the cap in place of the 413; none keeps it.
  std::function<std::optional<Response>(const Request&)> over_cap;
  std::function<Lane(const Request&)> lane;
  std::function<Response(Request&)> answer;
  // Once the answer's status went out, or failed to (sent false: the
  // connection closed first, or the answer did not fit).
  std::function<void(const Request&, int status, bool sent)> log;
};

class Server {
 public:
  explicit Server(ServerHooks hooks);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds now (port 0 picks a free one); the port, or -1.
  int bind(const std::string& host, int port);
  // Serves until stop(); false when it could not start.
  bool serve();
  void stop();
  bool is_running() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::web
