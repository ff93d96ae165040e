#include "admin/login_guard.h"

#include <deque>
#include <mutex>

#include "admin/audit.h"
#include "admin/known_logins.h"
#include "admin/pages.h"
#include "admin/passwords.h"
#include "admin/sessions.h"
#include "login_throttle/login_throttle.h"
#include "platform/clock.h"
#include "platform/logging.h"

namespace quillet::quillet_admin {
namespace {

login_throttle::LoginThrottle throttle;

// The bound on strangers' checks, counted when a check is let in.
class UnknownChecks {
 public:
  bool admit() {
    const auto now = clock::monotonic();
    std::lock_guard lock(mutex_);
    // A time after now (a clock set back) cannot be placed: forgotten too.
    while (!started_.empty() && (now - started_.front() >= UNKNOWN_CHECK_WINDOW || started_.front() > now))
      started_.pop_front();
    if (started_.size() < UNKNOWN_CHECKS_PER_MINUTE && at_once_ < UNKNOWN_CHECKS_AT_ONCE) {
      started_.push_back(now);
      ++at_once_;
      return true;
    }
    // Said at most once a minute, however long the crowd lasts.
    if (!warned_at_ || now - *warned_at_ >= UNKNOWN_CHECK_WINDOW) {
      warned_at_ = now;
      logging::warning(
          "admin: password checks for addresses that never logged in are at their bound ({} a minute, {} at "
          "once), refusing more until there is room",
          UNKNOWN_CHECKS_PER_MINUTE, UNKNOWN_CHECKS_AT_ONCE);
    }
    return false;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --at_once_;
  }

 private:
  std::mutex mutex_;
  std::deque<std::chrono::nanoseconds> started_;
  std::size_t at_once_ = 0;
  std::optional<std::chrono::nanoseconds> warned_at_;
};

UnknownChecks unknown_checks;

// A stranger's place in the bound, for as long as its check lasts.
class UnknownCheck {
 public:
  ~UnknownCheck() {
    if (admitted_) unknown_checks.done();
  }
  bool admit() { return admitted_ = unknown_checks.admit(); }

 private:
  bool admitted_ = false;
};

}  // namespace

LoginCheck check_login(const web::Request& request, const std::string& password,
                       const std::optional<std::string>& stored, const std::function<void()>& record_wrong) {
  const std::string peer = client_host(request);
  if (throttle.refused(peer)) return LoginCheck::Refused;
  const bool known = sessions.issued_recently(web::cookie_field(request, SESSION_COOKIE)) || logged_in_before(peer);
  UnknownCheck place;
  if (!known && !place.admit()) return LoginCheck::Busy;
  // Guesses sent at once wait for their turn together: those whose address
  // is refused meanwhile, or whose client has left, are not checked.
  bool gone = false;
  const auto still_wanted = [&] {
    if (throttle.refused(peer)) return false;
    gone = request.client_gone();
    return !gone;
  };
  if (verify_password(password, stored, still_wanted, known ? CheckOrder::First : CheckOrder::Arrival)) {
    remember_login(peer);
    return LoginCheck::Right;
  }
  if (throttle.refused(peer)) return LoginCheck::Refused;
  if (gone) return LoginCheck::Busy;
  record_wrong();
  if (throttle.failed(peer)) {
    logging::warning("admin: {} failed logins from {} within {}s, refusing its logins for {}s",
                     login_throttle::MAX_FAILED_LOGINS, peer, login_throttle::FAILED_LOGIN_WINDOW.count(),
                     login_throttle::LOGIN_REFUSAL.count());
    audit_log(
        request, "auth.login_refused", "auth", {},
        {{"failures", login_throttle::MAX_FAILED_LOGINS}, {"refused_for_s", login_throttle::LOGIN_REFUSAL.count()}});
  }
  return LoginCheck::Wrong;
}

}  // namespace quillet::quillet_admin
