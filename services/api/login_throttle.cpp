/*
 * Keeps, for each peer address, the times of its recent failed logins and the end of a running
 * refusal, both on the monotonic clock and guarded by mutex_. failed() records and prunes;
 * refused() looks up without changing anything, so an expired refusal may linger until the next
 * failure and is judged by its time.
 */
#include "api/login_throttle.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/logging.h"

namespace quillet::quillet_api {

bool LoginThrottle::refused(const std::string& peer) {
  const auto now = clock::monotonic();
  std::lock_guard lock(mutex_);
  const auto it = records_.find(peer);
  return it != records_.end() && it->second.refused_until && now < *it->second.refused_until;
}

void LoginThrottle::failed(const std::string& peer) {
  const auto now = clock::monotonic();
  {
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
    // Failures at 0, 10, 20, 30 and 40 s: the first four return here unlogged, the fifth starts a
    // refusal until 100 s.
    if (record.failures.size() < MAX_FAILED_LOGINS) return;
    record.failures.clear();
    record.refused_until = now + LOGIN_REFUSAL;
  }
  logging::warning("api: {} failed logins from {} within {}s, refusing its logins for {}s", MAX_FAILED_LOGINS, peer,
                   FAILED_LOGIN_WINDOW.count(), LOGIN_REFUSAL.count());
}

LoginThrottle& login_throttle() {
  static LoginThrottle throttle;
  return throttle;
}

}  // namespace quillet::quillet_api
