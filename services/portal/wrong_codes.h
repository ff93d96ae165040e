#pragma once

// Slows the guessing of voucher codes without letting one customer keep
// another from its right code, and without a try ever waiting for a turn
// on a handler thread. Wrong codes count per device (its MAC as the box
// sees it). A device the box has seen paying (a voucher or grant was ever
// bound to its MAC) tries codes on its own until its fifth wrong code
// within a minute. Every other try, from a device never seen paying (its
// MAC may be made up) or from one past its own five, draws on one
// allowance for the whole box: SHARED_WRONG_CODES_PER_MINUTE wrong codes a
// minute for all of them together, a few saved and the rest handed out
// evenly over the minute. A try that finds no room there is still looked
// up when its address has a lookup left: a right code then connects
// however many devices guess, and the addresses of the box's segments
// bound what the guessers try beyond the allowance. A try with room in
// neither is refused at once, saying how long to wait. No address or MAC
// refuses a right code of a device the box saw paying, and the counts live
// in memory: they guard the next minute only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quillet::quillet_portal {

inline constexpr std::size_t SHARED_WRONG_CODES_PER_MINUTE = 120;
inline constexpr std::chrono::seconds SHARED_WRONG_CODE_WINDOW{60};
// A few tries saved up while nobody asks, so a customer's typo or two
// never waits; the rest of the minute's allowance comes one try every
// SHARED_TRY_SPACING, so the minute's bound is never all taken at once.
inline constexpr std::size_t SHARED_TRIES_SAVED = 5;
inline constexpr std::chrono::nanoseconds SHARED_TRY_SPACING =
    std::chrono::nanoseconds(SHARED_WRONG_CODE_WINDOW) /
    static_cast<std::int64_t>(SHARED_WRONG_CODES_PER_MINUTE - SHARED_TRIES_SAVED);
// Each address's own lookups beyond the allowance: a customer's typo or
// two and then the right code, and one more every ADDRESS_LOOKUP_SPACING.
inline constexpr std::size_t ADDRESS_LOOKUPS_SAVED = 3;
inline constexpr std::chrono::seconds ADDRESS_LOOKUP_SPACING{20};

// A few tries saved while nobody asks, then one every spacing. Times are
// the caller's, so the pacing can be followed step by step.
class PacedTries {
 public:
  PacedTries(std::size_t saved, std::chrono::nanoseconds spacing);
  // Charges a try when there is room now.
  bool take(std::chrono::nanoseconds now);
  // A charged try that cost nothing.
  void give_back();
  // When the next try is free (now or later).
  std::chrono::nanoseconds next_at(std::chrono::nanoseconds now) const;
  // Every saved try is there again: nothing to remember.
  bool rested(std::chrono::nanoseconds now) const;

 private:
  // Free from paced_until_ less the saved tries but one. A time far
  // ahead of now (a clock set back) cannot be placed: forgotten.
  void forget(std::chrono::nanoseconds now);
  std::chrono::nanoseconds saved_ahead_;
  std::chrono::nanoseconds spacing_;
  std::chrono::nanoseconds paced_until_{0};
};

// Whether a try was charged, and when refused, how long until there is
// likely room.
struct TryAnswer {
  bool charged = false;
  std::chrono::seconds retry_after{0};
};

// The box's allowance: at most one try every SHARED_TRY_SPACING (after the
// few saved), and never more than SHARED_WRONG_CODES_PER_MINUTE charged
// within SHARED_WRONG_CODE_WINDOW.
class SharedCodeTries {
 public:
  TryAnswer take(std::chrono::nanoseconds now);
  void give_back();

 private:
  std::deque<std::chrono::nanoseconds> charged_;
  PacedTries paced_{SHARED_TRIES_SAVED, SHARED_TRY_SPACING};
};

// Each address's lookups beyond the box's allowance.
class AddressLookups {
 public:
  TryAnswer take(const std::string& address, std::chrono::nanoseconds now);
  void give_back(const std::string& address);

 private:
  std::map<std::string, PacedTries> by_address_;
};

// The 429 answer of a refused try, with its status and how long to wait.
struct CodeRefusal {
  int status;
  nlohmann::ordered_json body;
  std::chrono::seconds retry_after;
};

// One try of a code by a device, taken before the code is looked up.
struct CodeTry {
  enum class Drawn {
    OWN,      // the device's own tries
    SHARED,   // the box's allowance
    ADDRESS,  // the address's lookups
  };
  // The refusal when there was room for the try nowhere.
  std::optional<CodeRefusal> refused;
  Drawn drawn = Drawn::OWN;
  std::string address;
};

// Takes a try for the device at the address, at once: charged where it
// draws, checked and charged in one step, so tries made at the same moment
// cannot all pass one check; given back when the code was not wrong
// (_code_not_wrong). Refusals are logged at warning, at most once a minute.
CodeTry _take_code_try(const std::string& client_ip, const std::string& client_mac);

// The try was a wrong code: counts it against the device (its charge
// stands). The fifth within a minute is logged once, at warning, when the
// device was trying on its own.
void _wrong_code(const std::string& client_ip, const std::string& client_mac, const CodeTry& code_try);

// The try was no wrong code (a right one, or one that could not be
// judged): its charge goes back.
void _code_not_wrong(const CodeTry& code_try);

}  // namespace quillet::quillet_portal
