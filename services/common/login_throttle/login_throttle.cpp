/*
 * Counts failed logins per address on the monotonic clock, so changes to the wall clock do not
 * matter, and turns the last allowed failure into a timed refusal. failed does the recording and
 * pruning; refused and refused_for just look the address up. All three hold the same mutex while
 * they use the table. A failure reported during a refusal is counted too, and enough of them start
 * the refusal anew.
 */
#include "login_throttle/login_throttle.h"

#include <algorithm>

#include "platform/clock.h"

namespace quillet::login_throttle {

bool LoginThrottle::refused(const std::string& peer) {
  const auto now = clock::monotonic();
  std::lock_guard lock(mutex_);
  const auto it = records_.find(peer);
  return it != records_.end() && it->second.refused_until && now < *it->second.refused_until;
}

std::chrono::seconds LoginThrottle::refused_for(const std::string& peer) {
  const auto now = clock::monotonic();
  std::lock_guard lock(mutex_);
  const auto it = records_.find(peer);
  if (it == records_.end() || !it->second.refused_until || now >= *it->second.refused_until)
    return std::chrono::seconds(0);
  // Rounding up keeps this above 0 for as long as refused is true: 58.5 s gives 59, and 1 ns gives
  // 1.
  return std::chrono::ceil<std::chrono::seconds>(*it->second.refused_until - now);
}

bool LoginThrottle::failed(const std::string& peer) {
  const auto now = clock::monotonic();
  std::lock_guard lock(mutex_);
  // Forget what no longer counts, for every address, so the table holds
  // only recent failures.
  for (auto it = records_.begin(); it != records_.end();) {
    auto& r = it->second;
    std::erase_if(r.failures, [&](auto at) { return now - at >= FAILED_LOGIN_WINDOW; });
    if (r.refused_until && now >= *r.refused_until) r.refused_until.reset();
    it = r.failures.empty() && !r.refused_until ? records_.erase(it) : std::next(it);
  }
  auto& record = records_[peer];
  record.failures.push_back(now);
  if (record.failures.size() < MAX_FAILED_LOGINS) return false;
  record.failures.clear();
  record.refused_until = now + LOGIN_REFUSAL;
  return true;
}

}  // namespace quillet::login_throttle
