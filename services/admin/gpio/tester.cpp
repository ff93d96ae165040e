/*
 * Drives a single header line high or low for a few seconds so that somebody can watch the
 * hardware react. The handler checks the form, marks the tester active, has quillet-coin stopped
 * if it ran, holds the line and then undoes these steps in reverse order. All of it happens on the
 * request's thread, so the answer comes after the hold. The outcome travels in a Hold, which
 * decides the audit row, the log line and the redirect.
 */
#include "admin/gpio/tester.h"

#include <algorithm>
#include <chrono>

#include "admin/audit.h"
#include "admin/gpio/header_lines.h"
#include "admin/gpio/tool_state.h"
#include "admin/pages.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::quillet_admin {
namespace {

const HandOffTexts TESTER_TEXTS = {"gpio-test: stop quillet-coin failed: ", "gpio-test: failed to restart quillet-coin: "};

bool on_header(std::int64_t line) {
  return std::any_of(GPIO_PA_HEADER_OPTIONS.begin(), GPIO_PA_HEADER_OPTIONS.end(),
                     [&](const GpioOption& o) { return o.first == line; });
}

// A hold that did not finish carries the reason in error. One that did has an empty error, even if
// letting go failed afterwards.
struct Hold {
  bool ok = false;
  std::string error;
};

// A failure to let go after the full hold is logged, yet the hold counts
// as done.
Hold drive(int line, int value, int duration) {
  Hold hold;
  try {
    // The callback runs while the line is claimed. Since ok is set after the sleep, an exception
    // from opening, claiming or sleeping leaves it false, and one from releasing or closing finds
    // it true.
    hold_output_line(line, "quillet-admin-gpio-test", value, [&] {
      gpio_backend().sleep(std::chrono::seconds(duration));
      hold.ok = true;
    });
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("gpio test failed: line={} value={}: {}", line, value, e.what()), e);
    if (!hold.ok) hold.error = e.what();
  }
  return hold;
}

}  // namespace

void system_gpio_test(const web::Request& request, web::Response& response) {
  const std::string page = "/system/gpio-tools";
  // The fallback replaces an absent field, not an empty one: without duration_secs the hold takes
  // 3 s, while an empty line field is refused as no number.
  const auto field = [&](const char* name, const char* fallback) {
    const auto raw = web::form_field(request, name);
    return text::read_int(raw.value_or(fallback));
  };
  const auto line = field("line", "");
  const auto value = field("value", "");
  const auto duration = field("duration_secs", "3");
  if (!line || !value || !duration || !line->fits || line->value < 0 || line->value > 223)
    return answer_error(response, page, "invalid_gpio");
  if (value->value != 0 && value->value != 1) return answer_error(response, page, "gpio_test_invalid_value");
  if (duration->value < 1 || duration->value > 10) return answer_error(response, page, "gpio_test_invalid_duration");
  // Only the header's own lines: a free offset could drive a line the
  // board uses for something else.
  if (!on_header(line->value)) return answer_error(response, page, "gpio_test_not_header_line");
  // Asked after the form checks, so a bad form is reported as such even while another tool runs.
  if (const auto busy = _gpio_tool_busy()) return answer_error(response, page, "gpio_busy_" + *busy);

  const int line_int = static_cast<int>(line->value);
  const int value_int = static_cast<int>(value->value);
  const int secs = static_cast<int>(duration->value);
  {
    // The lock covers just the assignment. Held through the hold, it would block every busy check
    // for up to 10 s.
    std::lock_guard lock(_tester_lock);
    _tester_state = {true, clock::now()};
  }
  const bool coin_was_active = coin_hand_off(TESTER_TEXTS);
  const Hold hold = drive(line_int, value_int, secs);
  // Reached after a failed hold as well, because drive turns a std::exception into its result.
  coin_hand_back(coin_was_active, TESTER_TEXTS);
  {
    // Cleared after the hand-back, so the tools count as busy until the start command has
    // returned.
    std::lock_guard lock(_tester_lock);
    _tester_state = {};
  }
  // Failed holds are audited too, with ok 0 and the error text, which the redirect leaves out.
  audit_log(request, "system.gpio-test", "gpio", {},
            {{"line", line_int},
             {"value", value_int},
             {"duration_secs", secs},
             {"ok", hold.ok ? 1 : 0},
             {"error", hold.error}});
  if (!hold.ok) return answer_error(response, page, "gpio_test_failed");
  logging::info("gpio test ok: line={} driven {} for {}s", line_int, value_int == 1 ? "HIGH" : "LOW", secs);
  answer_flash(response, page, "gpio_test_done",
               {{"line", std::to_string(line_int)}, {"value", std::to_string(value_int)}});
}

}  // namespace quillet::quillet_admin
