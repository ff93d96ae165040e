#include "portal/wrong_codes.h"

#include <deque>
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

// The wrong codes charged to the box's allowance within the window.
class SharedAllowance {
 public:
  // Charges one try when there is room and returns zero; else how long
  // until there is. Checked and charged at once: tries made at the same
  // moment cannot all pass one check.
  std::chrono::seconds take() {
    const auto now = clock::monotonic();
    std::lock_guard lock(mutex_);
    forget(now);
    if (charged_.size() >= SHARED_WRONG_CODES_PER_MINUTE)
      return std::chrono::ceil<std::chrono::seconds>(charged_.front() + SHARED_WRONG_CODE_WINDOW - now);
    charged_.push_back(now);
    return std::chrono::seconds(0);
  }
  // A try that was not a wrong code costs nothing.
  void give_back() {
    std::lock_guard lock(mutex_);
    if (!charged_.empty()) charged_.pop_back();
  }
  // After a wrong code: says that the allowance is used up, at most once a
  // minute however long a crowd lasts.
  void warn_if_full() {
    const auto now = clock::monotonic();
    std::lock_guard lock(mutex_);
    if (charged_.size() < SHARED_WRONG_CODES_PER_MINUTE || (warned_at_ && now - *warned_at_ < SHARED_WRONG_CODE_WINDOW))
      return;
    warned_at_ = now;
    logging::warning(
        "voucher connect: {} wrong codes within {}s from devices never seen paying or past their own {}, refusing "
        "their tries until there is room",
        SHARED_WRONG_CODES_PER_MINUTE, SHARED_WRONG_CODE_WINDOW.count(), login_throttle::MAX_FAILED_LOGINS);
  }

 private:
  // A time after now (a clock set back) cannot be placed: forgotten too.
  void forget(std::chrono::nanoseconds now) {
    while (!charged_.empty() && (now - charged_.front() >= SHARED_WRONG_CODE_WINDOW || charged_.front() > now))
      charged_.pop_front();
  }

  std::mutex mutex_;
  std::deque<std::chrono::nanoseconds> charged_;
  std::optional<std::chrono::nanoseconds> warned_at_;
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

}  // namespace

CodeTry _take_code_try(const std::string& client_mac) {
  if (!draws_on_shared(client_mac)) return {};
  const auto left = shared.take();
  if (left.count() == 0) return {.charged = true};
  nlohmann::ordered_json body;
  body["ok"] = false;
  body["error"] = "too many wrong codes";
  body["message"] =
      "Too many wrong codes on this hotspot just now. Try again in " + std::to_string(left.count()) + " s.";
  body["seconds_remaining"] = left.count();
  return {.refused = CodeRefusal{429, std::move(body)}};
}

void _wrong_code(const std::string& client_ip, const std::string& client_mac, const CodeTry& code_try) {
  if (code_try.charged) shared.warn_if_full();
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
