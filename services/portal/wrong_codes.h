#pragma once

// Slows the guessing of voucher codes without letting one customer keep
// another from its right code. Wrong codes count per device (its MAC as the
// box sees it). A device the box has seen paying (a voucher or grant was
// ever bound to its MAC) tries codes on its own until its fifth wrong code
// within a minute. Every other try, from a device never seen paying (its
// MAC may be made up) or from one past its own five, draws on one
// allowance for the whole box: SHARED_WRONG_CODES_PER_MINUTE wrong codes a
// minute for all of them together, handed out evenly over the minute and
// in turns among the devices asking, so devices guessing at full speed get
// no more of it than a customer typing a code. A try waits a few seconds
// for its device's turn and is refused, saying how long to wait, when its
// turn has not come by then or the minute's allowance is used up. No
// address or MAC refuses a try by itself, so a device that takes a
// customer's address or MAC cannot lock that customer out. The
// counts live in memory: they guard the next minute only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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
// The longest a try waits for its turn before it is refused.
inline constexpr std::chrono::seconds SHARED_TRY_WAIT{4};

// The box's allowance, taken in turns: devices waiting are served in the
// order they asked, one try each, at most one try every SHARED_TRY_SPACING
// (after the few saved), and never more than SHARED_WRONG_CODES_PER_MINUTE
// charged within SHARED_WRONG_CODE_WINDOW. Times are the caller's, so the
// turns can be followed step by step.
class SharedCodeTries {
 public:
  enum class Outcome { Charged, Waiting, Refused };
  struct Answer {
    Outcome outcome;
    // For a refused try: how long until there is likely room.
    std::chrono::seconds retry_after{0};
  };

  // A device asks for a try: charged at once when nobody waits and there is
  // room; else it waits its turn, unless the next turn is further off than
  // SHARED_TRY_WAIT or the device already has a try waiting.
  Answer ask(const std::string& device, std::chrono::nanoseconds now);
  // A waiting device looks again: charged when its turn has come, refused
  // once it has waited SHARED_TRY_WAIT. Every turn that has come is
  // served before anyone gives up, whoever looks first.
  Answer poll(const std::string& device, std::chrono::nanoseconds now);
  // A charged try that was not a wrong code costs nothing.
  void give_back();

 private:
  struct Waiter {
    std::string device;
    std::chrono::nanoseconds gives_up_at;
  };
  void forget(std::chrono::nanoseconds now);
  // Charges the waiting tries whose turn has come, first come first.
  void serve(std::chrono::nanoseconds now);
  bool room(std::chrono::nanoseconds now) const;
  void charge(std::chrono::nanoseconds now);
  // When the try waiting at position (0: first) is likely to be charged.
  std::chrono::nanoseconds turn_at(std::size_t position, std::chrono::nanoseconds now) const;
  Answer refuse(std::chrono::nanoseconds at, std::chrono::nanoseconds now) const;

  std::deque<std::chrono::nanoseconds> charged_;
  // Paced like a bucket of SHARED_TRIES_SAVED tries refilled one every
  // SHARED_TRY_SPACING: the next try is free from paced_until_ less the
  // saved ones.
  std::chrono::nanoseconds paced_until_{0};
  std::deque<Waiter> waiting_;
  // Waiting devices charged by serve(), until they look again.
  std::vector<std::string> served_;
};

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

// Takes a try for the device. One that draws on the box's allowance waits
// for its turn (at most SHARED_TRY_WAIT) and is charged then, checked and
// charged at once, so tries made at the same moment cannot all pass one
// check; it is given back when the code was not wrong (_code_not_wrong).
// Refusals are logged at warning, at most once a minute. A device's own
// tries are counted in turn: the caller holds the device's turn until the
// try is settled.
CodeTry _take_code_try(const std::string& client_mac);

// The try was a wrong code: counts it against the device (its charge to the
// box's allowance stands). The fifth within a minute is logged once, at
// warning, when the device was trying on its own.
void _wrong_code(const std::string& client_ip, const std::string& client_mac, const CodeTry& code_try);

// The try was no wrong code (a right one, or one that could not be
// judged): its charge goes back to the box's allowance.
void _code_not_wrong(const CodeTry& code_try);

}  // namespace quillet::quillet_portal
