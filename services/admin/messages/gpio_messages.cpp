// The texts of the keys the GPIO pin map and tools answer with.
#include "admin/messages/messages.h"

namespace quillet::quillet_admin {

const MessageTables GPIO_MESSAGES = {
    {
        {"gpio_saved", "GPIO pin map saved. quillet-coin restarted with the new pins."},
        {"gpio_saved_no_change", "GPIO pin map unchanged — no daemon restart needed."},
        {"gpio_test_done",
         "GPIO pulse complete. Watch the hardware — did the expected component react during the held phase?"},
        {"looper_started", "Pin looper started. Watch the hardware and note the pin label when it reacts."},
        {"looper_stopping", "Pin looper stop requested — should halt within ~1 second."},
        {"looper_not_running", "Pin looper isn't running right now."},
        {"pulse_finder_started",
         "Pulse finder listening on all PA pins. Drop a coin — the firing line is your pulse pin."},
        {"pulse_finder_stopping", "Pulse finder stop requested — should halt within ~1 second."},
        {"pulse_finder_not_running", "Pulse finder isn't running right now."},
    },
    {
        {"invalid_gpio", "GPIO line numbers must be integers between 0 and 223."},
        {"gpio_collision", "Coin pulse and slot power lines must be different."},
        {"gpio_save_failed", "Saving the new pin map to the database failed."},
        {"gpio_restart_failed", "Pin map saved but quillet-coin failed to restart. Check journalctl -u quillet-coin."},
        {"gpio_test_invalid_value", "Drive value must be 0 (LOW) or 1 (HIGH)."},
        {"gpio_test_invalid_duration", "Duration must be between 1 and 10 seconds."},
        {"gpio_test_not_header_line", "That line is not on the board's header. Pick one from the list."},
        {"gpio_busy_tester",
         "GPIO Tester is currently driving a pin. Wait for it to finish (up to 10 seconds) before starting "
         "another tool."},
        {"gpio_busy_looper", "Pin Looper is currently running. Stop it before starting another GPIO tool."},
        {"gpio_busy_finder", "Pulse Pin Finder is currently listening. Stop it before starting another GPIO tool."},
        {"gpio_test_failed", "GPIO test failed — line might be reserved by another process. Check journalctl."},
    },
};

}  // namespace quillet::quillet_admin
