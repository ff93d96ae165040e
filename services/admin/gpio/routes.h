#pragma once

// The GPIO tools' HTTP routes, registered where they stand in the admin's
// route table, and the end of the runs they start when the admin stops.

#include <chrono>

namespace quillet::quillet_admin {

// Enough for a run caught in the middle of its hand-off to finish it and
// give everything back, well inside systemd's stop time-out.
inline constexpr std::chrono::seconds GPIO_SHUTDOWN_WAIT{30};

struct Admin;

// GET /system/gpio-tools.
void register_gpio_page_route(Admin& admin);
// POST /system/gpio-pin-map, /system/gpio-test, the looper's and the pulse
// finder's start and stop, and their two JSON state routes.
void register_gpio_routes(Admin& admin);

// Asks a running looper or pulse finder to stop and waits, up to limit, for
// its thread to end, its lines and quillet-coin given back. A run that
// outlasts the wait leaves the hand-off marker for the next start.
void stop_gpio_tools(std::chrono::milliseconds limit = GPIO_SHUTDOWN_WAIT);

}  // namespace quillet::quillet_admin
