#pragma once

// Gives a returning device its time back by its MAC when it opens the login
// page: a voucher or a grant that the session service paused for absence
// (never one the customer paused). Both are off when the setting
// portal_mac_auto_reconnect is.

#include <optional>
#include <string>

namespace quillet::quillet_portal {

// The resumed voucher's code, or no value. Only where the client may use
// the central pool. Never throws: failures are logged and give no value.
std::optional<std::string> _try_auto_reconnect_by_mac(const std::string& mac,
                                                      const std::optional<std::string>& client_ip = std::nullopt);
// The resumed grant's name, or no value; on any segment. Never throws.
std::optional<std::string> _try_auto_reconnect_grant_by_mac(const std::string& mac,
                                                            const std::optional<std::string>& client_ip = std::nullopt);

}  // namespace quillet::quillet_portal
