#pragma once

// Slows the guessing of the router-API password: an address that fails
// MAX_FAILED_LOGINS logins within FAILED_LOGIN_WINDOW has its logins
// refused for LOGIN_REFUSAL, whatever they carry.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillet::quillet_api {

inline constexpr std::size_t MAX_FAILED_LOGINS = 5;
inline constexpr std::chrono::seconds FAILED_LOGIN_WINDOW{60};
inline constexpr std::chrono::seconds LOGIN_REFUSAL{60};

class LoginThrottle {
 public:
  // Whether peer's logins are refused now.
  bool refused(const std::string& peer);
  // Counts a failed login of peer; the failure that starts a refusal logs
  // the one warning about it.
  void failed(const std::string& peer);

 private:
  struct Record {
    // Monotonic times of the failures within the window.
    std::vector<std::chrono::nanoseconds> failures;
    std::optional<std::chrono::nanoseconds> refused_until;
  };
  std::mutex mutex_;
  std::map<std::string, Record> records_;
};

// The service's one throttle, shared by every connection.
LoginThrottle& login_throttle();

}  // namespace quillet::quillet_api
