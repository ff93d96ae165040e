#pragma once

// Turns among password checks: at most a fixed number run at once (each
// scrypt takes 16 MiB), the others wait in order of arrival, except that a
// check marked first (the owner's, by its address or cookie) goes before
// every ordinary one still waiting. A burst of guesses can thus never keep
// the owner's check waiting behind it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quillet::quillet_admin {

enum class CheckOrder { Arrival, First };

class CheckTurns {
 public:
  explicit CheckTurns(std::size_t at_once) : at_once_(at_once) {}
  // Blocks until this check's turn.
  void take(CheckOrder order);
  void give_back();
  // Checks waiting for their turn now.
  std::size_t waiting();

 private:
  struct Line {
    std::uint64_t next_ticket = 0;
    std::uint64_t next_to_run = 0;
    bool empty() const { return next_ticket == next_to_run; }
  };
  std::size_t at_once_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Line first_;
  Line arrival_;
  std::size_t running_ = 0;
};

// Holds a turn for its lifetime.
class CheckTurn {
 public:
  CheckTurn(CheckTurns& turns, CheckOrder order) : turns_(turns) { turns_.take(order); }
  ~CheckTurn() { turns_.give_back(); }
  CheckTurn(const CheckTurn&) = delete;
  CheckTurn& operator=(const CheckTurn&) = delete;

 private:
  CheckTurns& turns_;
};

}  // namespace quillet::quillet_admin
