#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillet::quillet_coin {

// The settings map: every config row as read, key and value, in read order.
using Config = std::vector<std::pair<std::string, std::string>>;

// A setting the service cannot use; reason "bad_config".
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  std::string reason() const { return "bad_config"; }
};

// The text of key; ConfigError when the map lacks it.
const std::string& config_text(const Config& cfg, const std::string& key);
// The integer value of key, read leniently (surrounding white space, a
// sign); a value beyond the 64-bit range is clamped to it, since the settings
// have no range check. ConfigError when missing or not an integer.
long long config_int(const Config& cfg, const std::string& key);

}  // namespace quillet::quillet_coin
