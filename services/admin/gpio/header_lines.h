#pragma once

// The board's header lines the GPIO tools offer, the pin map of the coin
// acceptor (pulse input and slot power output).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/web.h"

namespace quillet::quillet_admin {

using GpioOption = std::pair<int, std::string>;

// The 15 usable PA lines of the 40-pin header, in header-table order.
extern const std::vector<GpioOption> GPIO_PA_HEADER_OPTIONS;

// The header table, led by a "(custom: line N)" entry when current is not
// one of its lines.
std::vector<GpioOption> _gpio_options_with_current(std::int64_t current);
// The settings catalogue's default of key as an integer; 0 for a key that
// is not in the catalogue.
std::int64_t _gpio_setting_default(const std::string& key);

// The "gpio" entry of the system data: current lines, defaults and the
// selectors' choices.
nlohmann::ordered_json gpio_page_data();

// POST /system/gpio-pin-map: stores both lines and restarts quillet-coin
// when either changed. Answers 303 to /system.
void system_gpio_pin_map(const web::Request& request, web::Response& response);

}  // namespace quillet::quillet_admin
