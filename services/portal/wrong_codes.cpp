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
  // How long until it has room; zero while it has.
  std::chrono::seconds full_for() {
    const auto now = clock::monotonic();
    std::lock_guard lock(mutex_);
    forget(now);
    if (charged_.size() < SHARED_WRONG_CODES_PER_MINUTE) return std::chrono::seconds(0);
    return std::chrono::ceil<std::chrono::seconds>(charged_.front() + SHARED_WRONG_CODE_WINDOW - now);
  }
  void charge() {
    const auto now = clock::monotonic();
    std::lock_guard lock(mutex_);
    forget(now);
    charged_.push_back(now);
    // Said at most once a minute, however long a crowd lasts.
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

std::optional<CodeRefusal> _code_tries_refused(const std::string& client_mac) {
  if (!draws_on_shared(client_mac)) return std::nullopt;
  const auto left = shared.full_for();
  if (left.count() == 0) return std::nullopt;
  nlohmann::ordered_json body;
  body["ok"] = false;
  body["error"] = "too many wrong codes";
  body["message"] =
      "Too many wrong codes on this hotspot just now. Try again in " + std::to_string(left.count()) + " s.";
  body["seconds_remaining"] = left.count();
  return CodeRefusal{429, std::move(body)};
}

void _wrong_code(const std::string& client_ip, const std::string& client_mac) {
  const bool on_shared = draws_on_shared(client_mac);
  if (on_shared) shared.charge();
  // Said when it changes something: for a device the box saw paying.
  if (own_tries.failed(device_key(client_mac)) && !on_shared)
    logging::warning(
        "voucher connect: {} wrong codes from {} ({}) within {}s, its tries draw on the box's "
        "allowance for {}s",
        login_throttle::MAX_FAILED_LOGINS, client_ip, client_mac, login_throttle::FAILED_LOGIN_WINDOW.count(),
        login_throttle::LOGIN_REFUSAL.count());
}

}  // namespace quillet::quillet_portal
