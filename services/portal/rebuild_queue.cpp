#include "portal/rebuild_queue.h"

#include <pthread.h>

#include <exception>
#include <thread>

#include "platform/logging.h"

namespace quillet::quillet_portal {

void RebuildQueue::run_here() {
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
    running_ = true;
  }
  try {
    rebuild_();
  } catch (...) {
    finished();
    throw;
  }
  finished();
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
  std::thread([this] {
    pthread_setname_np(pthread_self(), "bandwidth-reload");
    try {
      rebuild_();
    } catch (const std::exception& e) {
      logging::warning("bandwidth reload failed: {}", e.what());
    }
    finished();
  }).detach();
}

void RebuildQueue::finished() {
  std::lock_guard lock(mutex_);
  if (pending_) {
    pending_ = false;
    start_thread();
    return;
  }
  running_ = false;
  idle_.notify_all();
}

}  // namespace quillet::quillet_portal
