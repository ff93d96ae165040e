#include "portal/wrong_codes.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "login_throttle/login_throttle.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::quillet_portal {
namespace {

// A device's own bound, the same as a password's: five wrong tries a
// minute, then a minute on the box's allowance.
login_throttle::LoginThrottle own_tries;

std::string device_key(const std::string& mac) { return "mac:" + mac; }

using std::chrono::nanoseconds;

// The box's allowance for this process, and the tries waiting for it.
class SharedAllowance {
 public:
  // Waits for the device's turn: charged, or refused with how long to wait.
  SharedCodeTries::Answer take(const std::string& device) {
    std::unique_lock lock(mutex_);
    auto answer = tries_.ask(device, clock::monotonic());
    if (answer.outcome == SharedCodeTries::Outcome::Waiting)
      logging::debug("voucher connect: {} waits for a turn of the box's allowance of wrong codes", device);
    while (answer.outcome == SharedCodeTries::Outcome::Waiting) {
      // Looks again often: the clock may be replaced, so the time of the
      // turn cannot be slept to.
      turn_changed_.wait_for(lock, LOOK_AGAIN);
      answer = tries_.poll(device, clock::monotonic());
    }
    if (answer.outcome == SharedCodeTries::Outcome::Refused) warn_refusing(clock::monotonic());
    lock.unlock();
    turn_changed_.notify_all();
    return answer;
  }
  void give_back() {
    {
      std::lock_guard lock(mutex_);
      tries_.give_back();
    }
    turn_changed_.notify_all();
  }

 private:
  // Says that the allowance is used up, at most once a minute however long
  // a crowd lasts.
  void warn_refusing(nanoseconds now) {
    if (warned_at_ && now - *warned_at_ < SHARED_WRONG_CODE_WINDOW && *warned_at_ <= now) return;
    warned_at_ = now;
    logging::warning(
        "voucher connect: {} wrong codes within {}s from devices never seen paying or past their own {}, refusing "
        "their tries until there is room",
        SHARED_WRONG_CODES_PER_MINUTE, SHARED_WRONG_CODE_WINDOW.count(), login_throttle::MAX_FAILED_LOGINS);
  }

  static constexpr std::chrono::milliseconds LOOK_AGAIN{10};
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  SharedCodeTries tries_;
  std::optional<nanoseconds> warned_at_;
};

SharedAllowance shared;

// Whether a voucher or grant was ever bound to the MAC. A failed read
// counts as never: the try then draws on the box's allowance.
bool seen_paying(const std::string& mac) {
  try {
    return db::open_db(true)
        ->execute("SELECT 1 FROM vouchers WHERE mac = ? UNION ALL SELECT 1 FROM client_grants WHERE mac = ? LIMIT 1",
                  {mac, text::to_lower(mac)})
        .fetchone()
        .has_value();
  } catch (const std::exception& e) {
    logging::warning("voucher connect: could not tell whether {} paid before: {}", mac, e.what());
    return false;
  }
}

bool draws_on_shared(const std::string& mac) { return own_tries.refused(device_key(mac)) || !seen_paying(mac); }

// How far ahead of now the pacing may run while a try is still free: the
// saved tries but one.
constexpr nanoseconds SAVED_AHEAD = SHARED_TRY_SPACING * static_cast<std::int64_t>(SHARED_TRIES_SAVED - 1);

}  // namespace

void SharedCodeTries::forget(nanoseconds now) {
  // A time after now (a clock set back) cannot be placed: forgotten too.
  while (!charged_.empty() && (now - charged_.front() >= SHARED_WRONG_CODE_WINDOW || charged_.front() > now))
    charged_.pop_front();
  if (paced_until_ - now > SAVED_AHEAD + SHARED_TRY_SPACING) paced_until_ = now;
}

bool SharedCodeTries::room(nanoseconds now) const {
  return charged_.size() < SHARED_WRONG_CODES_PER_MINUTE &&
         paced_until_ - now <= SAVED_AHEAD;
}

void SharedCodeTries::charge(nanoseconds now) {
  charged_.push_back(now);
  paced_until_ = std::max(paced_until_, now) + SHARED_TRY_SPACING;
}

