#include "web/worker_pool.h"

#include <malloc.h>

#include <chrono>

namespace quillet::web {

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { finish(); }

void WorkerPool::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::run() {
  const auto ready = [this] { return stopping_ || !jobs_.empty(); };
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // After a burst the allocator keeps its high-water mark in every
      // thread's arena: once the pool has been quiet a while, one worker
      // hands the free pages back. At rest nobody wakes.
      if (ran_since_trim_ && !wake_.wait_for(lock, QUIET_BEFORE_TRIM, ready)) {
        ran_since_trim_ = false;
        lock.unlock();
        ::malloc_trim(0);
        continue;
      }
      wake_.wait(lock, ready);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ran_since_trim_ = true;
    }
    job();
  }
}

}  // namespace quillet::web
