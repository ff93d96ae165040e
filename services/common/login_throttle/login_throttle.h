#pragma once

// Slows the guessing of a password: an address that fails
// MAX_FAILED_LOGINS logins within FAILED_LOGIN_WINDOW has its logins
// refused for LOGIN_REFUSAL, whatever they carry. Other addresses are never
// held back by it.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillet::login_throttle {

inline constexpr std::size_t MAX_FAILED_LOGINS = 5;
inline constexpr std::chrono::seconds FAILED_LOGIN_WINDOW{60};
inline constexpr std::chrono::seconds LOGIN_REFUSAL{60};

class LoginThrottle {
 public:
  // Whether peer's logins are refused now.
  bool refused(const std::string& peer);
  // How long peer's logins stay refused, in whole seconds rounded up; 0
  // when they are not refused.
  std::chrono::seconds refused_for(const std::string& peer);
  // Counts a failed login of peer. True for the failure that starts a
  // refusal, so the caller says so once, not once per refused guess.
  bool failed(const std::string& peer);

 private:
  struct Record {
    // Monotonic times of the failures within the window.
    std::vector<std::chrono::nanoseconds> failures;
    std::optional<std::chrono::nanoseconds> refused_until;
  };
  std::mutex mutex_;
  std::map<std::string, Record> records_;
};

}  // namespace quillet::login_throttle
