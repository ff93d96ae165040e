#pragma once

// The access grants that remote units sold, as the operator manages them
// on the ESP vouchers page: the page context, the teardown that drops a
// grant's client from the firewall and the shaper, and the disconnect,
// delete and clear-inactive actions.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "admin/vouchers/action.h"
#include "client_grants/client_grants.h"

namespace quillet::quillet_admin {

// The grant entries of the admin's shared message tables.
extern const std::map<std::string, std::string> GRANT_FLASH_MESSAGES;
extern const std::map<std::string, std::string> GRANT_ERROR_MESSAGES;

inline constexpr std::int64_t GRANT_PAGE_SIZE = 50;

// The context of "esp-vouchers.html" (without the layout's globals); the
// messages come from the given tables.
nlohmann::ordered_json esp_vouchers_context(const QueryLookup& query, const std::map<std::string, std::string>& flash,
                                            const std::map<std::string, std::string>& error);

// Takes the grant's MAC out of the authorized set and its address's mark
// rule and shaping class (under the segment of the address) away; each step
// runs whatever the others did. True when every step succeeded and no class
// is left behind; each failure is a debug line.
bool _deauth_grant(const client_grants::GrantRecord& grant);

// The database row changes only after the teardown was attempted; a
// teardown that failed adds error=grant_teardown_failed to the redirect.
ActionOutcome grant_disconnect(std::int64_t vlan, const std::string& name);
// Tears an active grant down first. A database failure while reading the
// grant reaches the caller.
ActionOutcome grant_delete(std::int64_t vlan, const std::string& name);
ActionOutcome grants_clear_inactive();

}  // namespace quillet::quillet_admin
