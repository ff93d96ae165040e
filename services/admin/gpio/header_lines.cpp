/*
 * Offers the header lines as selector choices and stores the coin acceptor's pin map. The page
 * data and the form handler both read the lines in force from the settings store, so a saved map
 * shows on the next page load. Saving runs in a fixed order: check both lines, compare them with
 * the stored ones, store, audit, and restart quillet-coin only if something changed. Each failure
 * along the way that has its own error code is answered with a redirect to the page.
 */
#include "admin/gpio/header_lines.h"

#include <algorithm>
#include <chrono>

#include "admin/audit.h"
#include "admin/pages.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {

// Labels line up in a fixed-width list: keep their blanks as they are.
const std::vector<GpioOption> GPIO_PA_HEADER_OPTIONS = {
    {0, "PA0  (header pin 13, UART2_TX)"},  {1, "PA1  (header pin 11, UART2_RX)"},
    {2, "PA2  (header pin 22, UART2_RTS)"}, {3, "PA3  (header pin 15, UART2_CTS)"},
    {6, "PA6  (header pin 7,  PWM1)"},      {7, "PA7  (header pin 12)"},
    {8, "PA8  (header pin 31)"},            {9, "PA9  (header pin 33)"},
    {10, "PA10 (header pin 35)"},           {11, "PA11 (header pin 5,  I2C0_SCL)"},
    {12, "PA12 (header pin 3,  I2C0_SDA)"}, {18, "PA18 (header pin 28, I2C1_SCL)"},
    {19, "PA19 (header pin 27, I2C1_SDA)"}, {20, "PA20 (header pin 37)"},
    {21, "PA21 (header pin 26)"},
};

std::vector<GpioOption> _gpio_options_with_current(std::int64_t current) {
  const bool listed = std::any_of(GPIO_PA_HEADER_OPTIONS.begin(), GPIO_PA_HEADER_OPTIONS.end(),
                                  [&](const GpioOption& o) { return o.first == current; });
  if (listed) return GPIO_PA_HEADER_OPTIONS;
  std::vector<GpioOption> out{{static_cast<int>(current), "(custom: line " + std::to_string(current) + ")"}};
  out.insert(out.end(), GPIO_PA_HEADER_OPTIONS.begin(), GPIO_PA_HEADER_OPTIONS.end());
  return out;
}

// Reads the catalogue's default and not the stored value, so the answer stays the same after the
// operator saves another line.
std::int64_t _gpio_setting_default(const std::string& key) {
  for (const auto& setting : settings_store::SETTINGS())
    if (setting.key == key) return setting.default_value.integer();
  return 0;
}

namespace {

std::int64_t line_setting(const char* key) { return settings_store::get(key).value().integer(); }

// The page marks the selector's current line.
nlohmann::ordered_json options_json(const std::vector<GpioOption>& options, std::optional<std::int64_t> current = {}) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& [line, label] : options) {
    nlohmann::ordered_json option = {{"line", line}, {"label", label}};
    // Without a current line the key is left out altogether, not set to false; the tester's
    // choices are built that way.
    if (current) option["selected"] = line == *current;
    out.push_back(std::move(option));
  }
  return out;
}

// A line number from a form: a whole number within the chip's 0 to 223.
std::optional<std::int64_t> form_line(const std::string& raw) {
  const auto n = text::read_int(raw);
  // The fits check comes before the range check because value means nothing for a number that
  // overflowed. "223" passes, while "224" and "-1" give nothing.
  if (!n || !n->fits || n->value < 0 || n->value > 223) return std::nullopt;
  return n->value;
}

}  // namespace

nlohmann::ordered_json gpio_page_data() {
  const std::int64_t pulse = line_setting("pulse_line");
  const std::int64_t slot = line_setting("slot_power_line");
  nlohmann::ordered_json out;
  out["pulse_line"] = pulse;
  out["slot_power_line"] = slot;
  out["pulse_default"] = _gpio_setting_default("pulse_line");
  out["slot_default"] = _gpio_setting_default("slot_power_line");
  out["pulse_options"] = options_json(_gpio_options_with_current(pulse), pulse);
  out["slot_options"] = options_json(_gpio_options_with_current(slot), slot);
  // The tester offers only header lines, so it gets the plain table without a custom entry even
  // when a stored line is off the header.
  out["tester_options"] = options_json(GPIO_PA_HEADER_OPTIONS);
  return out;
}

void system_gpio_pin_map(const web::Request& request, web::Response& response) {
  const std::string page = "/system";
  // A missing field becomes empty text and goes through the same number check as a field the
  // operator left blank.
  const auto form = [&](const char* name) { return web::form_field(request, name).value_or(""); };
  const auto pulse = form_line(form("pulse_line"));
  const auto slot = form_line(form("slot_power_line"));
  if (!pulse || !slot) return answer_error(response, page, "invalid_gpio");
  // One line cannot be the pulse input and the slot power output at once, so this is refused
  // before anything is stored.
  if (*pulse == *slot) return answer_error(response, page, "gpio_collision");

  // Has to be worked out before the store below; afterwards the stored lines would equal the
  // submitted ones and no restart would follow.
  const bool changed = *pulse != line_setting("pulse_line") || *slot != line_setting("slot_power_line");
  try {
    settings_store::set_value("pulse_line", std::to_string(*pulse));
    settings_store::set_value("slot_power_line", std::to_string(*slot));
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("gpio-pin-map save failed: {}", e.what()), e);
    // Leaves before the audit entry and the restart, so neither happens for a save that failed.
    return answer_error(response, page, "gpio_save_failed");
  }
  // Written for an unchanged save too, with changed as 0, and ahead of the restart so that the
  // entry exists even if the restart fails.
  audit_log(request, "system.gpio-pin-map", "gpio", {},
            {{"pulse_line", *pulse}, {"slot_power_line", *slot}, {"changed", changed ? 1 : 0}});
  // Restarting would interrupt the coin service for nothing when both lines are the same as
  // before.
  if (!changed) return answer_flash(response, page, "gpio_saved_no_change");

  const auto restart = command::run({"systemctl", "restart", "quillet-coin"}, std::chrono::seconds(15));
  if (restart.outcome == command::Outcome::TimedOut) {
    logging::error("quillet-coin restart timed out");
    return answer_error(response, page, "gpio_restart_failed");
  }
  // A restart that cannot be started at all is no answer of this form.
  if (restart.outcome != command::Outcome::Exited) throw std::runtime_error(restart.error);
  // Here systemctl itself ran and reported failure; its exit code and error text go to the log,
  // while the page only gets the error code.
  if (restart.exit_code != 0) {
    logging::error("quillet-coin restart failed: rc={} stderr={}", restart.exit_code, text::strip(restart.err));
    return answer_error(response, page, "gpio_restart_failed");
  }
  logging::info("GPIO pin map applied: pulse={} slot_power={} (daemon restarted)", *pulse, *slot);
  answer_flash(response, page, "gpio_saved");
}

}  // namespace quillet::quillet_admin
