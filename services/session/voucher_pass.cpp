#include "session/voucher_pass.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::quillet_session {

namespace {

std::int64_t number(const db::Row& row, std::string_view column) {
  const auto value = row.get_int(column);
  if (!value) throw std::runtime_error("voucher " + row.get_text("code").value_or("?") + ": " + std::string(column) +
                                       " is not a number");
  return *value;
}

bool expire(db::Connection& conn, const std::string& code, std::string_view from) {
  return conn.execute("UPDATE vouchers SET status='expired' WHERE code=? AND status=?", {code, from}).rowcount() > 0;
}

bool pause(db::Connection& conn, const std::string& code, std::int64_t now) {
  return conn
             .execute("UPDATE vouchers SET status='paused', last_seen_at=? WHERE code=? AND status='active'",
                      {now, code})
             .rowcount() > 0;
}

bool bill_minute(db::Connection& conn, const std::string& code, std::int64_t now) {
  return conn
             .execute("UPDATE vouchers SET minutes_used = minutes_used + 1, last_seen_at = ? "
                      "WHERE code=? AND status='active'",
                      {now, code})
             .rowcount() > 0;
}

// A lapsed lease with minutes and more than a minute of validity left
// pauses; otherwise the voucher ends.
void settle_lapsed(db::Connection& conn, const db::Row& row, const std::string& code, const std::string& mac,
                   std::int64_t now, bool still_in_arp, VoucherOutcome& out) {
  const std::int64_t remaining = std::max<std::int64_t>(0, number(row, "minutes_total") - number(row, "minutes_used"));
  if (remaining > 0 && number(row, "expires_at") > now + 60) {
    if (!pause(conn, code, now)) return;
    ++out.counters.active_to_paused;
    if (still_in_arp)
      logging::info("voucher {} → paused (nft expired but MAC still in ARP, {} min preserved)", code, remaining);
    else
      logging::info("voucher {} → paused (silent disconnect, {} min preserved)", code, remaining);
    return;
  }
  if (!expire(conn, code, "active")) return;
  ++out.counters.active_to_expired_usage;
  out.endings.push_back({mac, row.get_text("client_ip"), false});
  if (still_in_arp)
    logging::info("voucher {} expired: no time left at refresh miss", code);
  else
    logging::info("voucher {} expired: silent disconnect with no time left", code);
}

void settle_active(db::Connection& conn, const db::Row& row, const Presence& presence, std::int64_t now, bool bill,
                   VoucherOutcome& out) {
  const std::string code = row.get_text("code").value_or("");
  const std::string mac = text::to_lower(row.get_text("mac").value_or(""));
  const std::int64_t used = number(row, "minutes_used");
  const std::int64_t total = number(row, "minutes_total");

  if (now >= number(row, "expires_at")) {
    if (!expire(conn, code, "active")) return;
    ++out.counters.active_to_expired_validity;
    out.endings.push_back({mac, row.get_text("client_ip"), true});
    logging::info("voucher {} expired: validity timeout", code);
    return;
  }
  if (used >= total) {
    if (!expire(conn, code, "active")) return;
    ++out.counters.active_to_expired_usage;
    out.endings.push_back({mac, row.get_text("client_ip"), true});
    logging::info("voucher {} expired: usage exhausted ({}/{} min)", code, used, total);
    return;
  }
  if (mac.empty()) {
    logging::warning("voucher {} is active but has no MAC; leaving alone", code);
    return;
  }
  if (!presence.known) return;

  const bool in_arp = presence.neighbours.count(mac) > 0;
  const bool in_nft = presence.authorized.count(mac) > 0;
  if (in_arp && in_nft) {
    if (bill) {
      if (!bill_minute(conn, code, now)) return;
      ++out.counters.active_incremented;
    }
    out.renewals.push_back({mac, code, code});
  } else if (!in_nft) {
    settle_lapsed(conn, row, code, mac, now, in_arp, out);
  }
  // In the set but in no neighbour table: the lease runs out by itself.
}

std::set<std::string> active_codes(db::Connection& conn) {
  std::set<std::string> codes;
  for (const auto& row : conn.execute("SELECT code FROM vouchers WHERE status='active'").fetchall())
    codes.insert(row.get_text("code").value_or(""));
  return codes;
}

}  // namespace

bool VoucherCounters::any() const {
  return active_incremented || active_to_paused || active_to_expired_validity || active_to_expired_usage ||
         paused_to_expired || pending_to_expired;
}

VoucherRows read_voucher_rows(db::Connection& conn, std::int64_t now) {
  VoucherRows rows;
  rows.active = conn.execute("SELECT code, mac, client_ip, minutes_total, minutes_used, expires_at, last_seen_at "
                             "FROM vouchers WHERE status='active'")
                    .fetchall();
  rows.paused = conn.execute("SELECT code, mac, client_ip, expires_at FROM vouchers WHERE status='paused'").fetchall();
  rows.stale_pending = conn.execute("SELECT code FROM vouchers WHERE status='pending' AND expires_at < ?", {now})
                           .fetchall();
  return rows;
}

VoucherOutcome settle_vouchers(db::Connection& conn, const VoucherRows& rows, const Presence& presence,
                               std::int64_t now, bool bill) {
  VoucherOutcome out;
  for (const auto& row : rows.active) settle_active(conn, row, presence, now, bill, out);

  for (const auto& row : rows.paused) {
    if (now < number(row, "expires_at")) continue;
    const std::string code = row.get_text("code").value_or("");
    if (!expire(conn, code, "paused")) continue;
    const std::string mac = text::to_lower(row.get_text("mac").value_or(""));
    ++out.counters.paused_to_expired;
    out.endings.push_back({mac, row.get_text("client_ip"), !mac.empty()});
    logging::info("voucher {} expired: validity timeout while paused", code);
  }

  for (const auto& row : rows.stale_pending) {
    const std::string code = row.get_text("code").value_or("");
    if (!expire(conn, code, "pending")) continue;
    ++out.counters.pending_to_expired;
    logging::info("voucher {} expired: stale pending cleanup", code);
  }
  return out;
}

void tick(bool bill) {
  const std::int64_t now = clock::now();
  const Presence presence = read_presence("tick");

  std::unique_ptr<db::Connection> conn;
  try {
    conn = db::open_db(false);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("db open failed: {}", e.what()), e);
    return;
  }
  VoucherOutcome out = settle_vouchers(*conn, read_voucher_rows(*conn, now), presence, now, bill);
  conn->commit();
  // The data plane follows the committed rows: a voucher revoked or logged
  // out since it was read gets no new lease.
  const auto still_active = out.renewals.empty() ? std::set<std::string>{} : active_codes(*conn);
  conn->close();

  for (const auto& ending : out.endings) end_access(ending);
  renew_leases(out.renewals, still_active, [](const Renewal& r, const std::string& error) {
    logging::warning("nft refresh failed for {} (code={}): {}", r.mac, r.label, error);
  });

  if (!out.counters.any()) return;
  const auto& c = out.counters;
  logging::info(
      "tick: active_incremented={}  active→paused={}  active→expired(validity={}, usage={})  paused→expired={}  "
      "pending→expired={}  authorized_now={}",
      c.active_incremented, c.active_to_paused, c.active_to_expired_validity, c.active_to_expired_usage,
      c.paused_to_expired, c.pending_to_expired, fetch_authorized_macs().size());
}

}  // namespace quillet::quillet_session
