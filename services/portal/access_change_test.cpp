#include "portal/access_change.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace quillet::quillet_portal {
namespace {

using namespace std::chrono_literals;

// Whether check holds within a generous deadline.
bool within(const std::function<bool()>& check) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A rebuild that waits for the changes running gets its turn before any
// change that comes after it: the crowd's taps never keep it out, and the
// changes running finish first.
TEST(Admissions, ARebuildWaitingKeepsNewChangesOutUntilItIsDone) {
  AdmissionLock lock;
  std::shared_lock running(lock);
  std::atomic<bool> rebuilt = false, rebuild_done = false;
  std::thread rebuild([&] {
    std::unique_lock alone(lock);
    rebuilt = true;
    alone.unlock();
    rebuild_done = true;
  });
  // Once the rebuild waits, a new change no longer gets in.
  EXPECT_TRUE(within([&] {
    if (!lock.try_lock_shared()) return true;
    lock.unlock_shared();
    return false;
  }));
  EXPECT_FALSE(rebuilt);
  std::atomic<bool> later_in = false;
  std::thread later([&] {
    std::shared_lock in(lock);
    later_in = true;
    // The rebuild ran before this change.
    EXPECT_TRUE(rebuilt);
  });
  running.unlock();
  EXPECT_TRUE(within([&] { return rebuild_done && later_in; }));
  rebuild.join();
  later.join();
}

}  // namespace
}  // namespace quillet::quillet_portal
