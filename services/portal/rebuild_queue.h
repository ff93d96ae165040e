#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace quillet::quillet_portal {

// Runs the data-plane rebuild one at a time: a request that comes while a
// rebuild runs is remembered, and all such requests together make one
// more rebuild once the running one ends.
class RebuildQueue {
 public:
  explicit RebuildQueue(std::function<void()> rebuild) : rebuild_(std::move(rebuild)) {}
  RebuildQueue(const RebuildQueue&) = delete;
  RebuildQueue& operator=(const RebuildQueue&) = delete;

  // Runs one rebuild on the caller's thread (after any running one) and
  // passes its error on; requests made meanwhile run afterwards on a
  // "bandwidth-reload" thread.
  void run_here();
  // Starts a rebuild on a "bandwidth-reload" thread, or queues one.
  void request();
  // Waits until no rebuild runs or is queued (tests, shutdown).
  void wait_idle();

 private:
  void start_thread();  // with mutex_ held
  void finished();

  std::function<void()> rebuild_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool running_ = false;
  bool pending_ = false;
};

}  // namespace quillet::quillet_portal
