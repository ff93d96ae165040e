#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillet::web {

// A fixed number of threads running jobs in the order they were posted.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  // finish().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> job);
  // Runs every job posted so far, and those that they post in turn, then
  // joins the threads. The pool stays usable by its own jobs meanwhile.
  void finish();

 private:
  void run();

  static constexpr std::chrono::seconds QUIET_BEFORE_TRIM{1};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool ran_since_trim_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quillet::web
