#pragma once

// The units let through keep their addresses while they are there: each
// one's neighbour entry pinned to the MAC of its login, so a customer
// claiming the address cannot take the box's answers to it. A unit whose
// MAC has not answered for PIN_SILENCE loses its pin, and the address
// follows whichever device is there: a unit replaced at its reserved
// address is answered, logs in and is pinned again under its new MAC.

#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <utility>

namespace quillet::quillet_session {

inline constexpr std::chrono::seconds PIN_SILENCE{180};
// How long one pass waits for the units' answers.
inline constexpr std::chrono::milliseconds PIN_PROBE_WAIT{1000};

// Per (interface, address, MAC) of a unit let through: when its MAC last
// answered (monotonic clock), first seen counting as an answer, and
// whether its pin was released for silence.
struct PinHeard {
  std::chrono::nanoseconds at;
  bool released = false;
};
inline std::map<std::tuple<std::string, std::string, std::string>, PinHeard> _pin_heard;

// (interface, address) of a unit to the other MAC that answered for it.
using OtherAnswers = std::map<std::pair<std::string, std::string>, std::string>;

// units: per segment interface, the address of each unit let through with
// its login MAC (an interface with none still loses the box's old pins).
// Asks each unit's MAC whether it is there, then pins those heard within
// PIN_SILENCE and removes every other pin the box made there. Only the
// unit's own answers count (fw_rules::probe_neighbours). Returns the
// addresses another device answered for, such as a unit replaced there.
// Never throws.
OtherAnswers keep_unit_pins(const std::map<std::string, std::map<std::string, std::string>>& units);

}  // namespace quillet::quillet_session
