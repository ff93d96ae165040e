#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "coin/event.h"
#include "coin/gpio_manager.h"

namespace quillet::quillet_coin {

inline constexpr const char* RUN_DIR = "/run/quillet";
inline constexpr const char* SOCKET_PATH = "/run/quillet/coin.sock";
// The answer to a switch-off whose coins are not all recorded in time.
inline constexpr const char* NOT_RECORDED_REPLY = "err coins not recorded";

// The pulse counters: written by the pulse loop only, read whole by the
// socket thread without a lock.
struct Stats {
  std::atomic<std::int64_t> accepted{0};
  std::atomic<std::int64_t> rejected{0};
};

// Asked after each switch-off: true once every pulse accepted before it is
// recorded, false when that could not be done within its bound.
using SettleAccepted = std::function<bool()>;

// Serves the coin socket on its own thread "ipc-server": one request per
// connection, connections one after another. The thread keeps the server,
// the GPIO manager and the counters alive, so the service may abandon it.
class IpcServer : public std::enable_shared_from_this<IpcServer> {
 public:
  static std::shared_ptr<IpcServer> create(std::shared_ptr<GpioManager> gpio, std::shared_ptr<Stats> stats,
                                           SettleAccepted settle);
  ~IpcServer();

  void start();
  // Waits up to timeout for the thread to end; true when it did. A thread
  // still running is left to end on its own (or with the process).
  bool join(std::chrono::milliseconds timeout);

  // The thread body: prepares the socket, serves until shutdown_flag.
  void run();
  // Executes one command; the reply has no line feed.
  std::string handle(std::string_view line);

  Event shutdown_flag;

 private:
  IpcServer(std::shared_ptr<GpioManager> gpio, std::shared_ptr<Stats> stats, SettleAccepted settle)
      : gpio_(std::move(gpio)), stats_(std::move(stats)), settle_(std::move(settle)) {}
  void serve_loop();
  void serve(int conn);

  std::shared_ptr<GpioManager> gpio_;
  std::shared_ptr<Stats> stats_;
  SettleAccepted settle_;
  std::thread thread_;
  Event finished_;
};

}  // namespace quillet::quillet_coin
