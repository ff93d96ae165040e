/*
 * Keeps rebuilds from overlapping with two flags under one mutex: running_ claims the single slot,
 * pending_ remembers requests that found it taken. Whoever ends a rebuild, caller or reload
 * thread, asks next_or_idle, which takes up the pending request or frees the slot.
 */
#include "portal/rebuild_queue.h"

#include <pthread.h>

#include <exception>

#include "platform/logging.h"

namespace quillet::quillet_portal {

RebuildQueue::~RebuildQueue() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
  }
  if (reload_.joinable()) reload_.join();
}

void RebuildQueue::run_here() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
    running_ = true;
  }
  try {
    rebuild_();
  } catch (...) {
    // Without this a throwing rebuild would leave running_ set and later waiters blocked.
    hand_on();
    throw;
  }
  hand_on();
}

void RebuildQueue::hand_on() {
  if (!next_or_idle()) return;
  // running_ is still true here, so no other run slips in before the thread starts.
  std::lock_guard lock(mutex_);
  start_thread();
}

void RebuildQueue::request() {
  std::lock_guard lock(mutex_);
  if (running_) {
    pending_ = true;
    return;
  }
  running_ = true;
  start_thread();
}

void RebuildQueue::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !running_; });
}

void RebuildQueue::start_thread() {
  // An earlier reload thread has left its loop (nothing ran); it is only
  // ending, so joining it here is brief.
  if (reload_.joinable()) reload_.join();
  reload_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "bandwidth-reload");
    do {
      try {
        rebuild_();
      } catch (const std::exception& e) {
        logging::warning("bandwidth reload failed: {}", e.what());
      }
    } while (next_or_idle());
  });
}

// One lock covers the test and the release, so no request falls between them; five requests during
// one run set the same flag and give one more run.
bool RebuildQueue::next_or_idle() {
  std::lock_guard lock(mutex_);
  if (pending_) {
    pending_ = false;
    return true;
  }
  running_ = false;
  idle_.notify_all();
  return false;
}

}  // namespace quillet::quillet_portal
