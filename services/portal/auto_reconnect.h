#pragma once

// Gives a returning device its time back by its MAC when it opens the login
// page: a voucher (where the client may use the central pool) or a grant
// that the session service paused for absence, never one the customer
// paused, and nothing after the customer's own pause. Off when the setting
// portal_mac_auto_reconnect is.

#include <optional>
#include <string>

namespace quillet::quillet_portal {

struct Reconnect {
  // The code that started, or no value.
  std::optional<std::string> started;
  // A code already runs on the device.
  bool running = false;
};

// Never throws: failures are logged and start nothing.
Reconnect _try_auto_reconnect_by_mac(const std::string& mac, const std::optional<std::string>& client_ip = std::nullopt);

}  // namespace quillet::quillet_portal
