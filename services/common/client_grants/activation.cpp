// Binding a grant to a device and taking it back: activation, the
// customer's pause, the resume candidate, revoke and delete.
#include <exception>
#include <memory>

#include "client_grants/client_grants.h"
#include "client_grants/grant_rows.h"
#include "client_grants/log.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::client_grants {
namespace {

// MACs are compared in this form. One that is blank becomes empty, and the functions below turn it
// away before any query, so it can't match grants without a device.
std::string normalize_mac(std::string_view mac) { return text::to_lower(text::strip(mac)); }

// The limit itself is already too late: with expires_at 500, a grant is past its validity at 500.
// Without expires_at it has no end.
bool past_validity(const GrantRecord& g, std::int64_t now) { return g.expires_at && now >= *g.expires_at; }
// A limit of zero or less means unlimited uptime.
bool uptime_used_up(const GrantRecord& g) { return g.limit_uptime_s > 0 && g.used_s >= g.limit_uptime_s; }

// Expects mac already normalized. Only an active grant is tied to its device: while it runs on one
// MAC, another is refused, but a paused grant may be taken up by a different device.
bool refused(const GrantRecord& g, const std::string& mac, std::int64_t now) {
  if (g.status == STATUS_EXPIRED || g.status == STATUS_REVOKED) return true;
  if (past_validity(g, now) || uptime_used_up(g)) return true;
  const std::string bound = text::to_lower(g.mac);
  return g.status == STATUS_ACTIVE && !bound.empty() && bound != mac;
}

// Matches the exact name, so revoking can't hit a grant whose name differs only in case.
constexpr const char* SELECT_BY_NAME = "SELECT * FROM client_grants WHERE vlan = ? AND name = ?";
// The portal upper-cases typed codes while units store names as they sent
// them, so a code finds its grant in any case; names that differ only in
// case (the key is case-sensitive) go to the exact one, else the oldest.
constexpr const char* SELECT_BY_CODE =
    "SELECT * FROM client_grants WHERE vlan = ? AND lower(name) = lower(?) ORDER BY name = ? DESC, id LIMIT 1";

}  // namespace

// Works on the caller's connection and doesn't commit, so the caller decides whether the change
// stays. It returns the grant as updated, and prior, if given, receives it as it was, which
// undo_activation needs. prior is left untouched when the activation is refused.
std::optional<GrantRecord> activate_grant(db::Connection& conn, const db::Value& vlan, const std::string& name,
                                          std::string_view mac, std::string_view client_ip, GrantRecord* prior) {
  const std::int64_t now = clock::now();
  const std::string device = normalize_mac(mac);
  if (device.empty()) return std::nullopt;
  const auto row = conn.execute(SELECT_BY_CODE, {detail::whole(vlan), name, name}).fetchone();
  if (!row) return std::nullopt;
  GrantRecord g = detail::to_grant(*row);
  if (refused(g, device, now)) return std::nullopt;
  if (prior) *prior = g;
  // Typed again on its own device, an active grant keeps its billing where
  // it is: only a grant that was not running starts a period now.
  const bool running = g.status == STATUS_ACTIVE;
  // Two clocks are in use: last_seen_at is kept in span_now time for measuring use, while
  // expires_at and updated_at follow now. Values of the two must not be mixed.
  const std::int64_t span_now = clock::span_now();
  // The CASE sees the status from before this statement, although the same UPDATE sets it to
  // active. A running grant therefore keeps its last_seen_at and the use since then isn't lost.
  conn.execute(
      "UPDATE client_grants SET status='active', manual_pause=0, mac=?, client_ip=?, "
      "last_seen_at = CASE WHEN status='active' THEN last_seen_at ELSE ? END, updated_at=? WHERE id=?",
      {device, client_ip, span_now, now, g.id});
  // The record is brought in line by hand instead of being read again, so a change to the UPDATE
  // above needs its counterpart here.
  g.status = STATUS_ACTIVE;
  g.manual_pause = 0;
  g.mac = device;
  g.client_ip = std::string(client_ip);
  if (!running) g.last_seen_at = span_now;
  return g;
}

