#pragma once

// Ends the coin sessions of pages that stopped polling: an abandoned page
// must not keep the one coin slot powered and held. Coins paid are never
// forfeited: an abandoned purchase with coins is finished as its done would
// be (the voucher bound to the device), an abandoned extension is credited
// as its own finish would be.

#include <string_view>

namespace quillet::quillet_portal {

inline constexpr std::string_view WATCHDOG_THREAD_NAME = "paying-session-watchdog";

// One pass: takes in the sessions an earlier run stored, once; ends every
// session whose coin countdown ran out, and every
// purchase session whose last sign of life is more than
// WATCHDOG_TIMEOUT_SECS old, or whose slot was switched off to end it, once
// the slot is off and its coins are recorded (one without coins counts with
// the abuse gate); then the extension sessions the same way; and switches
// off a slot that is powered while no session is open. Never throws.
void _watchdog_pass();

// The thread's body: a pass, then sleeps WATCHDOG_TICK_SECS, for ever. The
// first pass takes in and finishes the sessions an earlier run stored while
// the portal starts serving: a database held by another process delays
// them, never a page.
[[noreturn]] void _stuck_session_watchdog();

// Starts the watchdog on its own detached thread, once per process; later
// calls do nothing. The kernel keeps only the first 15 characters of the
// thread's name.
void start_watchdog();

}  // namespace quillet::quillet_portal
