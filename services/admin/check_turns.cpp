/*
 * Numbers the waiting checks in two lines under one mutex, and admits a check once a place is free
 * and its ticket is next.
 */
#include "admin/check_turns.h"

namespace quillet::quillet_admin {

void CheckTurns::take(CheckOrder order) {
  std::unique_lock lock(mutex_);
  Line& line = order == CheckOrder::First ? first_ : arrival_;
  const std::uint64_t ticket = line.next_ticket++;
  // The condition is evaluated again at each wake-up, so a First check that arrives late still
  // overtakes waiting Arrival tickets.
  changed_.wait(lock, [&] {
    return running_ < at_once_ && ticket == line.next_to_run && (order == CheckOrder::First || first_.empty());
  });
  ++line.next_to_run;
  ++running_;
  // The next ticket may find a free place too.
  changed_.notify_all();
}

void CheckTurns::give_back() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  // Wakes all waiters because only the one holding the next ticket can proceed; notify_one might
  // wake another and leave the place unused.
  changed_.notify_all();
}

std::size_t CheckTurns::waiting() {
  std::lock_guard lock(mutex_);
  return (first_.next_ticket - first_.next_to_run) + (arrival_.next_ticket - arrival_.next_to_run);
}

}  // namespace quillet::quillet_admin
