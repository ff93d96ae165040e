#include "portal/wrong_codes.h"

#include <algorithm>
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

// The box's allowance and the addresses' lookups for this process.
class Allowance {
 public:
  CodeTry take(const std::string& address) {
    std::lock_guard lock(mutex_);
    const nanoseconds now = clock::monotonic();
    const TryAnswer shared = shared_.take(now);
    if (shared.charged) return {.drawn = CodeTry::Drawn::SHARED};
    const TryAnswer own = addresses_.take(address, now);
    if (own.charged) return {.drawn = CodeTry::Drawn::ADDRESS, .address = address};
    warn_refusing(now);
    return {.refused = refusal(std::min(shared.retry_after, own.retry_after))};
  }
  void give_back(const CodeTry& code_try) {
    std::lock_guard lock(mutex_);
    if (code_try.drawn == CodeTry::Drawn::SHARED) shared_.give_back();
    if (code_try.drawn == CodeTry::Drawn::ADDRESS) addresses_.give_back(code_try.address);
  }

 private:
  static CodeRefusal refusal(std::chrono::seconds left) {
    nlohmann::ordered_json body;
    body["ok"] = false;
    body["error"] = "too many wrong codes";
    body["message"] =
        "Too many wrong codes on this hotspot just now. Try again in " + std::to_string(left.count()) + " s.";
    body["seconds_remaining"] = left.count();
    return {429, std::move(body), left};
  }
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

  std::mutex mutex_;
  SharedCodeTries shared_;
  AddressLookups addresses_;
  std::optional<nanoseconds> warned_at_;
};

Allowance allowance;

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

std::chrono::seconds whole_seconds_until(nanoseconds at, nanoseconds now) {
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(at - now));
}

}  // namespace

PacedTries::PacedTries(std::size_t saved, nanoseconds spacing)
    : saved_ahead_(spacing * static_cast<std::int64_t>(saved - 1)), spacing_(spacing) {}

void PacedTries::forget(nanoseconds now) {
  if (paced_until_ - now > saved_ahead_ + spacing_) paced_until_ = now;
}

bool PacedTries::take(nanoseconds now) {
  forget(now);
  if (paced_until_ - now > saved_ahead_) return false;
  paced_until_ = std::max(paced_until_, now) + spacing_;
  return true;
}

void PacedTries::give_back() { paced_until_ -= spacing_; }

nanoseconds PacedTries::next_at(nanoseconds now) const { return std::max(now, paced_until_ - saved_ahead_); }

bool PacedTries::rested(nanoseconds now) const { return paced_until_ <= now; }

TryAnswer SharedCodeTries::take(nanoseconds now) {
  // A time after now (a clock set back) cannot be placed: forgotten too.
  while (!charged_.empty() && (now - charged_.front() >= SHARED_WRONG_CODE_WINDOW || charged_.front() > now))
    charged_.pop_front();
  if (charged_.size() < SHARED_WRONG_CODES_PER_MINUTE && paced_.take(now)) {
    charged_.push_back(now);
    return {.charged = true};
  }
  nanoseconds at = paced_.next_at(now);
  // Room in the window comes as the oldest charge ages out.
  if (charged_.size() >= SHARED_WRONG_CODES_PER_MINUTE)
    at = std::max(at, charged_.front() + nanoseconds(SHARED_WRONG_CODE_WINDOW));
  return {.retry_after = whole_seconds_until(at, now)};
}

void SharedCodeTries::give_back() {
  if (charged_.empty()) return;
  charged_.pop_back();
  paced_.give_back();
}

TryAnswer AddressLookups::take(const std::string& address, nanoseconds now) {
  std::erase_if(by_address_, [&](const auto& entry) { return entry.first != address && entry.second.rested(now); });
  auto& lookups = by_address_.try_emplace(address, ADDRESS_LOOKUPS_SAVED, ADDRESS_LOOKUP_SPACING).first->second;
  if (lookups.take(now)) return {.charged = true};
  return {.retry_after = whole_seconds_until(lookups.next_at(now), now)};
}

void AddressLookups::give_back(const std::string& address) {
  if (const auto it = by_address_.find(address); it != by_address_.end()) it->second.give_back();
}

CodeTry _take_code_try(const std::string& client_ip, const std::string& client_mac) {
  if (!draws_on_shared(client_mac)) return {};
  return allowance.take(client_ip);
}

void _wrong_code(const std::string& client_ip, const std::string& client_mac, const CodeTry& code_try) {
  // Said when it changes something: for a device the box saw paying.
  if (own_tries.failed(device_key(client_mac)) && code_try.drawn == CodeTry::Drawn::OWN)
    logging::warning(
        "voucher connect: {} wrong codes from {} ({}) within {}s, its tries draw on the box's "
        "allowance for {}s",
        login_throttle::MAX_FAILED_LOGINS, client_ip, client_mac, login_throttle::FAILED_LOGIN_WINDOW.count(),
        login_throttle::LOGIN_REFUSAL.count());
}

void _code_not_wrong(const CodeTry& code_try) {
  if (code_try.drawn != CodeTry::Drawn::OWN) allowance.give_back(code_try);
}

}  // namespace quillet::quillet_portal
