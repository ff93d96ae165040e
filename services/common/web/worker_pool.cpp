#include "web/worker_pool.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

namespace quillet::web {

void give_free_heap_back() {
#ifndef __SANITIZE_ADDRESS__
  ::malloc_trim(0);
#endif
}

namespace {

// The key of a queue: its shares, which hold no line breaks (addresses and
// fixed names).
std::string queue_key(const WorkerPool::Shares& shares) {
  std::string key;
  for (const auto& share : shares) key += share + '\n';
  return key;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) : share_limit_(std::max<std::size_t>(1, threads / 4)) {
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

void WorkerPool::post(Shares shares, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    std::string key = queue_key(shares);
    auto [it, added] = queues_.try_emplace(key);
    if (added) {
      it->second.shares = std::move(shares);
      turns_.push_back(std::move(key));
    }
    it->second.jobs.push_back(std::move(job));
  }
  wake_.notify_one();
}

bool WorkerPool::has_room(const Shares& shares) const {
  return std::all_of(shares.begin(), shares.end(), [this](const std::string& share) {
    const auto it = held_.find(share);
    return it == held_.end() || it->second < share_limit_;
  });
}

bool WorkerPool::take(Taken& taken) {
  for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
    const auto queue = queues_.find(*turn);
    if (!has_room(queue->second.shares)) continue;
    taken.shares = queue->second.shares;
    taken.job = std::move(queue->second.jobs.front());
    queue->second.jobs.pop_front();
    for (const auto& share : taken.shares) ++held_[share];
    if (queue->second.jobs.empty()) {
      queues_.erase(queue);
      turns_.erase(turn);
    } else {
      turns_.splice(turns_.end(), turns_, turn);
    }
    return true;
  }
  return false;
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    Taken taken;
    if (take(taken)) {
      ran_since_trim_ = true;
      lock.unlock();
      taken.job();
      taken.job = nullptr;
      lock.lock();
      for (const auto& share : taken.shares)
        if (--held_[share] == 0) held_.erase(share);
      // The room it leaves may let another queue run besides the one this
      // thread takes next; at a finish, the last job lets every thread go.
      if (stopping_)
        wake_.notify_all();
      else if (turns_.size() > 1)
        wake_.notify_one();
      continue;
    }
    if (stopping_ && queues_.empty()) return;
    // After a burst the allocator keeps its high-water mark in every
    // thread's arena: once the pool has been quiet a while, one worker
    // hands the free pages back. At rest nobody wakes.
    if (ran_since_trim_ && queues_.empty()) {
      if (wake_.wait_for(lock, QUIET_BEFORE_TRIM) == std::cv_status::timeout && queues_.empty() && !stopping_) {
        ran_since_trim_ = false;
        lock.unlock();
        give_free_heap_back();
        lock.lock();
      }
      continue;
    }
    wake_.wait(lock);
  }
}

}  // namespace quillet::web
