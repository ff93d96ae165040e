#pragma once

// The state database's write lock held by another process, as another
// service holds it: this process's writers meet SQLite's busy wait, not
// their own process's writer queue.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/command.h"

namespace quillet::testkit {

class WriteLockElsewhere {
 public:
  // Takes the lock, runs meanwhile (SQL, may be empty) inside it, and
  // returns once the lock is held. Released after hold, or by release().
  explicit WriteLockElsewhere(std::chrono::milliseconds hold = std::chrono::hours(1),
                              const std::string& meanwhile = "");
  ~WriteLockElsewhere();
  WriteLockElsewhere(const WriteLockElsewhere&) = delete;
  WriteLockElsewhere& operator=(const WriteLockElsewhere&) = delete;

  // Commits now and waits until the other process has ended.
  void release();
  // Whether the other process still holds the lock.
  bool held() const { return holder_.joinable() && !ended_; }

 private:
  std::string dir_;
  std::thread holder_;
  std::optional<command::Result> result_;
  std::atomic<bool> ended_{false};
};

}  // namespace quillet::testkit
