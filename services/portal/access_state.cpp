/*
 * Answers what a client's device may use right now by turning its address into a MAC and reading
 * the voucher and grant rows that carry that MAC. Each lookup that reads those rows turns back
 * early without an address or a MAC, then opens its own connection. Vouchers are looked at only
 * where _can_use_central_pool allows it, while grants are looked at for every device. A grant row
 * becomes a ClientGrant, and _grant_session_response works out its minutes and end; the resumable
 * list takes its grant entry from that same reply. A database exception in the row lookups ends in
 * the empty answer, so callers cannot tell a failure from having nothing.
 */
#include "portal/access_state.h"

#include <algorithm>
#include <vector>

#include "client_shaping/client_shaping.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "platform/version.h"
#include "portal/client_address.h"
#include "remote_units/remote_units.h"

namespace quillet::quillet_portal {
namespace {

// Ends in a space because each query appends its WHERE clause directly. The id is not part of
// ClientGrant: it is selected for grant_ref, which names the row to the pages.
constexpr const char* GRANT_COLUMNS =
    "SELECT id, name, vlan, mac, limit_uptime_s, used_s, expires_at, last_seen_at, created_at FROM client_grants ";

// The pages' names of a voucher row and a grant row.
std::string voucher_ref(std::int64_t rowid) { return "v" + std::to_string(rowid); }
// The letter keeps the two tables' numbers apart: voucher row 1 is "v1" and grant 1 is "g1", so
// one string is enough to find either.
std::string grant_ref(std::int64_t id) { return "g" + std::to_string(id); }

// Reads columns by name, so a field added here must also be in GRANT_COLUMNS. NULL turns into 0 or
// an empty string, except in expires_at and last_seen_at, which keep NULL distinct from 0.
ClientGrant to_grant(const db::Row& row) {
  return {.name = row.get_text("name").value_or(""),
          .vlan = row.get_int("vlan").value_or(0),
          .mac = row.get_text("mac").value_or(""),
          .limit_uptime_s = row.get_int("limit_uptime_s").value_or(0),
          .used_s = row.get_int("used_s").value_or(0),
          .expires_at = row.get_int("expires_at"),
          .last_seen_at = row.get_int("last_seen_at"),
          .created_at = row.get_int("created_at").value_or(0)};
}

}  // namespace

// Only a registered segment can say no. A client without an address, without a VLAN or on an
// unregistered VLAN gets true.
bool _can_use_central_pool(const std::optional<std::string>& client_ip) {
  if (!client_shaping::has_address(client_ip)) return true;
  const auto vlan = remote_units::vlan_for_ip(*client_ip);
  if (!vlan || !remote_units::get(*vlan)) return true;
  return remote_units::centralize_vouchers(*vlan);
}

bool _has_active_voucher_for_client(const std::optional<std::string>& client_ip) {
  if (!client_shaping::has_address(client_ip)) return false;
  return _has_active_voucher_for_client(client_ip, _mac_for_ip(client_ip));
}

// The row's status alone decides: an active voucher past its expires_at still counts until
// something changes its status. The voucher query comes first and is skipped when the pool is
// closed; the grant query then runs for any segment and does not compare VLANs.
bool _has_active_voucher_for_client(const std::optional<std::string>& client_ip, const std::optional<std::string>& mac) {
  if (!client_shaping::has_address(client_ip) || !mac) return false;
  try {
    auto conn = db::open_db(true);
    if (_can_use_central_pool(client_ip) &&
        conn->execute("SELECT 1 FROM vouchers WHERE mac = ? AND status = 'active' LIMIT 1", {*mac}).fetchone())
      return true;
    // Grants are matched on the lower-cased MAC, whereas the voucher query above takes the MAC as
    // the lookup gave it.
    return conn
        ->execute("SELECT 1 FROM client_grants WHERE mac = ? AND status = 'active' LIMIT 1", {text::to_lower(*mac)})
        .fetchone()
        .has_value();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<ClientGrant> _active_grant_for_client(const std::optional<std::string>& client_ip) {
  if (!client_shaping::has_address(client_ip)) return std::nullopt;
  const auto mac = _mac_for_ip(client_ip);
  if (!mac) return std::nullopt;
  try {
    auto conn = db::open_db(true);
    // The highest id is the newest grant. Filtering on status first means that a newer paused
    // grant does not hide an older active one.
    const auto row =
        conn->execute(std::string(GRANT_COLUMNS) + "WHERE mac = ? AND status = 'active' ORDER BY id DESC LIMIT 1",
                      {text::to_lower(*mac)})
            .fetchone();
    if (!row) return std::nullopt;
    return to_grant(*row);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// With limit 600, used 90 and last presence 100 seconds ago, the uptime would end at now - 100 +
// 510 = now + 410. A validity end at now + 900 is later, so the session ends at now + 410.
nlohmann::ordered_json _grant_session_response(const ClientGrant& grant) {
  const std::int64_t now = clock::now();
  const std::int64_t limit = grant.limit_uptime_s;
  const std::int64_t used = grant.used_s;
  const std::int64_t created = grant.created_at;
  const std::optional<std::int64_t> exp = grant.expires_at;
  const bool has_exp = exp && *exp != 0;
  // The last presence is on the span clock; the wall clock's now stands
  // where the span clock stands now.
  std::int64_t last_seen = now;
  if (grant.last_seen_at && *grant.last_seen_at != 0) {
    // Shifts the stored presence by the gap between the clocks. With the wall clock at 1000 and
    // the span clock at 940, a presence at 900 becomes 960, still 40 seconds ago. Without the
    // shift the end would be off by that gap.
    last_seen = *grant.last_seen_at + (now - clock::span_now());
  } else if (created != 0) {
    last_seen = created;
  }

  const std::int64_t minutes_total = limit > 0 ? limit / 60 : 0;
  const std::int64_t minutes_used = used / 60;

  // The uptime left runs from the last presence; the validity window caps it.
  std::int64_t ends_at = now;
  // Used-up uptime ends the session now, even with validity left. With neither a limit nor a
  // validity end there is no candidate, and the end stays at now too.
  if (!(limit > 0 && used >= limit)) {
    std::vector<std::int64_t> candidates;
    if (limit > 0) candidates.push_back(last_seen + std::max<std::int64_t>(0, limit - used));
    if (has_exp) candidates.push_back(*exp);
    if (!candidates.empty()) ends_at = *std::min_element(candidates.begin(), candidates.end());
  }

  nlohmann::ordered_json voucher;
  voucher["code"] = grant.name;
  voucher["mac"] = grant.mac;
  voucher["minutes_total"] = minutes_total;
  voucher["minutes_used"] = minutes_used;
  // Subtracts minutes already rounded down: limit 150 and used 119 give 2 - 1 = 1. It is 0 for a
  // grant without an uptime limit, which also keeps such a grant out of the resumable list.
  voucher["minutes_remaining"] = std::max<std::int64_t>(0, minutes_total - minutes_used);
  // The whole length of the window from creation, not what is left of it: created 300 seconds ago
  // and ending in 900 gives 20.
  voucher["validity_minutes"] = has_exp && created != 0 ? std::max<std::int64_t>(0, *exp - created) / 60 : 0;
  // A stored 0 is sent as 0 and only NULL becomes null, although both count as no validity in the
  // calculation above.
  voucher["expires_at"] = exp ? nlohmann::ordered_json(*exp) : nlohmann::ordered_json(nullptr);
  voucher["first_used_at"] = created;
  // Measured to the effective end, so the uptime limit shortens it too. That end can lie in the
  // past when the validity is over, hence the floor at 0.
  voucher["seconds_remaining_validity"] = std::max<std::int64_t>(0, ends_at - now);
  voucher["effective_ends_at_unix"] = ends_at;
  // Written whatever the row's status is. The resumable lookup passes paused grants through here
  // as well and does not read this field.
  voucher["status"] = "active";
  voucher["is_grant"] = true;
  // A grant always belongs to a remote unit: extension coins go to that unit.
  voucher["on_sub_vendo"] = true;

  nlohmann::ordered_json reply;
  reply["ok"] = true;
  reply["version"] = SBC_VERSION;
  reply["voucher"] = std::move(voucher);
  reply["extend"] = nullptr;
  return reply;
}

std::vector<ResumableSession> _resumable_sessions_for_client(const std::optional<std::string>& client_ip) {
  if (!client_shaping::has_address(client_ip)) return {};
  return _resumable_sessions_for_client(client_ip, _mac_for_ip(client_ip));
}

std::vector<ResumableSession> _resumable_sessions_for_client(const std::optional<std::string>& client_ip,
                                                             const std::optional<std::string>& mac) {
  std::vector<ResumableSession> out;
  if (!client_shaping::has_address(client_ip) || !mac) return out;
  const std::int64_t now = clock::now();
  const bool pool = _can_use_central_pool(client_ip);
  try {
    auto conn = db::open_db(true);
    // Comparing status with 'pending' gives 0 for paused rows and 1 for saved ones, so paused come
    // first; the NULL test likewise puts never-seen rows behind seen ones. Saved rows without a
    // last presence tie there and fall to the soonest expires_at, then the code. A voucher whose
    // validity ends exactly now is already left out.
    if (pool) {
      // The manual-pause flag plays no part: a customer's own pause is offered
      // too, and so is every purchase the box finished for the device.
      const auto vouchers = conn->execute(
                                    "SELECT rowid, code, minutes_total, minutes_used, expires_at, status FROM vouchers "
                                    "WHERE mac = ? AND status IN ('paused', 'pending') AND expires_at > ? "
                                    "AND minutes_total > minutes_used "
                                    "ORDER BY status = 'pending', last_seen_at IS NULL, last_seen_at DESC, "
                                    "expires_at, code",
                                    {*mac, now})
                                .fetchall();
      for (const auto& voucher : vouchers) {
        const std::int64_t total = voucher.get_int("minutes_total").value_or(0);
        const std::int64_t used = voucher.get_int("minutes_used").value_or(0);
        out.push_back({voucher.get_text("code").value_or(""), total, used, std::max<std::int64_t>(0, total - used),
                       voucher.get_int("expires_at"), voucher.get_text("status") == "pending",
                       voucher_ref(voucher.get_int("rowid").value_or(0))});
      }
    }
    // Only the newest grant counts, even when an older one has time left.
    const auto row = conn->execute(std::string(GRANT_COLUMNS) +
                                       "WHERE mac = ? AND status IN ('active', 'paused') ORDER BY id DESC LIMIT 1",
                                   {text::to_lower(*mac)})
                         .fetchone();
    if (!row) return out;
    // Copies the inner object, so it outlives the temporary reply it is taken from.
    const auto session = _grant_session_response(to_grant(*row))["voucher"];
    if (session["minutes_remaining"].get<std::int64_t>() <= 0) return out;
    out.push_back({session["code"].get<std::string>(), session["minutes_total"].get<std::int64_t>(),
                   session["minutes_used"].get<std::int64_t>(), session["minutes_remaining"].get<std::int64_t>(),
                   session["expires_at"].is_number() && session["expires_at"] != 0
                       ? std::optional<std::int64_t>(session["expires_at"].get<std::int64_t>())
                       : std::nullopt,
                   false, grant_ref(row->get_int("id").value_or(0))});
    return out;
  } catch (const std::exception& e) {
    logging::debug("resumable-session lookup failed: {}", e.what());
    // Drops vouchers already gathered when the grant query fails: the list is complete or empty.
    return {};
  }
}

// The full code stays out of the output; a missing expires_at becomes null.
nlohmann::ordered_json _resumable_json(const std::vector<ResumableSession>& sessions) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : sessions)
    out.push_back({{"resume", s.resume},
                   {"code_end", _code_end(s.code)},
                   {"minutes_remaining", s.minutes_remaining},
                   {"expires_at", s.expires_at ? nlohmann::ordered_json(*s.expires_at) : nlohmann::ordered_json()},
                   {"saved", s.saved}});
  return out;
}

std::string _code_end(const std::string& code) {
  // Eight characters show three, five show two, and one shows none: the start position then equals
  // the size, for which substr gives an empty string.
  return code.substr(code.size() - std::min<std::size_t>(3, code.size() / 2));
}

// Searches the device's own list instead of looking the row up by its number, so a name that
// exists but belongs to another device finds nothing.
std::optional<std::string> _resumable_code(const std::optional<std::string>& client_ip, const std::string& resume) {
  // Only what the device is offered: its own rows, with time left, where
  // the pool is open to it.
  for (auto& session : _resumable_sessions_for_client(client_ip))
    if (session.resume == resume) return std::move(session.code);
  return std::nullopt;
}

std::optional<ResumableSession> _resumable_session_for_client(const std::optional<std::string>& client_ip) {
  auto sessions = _resumable_sessions_for_client(client_ip);
  if (sessions.empty()) return std::nullopt;
  return std::move(sessions.front());
}

}  // namespace quillet::quillet_portal
