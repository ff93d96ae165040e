#pragma once

#include "web/web.h"

namespace quillet::quillet_admin {

// POST /system/gpio-test: holds one header line high or low for 1 to 10 s
// inside the request, with quillet-coin stopped meanwhile when it ran.
// Answers 303 to /system/gpio-tools.
void system_gpio_test(const web::Request& request, web::Response& response);

}  // namespace quillet::quillet_admin