// Tells whether this device is already running the grant, without changing anything. An empty
// client_ip leaves the address out of the comparison.
std::optional<GrantRecord> running_on(db::Connection& conn, const db::Value& vlan, const std::string& name,
                                      std::string_view mac, std::string_view client_ip) {
  const std::string device = normalize_mac(mac);
  if (device.empty()) return std::nullopt;
  const auto row = conn.execute(SELECT_BY_CODE, {detail::whole(vlan), name, name}).fetchone();
  if (!row) return std::nullopt;
  GrantRecord g = detail::to_grant(*row);
  // An active status isn't enough: a grant past its validity or out of uptime can still carry it,
  // which refused catches.
  if (g.status != STATUS_ACTIVE || text::to_lower(g.mac) != device || (!client_ip.empty() && g.client_ip != client_ip) ||
      refused(g, device, clock::now()))
    return std::nullopt;
  return g;
}

// Restores the state saved in prior, but only while the row still looks as the activation left it.
// If it has since been paused, moved to another device or had its last_seen_at advanced, no row
// matches and the newer state stays. The caller commits.
void undo_activation(db::Connection& conn, const GrantRecord& prior, const GrantRecord& activated) {
  // IS is used because last_seen_at can be NULL, and a comparison with = would then never match.
  conn.execute(
      "UPDATE client_grants SET status=?, manual_pause=?, mac=?, client_ip=?, last_seen_at=?, updated_at=? "
      "WHERE id=? AND status='active' AND mac IS ? AND client_ip IS ? AND last_seen_at IS ?",
      {prior.status, prior.manual_pause, prior.mac, prior.client_ip,
       prior.last_seen_at ? db::Value(*prior.last_seen_at) : db::Value(), clock::now(), prior.id, activated.mac,
       activated.client_ip, activated.last_seen_at ? db::Value(*activated.last_seen_at) : db::Value()});
}

// Opens its own connections and commits. A refused code, an unknown one and a database error all
// give an empty result, and only the error is logged.
std::optional<GrantRecord> activate_grant(const db::Value& vlan, const std::string& name, std::string_view mac,
                                          std::string_view client_ip) {
  if (normalize_mac(mac).empty()) return std::nullopt;
  std::unique_ptr<db::Connection> conn;
  try {
    conn = db::open_db(true);
  } catch (const std::exception& e) {
    log.warning("activate_grant open_db failed: {}", e.what());
    return std::nullopt;
  }
  try {
    const auto row = conn->execute(SELECT_BY_CODE, {detail::whole(vlan), name, name}).fetchone();
    if (!row || refused(detail::to_grant(*row), normalize_mac(mac), clock::now())) return std::nullopt;
    // Most codes typed on the portal are no grant: only an activation
    // opens a writable connection.
    conn = db::open_db(false);
    // Looks the grant up and judges it again, since the row may have changed between the read-only
    // check and this connection.
    auto g = activate_grant(*conn, vlan, name, mac, client_ip);
    conn->commit();
    return g;
  } catch (const std::exception& e) {
    log.warning("activate_grant({},{}) failed: {}", detail::plain(vlan), name, e.what());
    return std::nullopt;
  }
}

// Pauses the device's active grants except keep_id and returns how many there were. It doesn't
// commit.
std::int64_t manual_pause_grant(db::Connection& conn, std::string_view mac, std::int64_t keep_id) {
  const std::string device = normalize_mac(mac);
  if (device.empty()) return 0;
  const std::int64_t span_now = clock::span_now();
  // Use since last_seen_at is billed before the pause: last seen at 100 and paused at 130 adds 30
  // seconds, or PAUSE_BILL_MAX_S if that is less. A clock that went back, or no last_seen_at, adds
  // nothing. The expression uses the old last_seen_at, although the same statement replaces it.
  return conn
      .execute("UPDATE client_grants SET status='paused', manual_pause=1, "
               "used_s = used_s + MAX(0, MIN(?, ? - COALESCE(last_seen_at, ?))), last_seen_at=?, updated_at=? "
               "WHERE lower(mac)=? AND status='active' AND id<>?",
               {PAUSE_BILL_MAX_S, span_now, span_now, span_now, clock::now(), device, keep_id})
      .rowcount();
}

