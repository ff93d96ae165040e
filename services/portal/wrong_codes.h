#pragma once

// Slows the guessing of voucher codes without letting one customer keep
// another from its right code. Wrong codes count per device (its MAC as the
// box sees it). A device the box has seen paying (a voucher or grant was
// ever bound to its MAC) tries codes on its own until its fifth wrong code
// within a minute. Every other try, from a device never seen paying (its
// MAC may be made up) or from one past its own five, draws on one
// allowance for the whole box: SHARED_WRONG_CODES_PER_MINUTE wrong codes a
// minute for all of them together; once it is used up those tries are
// refused, saying how long to wait. No address or MAC refuses a try by
// itself, so a device that takes a customer's address or MAC cannot lock
// that customer out. The counts live in memory: they guard the next minute
// only.

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quillet::quillet_portal {

inline constexpr std::size_t SHARED_WRONG_CODES_PER_MINUTE = 120;
inline constexpr std::chrono::seconds SHARED_WRONG_CODE_WINDOW{60};

// The 429 answer of a refused try, with its status.
struct CodeRefusal {
  int status;
  nlohmann::ordered_json body;
};

// One try of a code by a device, taken before the code is looked up.
struct CodeTry {
  // The refusal when the try would draw on the box's allowance and that is
  // used up.
  std::optional<CodeRefusal> refused;
  // Whether the try was charged to the box's allowance.
  bool charged = false;
};

// Takes a try for the device. One that draws on the box's allowance is
// charged to it now, checked and charged at once, so tries made at the
// same moment cannot all pass one check; it is given back when the code
// was not wrong (_code_not_wrong). A device's own tries are counted in
// turn: the caller holds the device's turn until the try is settled.
CodeTry _take_code_try(const std::string& client_mac);

// The try was a wrong code: counts it against the device (its charge to the
// box's allowance stands). The fifth within a minute is logged once, at
// warning when the device was trying on its own, and so is the allowance's
// filling, at most once a minute.
void _wrong_code(const std::string& client_ip, const std::string& client_mac, const CodeTry& code_try);

// The try was no wrong code (a right one, or one that could not be
// judged): its charge goes back to the box's allowance.
void _code_not_wrong(const CodeTry& code_try);

}  // namespace quillet::quillet_portal
