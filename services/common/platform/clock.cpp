#include "platform/clock.h"

#include <mutex>

namespace quillet::clock {
namespace {

std::mutex mutex;
std::function<std::int64_t()> now_source;
std::function<std::chrono::nanoseconds()> monotonic_source;

}  // namespace

std::int64_t now() {
  {
    std::lock_guard lock(mutex);
    if (now_source) return now_source();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t now_ms() {
  {
    std::lock_guard lock(mutex);
    if (now_source) return now_source() * 1000;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::nanoseconds monotonic() {
  {
    std::lock_guard lock(mutex);
    if (monotonic_source) return monotonic_source();
  }
  return std::chrono::steady_clock::now().time_since_epoch();
}

void set_now_source(std::function<std::int64_t()> source) {
  std::lock_guard lock(mutex);
  now_source = std::move(source);
}

void set_monotonic_source(std::function<std::chrono::nanoseconds()> source) {
  std::lock_guard lock(mutex);
  monotonic_source = std::move(source);
}

}  // namespace quillet::clock
