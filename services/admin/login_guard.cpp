#include "admin/login_guard.h"

#include <deque>
#include <map>
#include <mutex>

#include "admin/audit.h"
#include "admin/owner_devices.h"
#include "admin/pages.h"
#include "admin/passwords.h"
#include "admin/sessions.h"
#include "login_throttle/login_throttle.h"
#include "platform/clock.h"
#include "platform/logging.h"

namespace quillet::quillet_admin {
namespace {

login_throttle::LoginThrottle throttle;

// The bound on strangers' checks, counted when a check is let in. Checks
// from addresses that had their turn lately (a wrong guess, or a guess
// answered busy) take at most a part of it, so a crowd that keeps guessing,
// from however many addresses, leaves room for a newcomer's first check.
class UnknownChecks {
 public:
  enum class Kind { First, Repeat };
  // The kind of check let in; no value when the bound holds it back.
  std::optional<Kind> admit(const std::string& peer) {
    const auto now = clock::monotonic();
    std::lock_guard lock(mutex_);
    // A time after now (a clock set back) cannot be placed: forgotten too.
    while (!started_.empty() && (now - started_.front().at >= UNKNOWN_CHECK_WINDOW || started_.front().at > now)) {
      if (started_.front().kind == Kind::Repeat) --repeats_in_window_;
      started_.pop_front();
    }
    const auto turn = turn_at_.find(peer);
    const Kind kind = turn != turn_at_.end() && now - turn->second < REPEAT_MEMORY && turn->second <= now
                          ? Kind::Repeat
                          : Kind::First;
    if (started_.size() < UNKNOWN_CHECKS_PER_MINUTE && at_once_ < UNKNOWN_CHECKS_AT_ONCE &&
        (kind == Kind::First ||
         (repeats_in_window_ < REPEAT_CHECKS_PER_MINUTE && repeats_at_once_ < REPEAT_CHECKS_AT_ONCE))) {
      started_.push_back({now, kind});
      ++at_once_;
      if (kind == Kind::Repeat) {
        ++repeats_in_window_;
        ++repeats_at_once_;
      }
      return kind;
    }
    // A guess answered busy was this address's turn: it is no newcomer any
    // more, or a crowd of addresses held back would keep the newcomers'
    // share full for ever.
    had_turn(peer, now);
    // Said at most once a minute, however long the crowd lasts.
    if (!warned_at_ || now - *warned_at_ >= UNKNOWN_CHECK_WINDOW) {
      warned_at_ = now;
      logging::warning(
          "admin: password checks for browsers that never logged in are at their bound ({} a minute, {} at "
          "once), refusing more until there is room",
          UNKNOWN_CHECKS_PER_MINUTE, UNKNOWN_CHECKS_AT_ONCE);
    }
    return std::nullopt;
  }
  void done(Kind kind) {
    std::lock_guard lock(mutex_);
    --at_once_;
    if (kind == Kind::Repeat) --repeats_at_once_;
  }
  // After a wrong guess: the address's next checks are repeats.
  void guessed_wrong(const std::string& peer) {
    const auto now = clock::monotonic();
    std::lock_guard lock(mutex_);
    had_turn(peer, now);
  }

 private:
  // Marks peer as one whose next checks are repeats, for REPEAT_MEMORY.
  void had_turn(const std::string& peer, std::chrono::nanoseconds now) {
    std::erase_if(turn_at_, [&](const auto& entry) { return now - entry.second >= REPEAT_MEMORY; });
    turn_at_[peer] = now;
  }

  struct Started {
    std::chrono::nanoseconds at;
    Kind kind;
  };
  std::mutex mutex_;
  std::deque<Started> started_;
  std::size_t at_once_ = 0;
  std::size_t repeats_in_window_ = 0;
  std::size_t repeats_at_once_ = 0;
  std::map<std::string, std::chrono::nanoseconds> turn_at_;
  std::optional<std::chrono::nanoseconds> warned_at_;
};

UnknownChecks unknown_checks;

// A stranger's place in the bound, for as long as its check lasts.
class UnknownCheck {
 public:
  ~UnknownCheck() {
    if (kind_) unknown_checks.done(*kind_);
  }
  bool admit(const std::string& peer) { return (kind_ = unknown_checks.admit(peer)).has_value(); }

 private:
  std::optional<UnknownChecks::Kind> kind_;
};

}  // namespace

LoginCheck check_login(const web::Request& request, const std::string& password,
                       const std::optional<std::string>& stored, const std::function<void()>& record_wrong) {
  const std::string peer = client_host(request);
  const auto device = owner_device(request);
  // The owner's browser answers for its own wrong guesses, wherever it is;
  // anyone else for those of the address.
  const std::string guesser = device ? "device:" + *device : peer;
  if (throttle.refused(guesser)) return LoginCheck::Refused;
  const bool known = device || sessions.issued_recently(web::cookie_field(request, SESSION_COOKIE));
  UnknownCheck place;
  if (!known && !place.admit(peer)) return LoginCheck::Busy;
  // Guesses sent at once wait for their turn together: those refused
  // meanwhile, or whose client has left, are not checked.
  bool gone = false;
  const auto still_wanted = [&] {
    if (throttle.refused(guesser)) return false;
    gone = request.client_gone();
    return !gone;
  };
  if (verify_password(password, stored, still_wanted, known ? CheckOrder::First : CheckOrder::Arrival))
    return LoginCheck::Right;
  if (throttle.refused(guesser)) return LoginCheck::Refused;
  if (gone) return LoginCheck::Busy;
  record_wrong();
  if (!known) unknown_checks.guessed_wrong(peer);
  if (throttle.failed(guesser)) {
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