nanoseconds SharedCodeTries::turn_at(std::size_t position, nanoseconds now) const {
  auto at = std::max(now, paced_until_ - SAVED_AHEAD) +
            SHARED_TRY_SPACING * static_cast<std::int64_t>(position);
  // Room in the window comes as the oldest charges age out.
  const std::size_t needed = charged_.size() + position;
  if (needed >= SHARED_WRONG_CODES_PER_MINUTE && needed - SHARED_WRONG_CODES_PER_MINUTE < charged_.size())
    at = std::max(at, charged_[needed - SHARED_WRONG_CODES_PER_MINUTE] + SHARED_WRONG_CODE_WINDOW);
  return at;
}

SharedCodeTries::Answer SharedCodeTries::refuse(nanoseconds at, nanoseconds now) const {
  return {Outcome::Refused, std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(at - now))};
}

SharedCodeTries::Answer SharedCodeTries::ask(const std::string& device, nanoseconds now) {
  forget(now);
  serve(now);
  const bool already_waiting =
      std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiter& w) { return w.device == device; }) ||
      std::find(served_.begin(), served_.end(), device) != served_.end();
  if (already_waiting) return refuse(turn_at(waiting_.size(), now), now);
  if (waiting_.empty() && room(now)) {
    charge(now);
    return {Outcome::Charged};
  }
  // The tries ahead may be right codes, whose charges come back as soon as
  // they are looked up, so a try is refused at once only when not even the
  // next turn comes within the wait: the allowance itself is used up.
  if (turn_at(0, now) - now > SHARED_TRY_WAIT) return refuse(turn_at(waiting_.size(), now), now);
  waiting_.push_back({device, now + SHARED_TRY_WAIT});
  return {Outcome::Waiting};
}

void SharedCodeTries::serve(nanoseconds now) {
  while (!waiting_.empty() && room(now)) {
    served_.push_back(waiting_.front().device);
    waiting_.pop_front();
    charge(now);
  }
}

SharedCodeTries::Answer SharedCodeTries::poll(const std::string& device, nanoseconds now) {
  forget(now);
  serve(now);
  if (const auto it = std::find(served_.begin(), served_.end(), device); it != served_.end()) {
    served_.erase(it);
    return {Outcome::Charged};
  }
  const auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiter& w) { return w.device == device; });
  if (it == waiting_.end()) return refuse(turn_at(waiting_.size(), now), now);
  if (now < it->gives_up_at) return {Outcome::Waiting};
  const auto position = static_cast<std::size_t>(it - waiting_.begin());
  waiting_.erase(it);
  return refuse(turn_at(position, now), now);
}

void SharedCodeTries::give_back() {
  if (charged_.empty()) return;
  charged_.pop_back();
  paced_until_ -= SHARED_TRY_SPACING;
}

CodeTry _take_code_try(const std::string& client_mac) {
  if (!draws_on_shared(client_mac)) return {};
  const auto answer = shared.take(client_mac);
  if (answer.outcome == SharedCodeTries::Outcome::Charged) return {.charged = true};
  const auto left = answer.retry_after;
  nlohmann::ordered_json body;
  body["ok"] = false;
  body["error"] = "too many wrong codes";
  body["message"] =
      "Too many wrong codes on this hotspot just now. Try again in " + std::to_string(left.count()) + " s.";
  body["seconds_remaining"] = left.count();
  return {.refused = CodeRefusal{429, std::move(body)}};
}

void _wrong_code(const std::string& client_ip, const std::string& client_mac, const CodeTry& code_try) {
  // Said when it changes something: for a device the box saw paying.
  if (own_tries.failed(device_key(client_mac)) && !code_try.charged)
    logging::warning(
        "voucher connect: {} wrong codes from {} ({}) within {}s, its tries draw on the box's "
        "allowance for {}s",
        login_throttle::MAX_FAILED_LOGINS, client_ip, client_mac, login_throttle::FAILED_LOGIN_WINDOW.count(),
        login_throttle::LOGIN_REFUSAL.count());
}

void _code_not_wrong(const CodeTry& code_try) {
  if (code_try.charged) shared.give_back();
}

}  // namespace quillet::quillet_portal
