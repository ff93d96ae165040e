#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
// connection, acted on one after another in the order they came. A
// switch-off waits for its coins on a thread of its own, so no command is
// held up behind it; a command whose client has gone is not acted on. The
// threads keep the server, the GPIO manager and the counters alive, so the
// service may abandon them.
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
  // Executes one command, a switch-off's wait for its coins included; the
  // reply has no line feed.
  std::string handle(std::string_view line);

  Event shutdown_flag;

 private:
  IpcServer(std::shared_ptr<GpioManager> gpio, std::shared_ptr<Stats> stats, SettleAccepted settle)
      : gpio_(std::move(gpio)), stats_(std::move(stats)), settle_(std::move(settle)) {}
  // What acting on a command gives: its reply, or, for a switch-off, the
  // wait for its coins that decides the reply.
  struct Action {
    std::string reply;
    bool settles = false;
  };
  Action act(std::string_view line);
  std::string settled_reply();
  void serve_loop();
  void serve(int conn);
  // Replies to a switch-off once its coins are recorded, on a thread of its own.
  void reply_when_settled(int conn);
  void wait_for_settling_replies();

  std::shared_ptr<GpioManager> gpio_;
  std::shared_ptr<Stats> stats_;
  SettleAccepted settle_;
  std::thread thread_;
  Event finished_;
  std::mutex settling_mutex_;
  std::condition_variable settling_done_;
  int settling_ = 0;  // switch-offs still waiting for their coins
};

}  // namespace quillet::quillet_coin
