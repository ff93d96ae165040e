#pragma once

// The GPIO tools' HTTP routes, registered where they stand in the admin's
// route table.

namespace quillet::quillet_admin {

struct Admin;

// GET /system/gpio-tools.
void register_gpio_page_route(Admin& admin);
// POST /system/gpio-pin-map, /system/gpio-test, the looper's and the pulse
// finder's start and stop, and their two JSON state routes.
void register_gpio_routes(Admin& admin);

}  // namespace quillet::quillet_admin
