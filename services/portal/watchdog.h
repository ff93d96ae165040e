#pragma once

// Ends the coin sessions of pages that stopped polling: an abandoned page
// must not keep the one coin slot powered and held. No voucher is made for
// an abandoned purchase (its coins are forfeited); an abandoned extension
// is credited as its own finish would be.

#include <string_view>

namespace quillet::quillet_portal {

inline constexpr std::string_view WATCHDOG_THREAD_NAME = "paying-session-watchdog";

// One pass: removes every purchase session whose last sign of life is more
// than WATCHDOG_TIMEOUT_SECS old, then switches the slot off once and
// records each one with the abuse gate (coins reset the count, none add
// to it); then ends the stale extension sessions. Never throws.
void _watchdog_pass();

// The thread's body: sleeps WATCHDOG_TICK_SECS, then a pass, for ever.
[[noreturn]] void _stuck_session_watchdog();

// Starts the watchdog on its own detached thread, once per process; later
// calls do nothing. The kernel keeps only the first 15 characters of the
// thread's name.
void start_watchdog();

}  // namespace quillet::quillet_portal
