#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <thread>
#include <vector>

namespace quillet {

// Carries the given signals out of the asynchronous handler through a pipe
// to a thread that runs on_signal in the program's normal context. One
// watch at a time per process; the old handlers come back when it goes.
class SignalWatch {
 public:
  SignalWatch(std::initializer_list<int> signals, std::function<void(int)> on_signal);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  static void on_async_signal(int signo);
  void watch();

  static inline int write_fd_ = -1;
  int read_fd_ = -1;
  std::function<void(int)> on_signal_;
  std::thread thread_;
  std::vector<std::pair<int, struct sigaction>> old_actions_;
};

}  // namespace quillet
