#pragma once

// What access a requesting client's device has: read-only lookups by the
// device's MAC in the central voucher pool and the remote units' grants.
// Nothing is cached; each lookup opens and closes its own connection.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quillet::quillet_portal {

// The columns of one client_grants row that the session views use.
struct ClientGrant {
  std::string name;
  std::int64_t vlan = 0;
  std::string mac;
  std::int64_t limit_uptime_s = 0;
  std::int64_t used_s = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> last_seen_at;
  std::int64_t created_at = 0;

  bool operator==(const ClientGrant&) const = default;
};

// A paused voucher or grant the device could take up again.
struct ResumableSession {
  std::string code;
  std::int64_t minutes_total = 0;
  std::int64_t minutes_used = 0;
  std::int64_t minutes_remaining = 0;
  // The end of its validity window, which runs on while it is paused.
  std::optional<std::int64_t> expires_at;
  // Saved for the device and never used (a purchase the box finished for
  // it): pending, its expires_at the deadline to take it up.
  bool saved = false;
  // The row it is, as the pages name it to resume it: the code itself
  // never reaches a page, since whoever copies the device's MAC would read
  // it there.
  std::string resume;

  bool operator==(const ResumableSession&) const = default;
};

// Whether the client may draw on the box's vouchers: false only on a
// registered segment whose centralize_vouchers flag is off. Fails open.
bool _can_use_central_pool(const std::optional<std::string>& client_ip);
// An active voucher (where the pool is open to the client) or an active
// grant on the device's MAC. False on any database failure.
bool _has_active_voucher_for_client(const std::optional<std::string>& client_ip);
// The same for a client whose MAC the caller already looked up (_mac_for_ip).
bool _has_active_voucher_for_client(const std::optional<std::string>& client_ip, const std::optional<std::string>& mac);
// The newest active grant on the device's MAC; no value on any failure.
std::optional<ClientGrant> _active_grant_for_client(const std::optional<std::string>& client_ip);
// The session endpoint's reply for a grant, in its fixed key order.
nlohmann::ordered_json _grant_session_response(const ClientGrant& grant);
// Everything the device can take up (pool permitting): its paused vouchers
// with time left, most recently seen first, then the vouchers saved for it,
// the soonest deadline first, then its newest active or paused grant when
// it has minutes left. Empty on any failure.
std::vector<ResumableSession> _resumable_sessions_for_client(const std::optional<std::string>& client_ip);
// The same for a client whose MAC the caller already looked up (_mac_for_ip).
std::vector<ResumableSession> _resumable_sessions_for_client(const std::optional<std::string>& client_ip,
                                                             const std::optional<std::string>& mac);
// Each as {"resume", "code_end", "minutes_remaining", "expires_at",
// "saved"}, for the customer's pages: the row to resume and the code's last
// characters, by which the customer knows it.
nlohmann::ordered_json _resumable_json(const std::vector<ResumableSession>& sessions);
// The last characters of code, never more than half of it.
std::string _code_end(const std::string& code);
// The code of the device's resumable session that resume names; no value
// when the device has none by that name (another device's row included).
std::optional<std::string> _resumable_code(const std::optional<std::string>& client_ip, const std::string& resume);
// The first of them.
std::optional<ResumableSession> _resumable_session_for_client(const std::optional<std::string>& client_ip);

}  // namespace quillet::quillet_portal
