#pragma once

// The page's coin countdown, kept by the box: a coin session with no coin
// ends portal_coin_countdown_secs after its start, one with coins that
// long after its last coin. Polls and repeated starts never move it, so
// no page holds the one slot by polling alone. Its times are span-clock
// seconds (clock::span_now), which no wall-clock step moves.

#include <cstdint>
#include <optional>
#include <string>

namespace quillet::quillet_portal {

// Marks every open purchase and extension session whose countdown ended
// before now as switched off to end it; the watchdog's next steps finish
// it as done would. Reads the coins only while a session is open; a failed
// read is logged and ends nothing.
void _end_counted_down_sessions(std::int64_t now);

// The last second of a session's countdown, counted as the page counts it:
// from its start, and again from each of its coins. Reads the coins;
// throws what the database throws.
std::int64_t _countdown_last_second(std::int64_t started_at, std::int64_t baseline_event_count);

// Forgets the coins this service has looked at, as a restart would (tests
// whose clock starts again).
void _forget_coin_sight();

// The box ended a session on its own (a restart, a quiet page): the slot
// stays device's until the session's countdown runs out, as it would have
// with the session open. A failed read is logged and holds nothing.
void _hold_slot_for_countdown(const std::string& device, std::int64_t started_at,
                              std::int64_t baseline_event_count, std::int64_t now);

// About how many seconds until the slot is free for a customer it refuses
// now: until the latest end of the open sessions' countdowns and of the
// slot's holds; with none of them (another device is first in line), one
// whole countdown, that device's turn. No value when the coins cannot be
// read.
std::optional<std::int64_t> _slot_free_in(std::int64_t now);

}  // namespace quillet::quillet_portal
