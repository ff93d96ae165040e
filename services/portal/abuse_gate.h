#pragma once

// Customers who start coin sessions and never insert a coin block the one
// slot: each such session counts against them, and past the operator's
// threshold new sessions are refused for a while.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quillet::quillet_portal {

// "mac:<mac>" when the neighbour table knows the device, else
// "ip:<address>"; no key for no address or "unknown".
std::optional<std::string> _abuse_key(const std::optional<std::string>& client_ip);

// The 429 refusal for a locked customer, with its status; no value when the
// customer may go on.
struct LockoutReply {
  int status;
  nlohmann::ordered_json body;
};
std::optional<LockoutReply> _abuse_lock_check(const std::optional<std::string>& client_ip);

// The whole minutes, rounded up, that the customer's lock out of the slot
// still lasts; no value when not locked. Quiet (no log line).
std::optional<std::int64_t> _abuse_lock_minutes(const std::optional<std::string>& client_ip);
// The same for a client whose MAC the caller already looked up (_mac_for_ip).
std::optional<std::int64_t> _abuse_lock_minutes(const std::optional<std::string>& client_ip,
                                                const std::optional<std::string>& mac);

// The tries without a coin the customer has left before a lock, this one
// included, once they are few enough to warn of (the last four: from the
// 7th try of the default 10); no value before that.
std::optional<std::int64_t> _abuse_tries_left(const std::optional<std::string>& client_ip);

// One coin session ended without a coin, under the current settings.
void _abuse_record_empty(const std::optional<std::string>& client_ip);
// A session brought coins: the count starts again.
void _abuse_reset(const std::optional<std::string>& client_ip);

}  // namespace quillet::quillet_portal
