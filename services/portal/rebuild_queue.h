#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quillet::quillet_portal {

// Runs the data-plane rebuild one at a time: a request that comes while a
// rebuild runs is remembered, and all such requests together make one
// more rebuild once the running one ends.
class RebuildQueue {
 public:
  explicit RebuildQueue(std::function<void()> rebuild) : rebuild_(std::move(rebuild)) {}
  // Waits for the running and queued rebuilds and joins their thread:
  // nothing the thread uses is destroyed under it.
  ~RebuildQueue();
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
  // After a rebuild: true when a queued request asks for another.
  bool next_or_idle();
  // After the caller's rebuild: queued requests go on to a reload thread.
  void hand_on();

  std::function<void()> rebuild_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool running_ = false;
  bool pending_ = false;
  std::thread reload_;
};

}  // namespace quillet::quillet_portal
