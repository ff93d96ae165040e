#pragma once

// The page's coin countdown, kept by the box: a coin session with no coin
// ends portal_coin_countdown_secs after its start, one with coins that
// long after its last coin. Polls and repeated starts never move it, so
// no page holds the one slot by polling alone.

#include <cstdint>

namespace quillet::quillet_portal {

// Marks every open purchase and extension session whose countdown ended
// before now as switched off to end it; the watchdog's next steps finish
// it as done would. Reads the coins only while a session is open; a failed
// read is logged and ends nothing.
void _end_counted_down_sessions(std::int64_t now);

}  // namespace quillet::quillet_portal
