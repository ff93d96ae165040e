#pragma once

// Slows the guessing of voucher codes: a device (by its MAC) or an address
// whose fifth wrong code falls within a minute has its tries refused for a
// minute, and the refusal says how long. Each device and address counts
// only its own codes, so a device that has not guessed is never held back,
// and the LAN's size bounds what a crowd of made-up devices can try. The
// counts live in memory: they guard the next minute only.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quillet::quillet_portal {

// The 429 answer of a refused device, with its status.
struct CodeRefusal {
  int status;
  nlohmann::ordered_json body;
};

// The refusal when the device or its address is refused now; no value when
// it may try a code.
std::optional<CodeRefusal> _code_tries_refused(const std::string& client_ip, const std::string& client_mac);

// Counts one wrong code against the device and its address. The refusal
// when this code starts one (logged once, at warning); no value otherwise.
std::optional<CodeRefusal> _wrong_code(const std::string& client_ip, const std::string& client_mac);

}  // namespace quillet::quillet_portal