std::int64_t manual_pause_grant(std::string_view mac) {
  const std::string device = normalize_mac(mac);
  if (device.empty()) return 0;
  try {
    auto conn = db::open_db(false);
    const std::int64_t paused = manual_pause_grant(*conn, device);
    conn->commit();
    // The count is returned only after the commit. A failure gives 0, the same as a device with
    // nothing to pause.
    return paused;
  } catch (const std::exception& e) {
    log.warning("manual_pause_grant({}) failed: {}", device, e.what());
    return 0;
  }
}

// Looks only at grants paused without the customer's own pause, since manual_pause=1 keeps a grant
// from being offered here. The grant is returned still paused.
std::optional<GrantRecord> find_resumable_grant(db::Connection& conn, std::string_view mac) {
  const std::string device = normalize_mac(mac);
  if (device.empty()) return std::nullopt;
  const auto row = conn.execute(
                           "SELECT * FROM client_grants WHERE lower(mac)=? AND status='paused' AND manual_pause=0 "
                           "ORDER BY id DESC LIMIT 1",
                           {device})
                       .fetchone();
  if (!row) return std::nullopt;
  // Only the newest candidate is judged; older ones are not looked at.
  GrantRecord g = detail::to_grant(*row);
  if (past_validity(g, clock::now()) || uptime_used_up(g)) return std::nullopt;
  return g;
}

std::optional<GrantRecord> find_resumable_grant(std::string_view mac) {
  const std::string device = normalize_mac(mac);
  if (device.empty()) return std::nullopt;
  try {
    // The temporary connection lives until the end of this statement, long enough for the record
    // to be built.
    return find_resumable_grant(*db::open_db(true), device);
  } catch (const std::exception& e) {
    log.warning("find_resumable_grant({}) failed: {}", device, e.what());
    return std::nullopt;
  }
}

// Returns the grant as it was before the change, so its status still tells the caller what was
// revoked.
std::optional<GrantRecord> revoke_grant(const db::Value& vlan, const std::string& name) {
  try {
    const std::int64_t now = clock::now();
    auto conn = db::open_db(false);
    const auto row = conn->execute(SELECT_BY_NAME, {detail::whole(vlan), name}).fetchone();
    if (!row) return std::nullopt;
    GrantRecord g = detail::to_grant(*row);
    // Only the status changes. The device and the used time stay on the row, and refused turns the
    // grant away from then on.
    conn->execute("UPDATE client_grants SET status='revoked', updated_at=? WHERE id=?", {now, g.id});
    conn->commit();
    return g;
  } catch (const std::exception& e) {
    log.warning("revoke_grant({},{}) failed: {}", detail::plain(vlan), name, e.what());
    return std::nullopt;
  }
}

// Removes the row itself, so the grant also drops out of what _grant_totals counts for the box.
// False means either that no such name exists or that the delete failed, and only the latter is
// logged.
bool delete_grant(const db::Value& vlan, const std::string& name) {
  try {
    auto conn = db::open_db(false);
    const auto result =
        conn->execute("DELETE FROM client_grants WHERE vlan = ? AND name = ?", {detail::whole(vlan), name});
    conn->commit();
    return result.rowcount() > 0;
  } catch (const std::exception& e) {
    log.warning("delete_grant({},{}) failed: {}", detail::plain(vlan), name, e.what());
    return false;
  }
}

// Goes by the stored status alone, so a grant that is past its validity or has used up its time is
// still listed while marked active.
std::vector<GrantRecord> list_active_grants() {
  try {
    auto conn = db::open_db(true);
    const auto result = conn->execute("SELECT * FROM client_grants WHERE status='active'");
    std::vector<GrantRecord> out;
    // An exception here discards the records gathered so far. The caller gets an empty list, not a
    // partial one.
    for (const auto& row : result.fetchall()) out.push_back(detail::to_grant(row));
    return out;
  } catch (const std::exception& e) {
    log.warning("list_active_grants failed: {}", e.what());
    return {};
  }
}

}  // namespace quillet::client_grants
