#include "portal/wrong_codes.h"

#include <algorithm>

#include "login_throttle/login_throttle.h"
#include "platform/logging.h"

namespace quillet::quillet_portal {
namespace {

// The same bound as a password's: five wrong tries a minute, then a minute
// of refusals.
login_throttle::LoginThrottle throttle;

std::string device_key(const std::string& mac) { return "mac:" + mac; }
std::string address_key(const std::string& ip) { return "ip:" + ip; }

std::chrono::seconds refused_for(const std::string& ip, const std::string& mac) {
  return std::max(throttle.refused_for(device_key(mac)), throttle.refused_for(address_key(ip)));
}

CodeRefusal refusal(std::chrono::seconds left) {
  nlohmann::ordered_json body;
  body["ok"] = false;
  body["error"] = "too many wrong codes";
  body["message"] = "Too many wrong codes. Try again in " + std::to_string(left.count()) + " s.";
  body["seconds_remaining"] = left.count();
  return {429, std::move(body)};
}

}  // namespace

std::optional<CodeRefusal> _code_tries_refused(const std::string& client_ip, const std::string& client_mac) {
  const auto left = refused_for(client_ip, client_mac);
  if (left.count() == 0) return std::nullopt;
  return refusal(left);
}

std::optional<CodeRefusal> _wrong_code(const std::string& client_ip, const std::string& client_mac) {
  // Both count: a device that changes its address, or an address that
  // changes its MAC, keeps the other's count.
  const bool device_refused = throttle.failed(device_key(client_mac));
  const bool address_refused = throttle.failed(address_key(client_ip));
  if (!device_refused && !address_refused) return std::nullopt;
  logging::warning("voucher connect: {} wrong codes from {} ({}) within {}s, refusing its tries for {}s",
                   login_throttle::MAX_FAILED_LOGINS, client_ip, client_mac,
                   login_throttle::FAILED_LOGIN_WINDOW.count(), login_throttle::LOGIN_REFUSAL.count());
  return refusal(refused_for(client_ip, client_mac));
}

}  // namespace quillet::quillet_portal
