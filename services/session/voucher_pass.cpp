#include "session/voucher_pass.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "fw_rules/fw_rules.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "session/config.h"
#include "voucher/voucher.h"

namespace quillet::quillet_session {

namespace {

std::int64_t number(const db::Row& row, std::string_view column) {
  const auto value = row.get_int(column);
  if (!value) throw std::runtime_error("voucher " + row.get_text("code").value_or("?") + ": " + std::string(column) +
                                       " is not a number");
  return *value;
}

// A row is written only while it is as the pass read it, before its
// presence reading: a connect, logout, extension or revoke since then
// leaves it to the next pass. The pass's own later writes of the same row
// (in the same transaction) need only its status.
constexpr const char* AS_READ =
    " AND status='active' AND mac IS ? AND client_ip IS ? AND minutes_total IS ? AND minutes_used IS ? "
    "AND expires_at IS ? AND minute_began_ms IS ? AND last_seen_at IS ?";

db::Params as_read(const db::Row& row, db::Params params) {
  for (const char* column :
       {"code", "mac", "client_ip", "minutes_total", "minutes_used", "expires_at", "minute_began_ms", "last_seen_at"})
    params.push_back(row[column]);
  return params;
}

bool update_as_read(db::Connection& conn, const db::Row& row, const std::string& set, db::Params params) {
  return conn.execute("UPDATE vouchers SET " + set + " WHERE code=?" + AS_READ, as_read(row, std::move(params)))
             .rowcount() > 0;
}

bool expire_active(db::Connection& conn, const db::Row& row) {
  return update_as_read(conn, row, "status='expired'", {});
}

// A paused or pending voucher ends unless its validity moved since the read.
bool expire_as_read(db::Connection& conn, const db::Row& row, const char* status) {
  return conn
             .execute("UPDATE vouchers SET status='expired' WHERE code=? AND status=? AND expires_at IS ?",
                      {row.get_text("code").value_or(""), status, row["expires_at"]})
             .rowcount() > 0;
}

bool expire_billed(db::Connection& conn, const std::string& code) {
  return conn.execute("UPDATE vouchers SET status='expired' WHERE code=? AND status='active'", {code}).rowcount() > 0;
}

// The paused voucher keeps what it served of its running minute, up to the
// last moment a pass or its connect saw the device there.
bool pause_lapsed(db::Connection& conn, const db::Row& row, std::int64_t now_ms) {
  return update_as_read(conn, row,
                        "status='paused', last_seen_at=?, minute_served_ms = MAX(0, MIN(?, COALESCE(present_at_ms, 0)) "
                        "- COALESCE(minute_began_ms, last_seen_at * 1000, ?))",
                        {now_ms / 1000, now_ms, now_ms});
}

// What present_at_ms and lease_ends_ms hold from here on: the last renewal
// that happened, or a loss put on record.
struct EntryWritten {
  std::optional<std::int64_t> present_ms;
  std::optional<std::int64_t> lease_ends_ms;
};

bool bill_minute(db::Connection& conn, const db::Row& row, std::int64_t next_minute_at_ms,
                 const EntryWritten& entry) {
  return update_as_read(conn, row, "minutes_used = minutes_used + 1, minute_began_ms = ?, last_seen_at = ?, "
                        "present_at_ms = ?, lease_ends_ms = ?",
                        {next_minute_at_ms, next_minute_at_ms / 1000, entry.present_ms, entry.lease_ends_ms});
}

bool seen_present(db::Connection& conn, const db::Row& row, std::optional<std::int64_t> minute_began_ms,
                  const EntryWritten& entry) {
  return update_as_read(conn, row, "present_at_ms = ?, lease_ends_ms = ?, minute_began_ms = ?",
                        {entry.present_ms, entry.lease_ends_ms, minute_began_ms});
}

std::optional<voucher::EntryRecord> entry_record(const db::Row& row) {
  const auto present = row.get_int("present_at_ms");
  if (!present) return std::nullopt;
  return voucher::EntryRecord{*present, row.get_int("lease_ends_ms")};
}

// How far a present device's minute moves when it is found without its
// entry: by the time it had no access, from the moment it lost its entry
// until this pass puts it back.
std::int64_t minute_moved_ms(const db::Row& row, std::int64_t minute_began_ms, const GoneEntries& gone,
                             std::int64_t now_ms) {
  const auto entry = entry_record(row);
  if (!entry) return 0;
  const std::int64_t lost_ms = voucher::access_lost_at_ms(*entry, gone.first_found(row, now_ms), now_ms);
  return voucher::minute_after_loss_ms(minute_began_ms, lost_ms, now_ms) - minute_began_ms;
}

// A lapsed lease with minutes and more than a minute of validity left
// pauses; otherwise the voucher ends.
void settle_lapsed(db::Connection& conn, const db::Row& row, const std::string& code, const std::string& mac,
                   const PassTime& at, std::int64_t interval_ms, VoucherOutcome& out) {
  const std::int64_t remaining = std::max<std::int64_t>(0, number(row, "minutes_total") - number(row, "minutes_used"));
  if (remaining > 0 && number(row, "expires_at") > at.now + 60) {
    if (!pause_lapsed(conn, row, at.span_ms)) return;
    voucher::bill_served_minutes(conn, mac, interval_ms);
    ++out.counters.active_to_paused;
    out.endings.push_back({mac, row.get_text("client_ip"), false, true});
    logging::info("voucher {} → paused (silent disconnect, {} min preserved)", code, remaining);
    return;
  }
  if (!expire_active(conn, row)) return;
  ++out.counters.active_to_expired_usage;
  out.endings.push_back({mac, row.get_text("client_ip"), false});
  logging::info("voucher {} expired: silent disconnect with no time left", code);
}

// What the rules make of one active voucher, first match wins. A device in
// a neighbour table is there, whether or not its entry is: a present
// device of an active row keeps or gets its lease.
enum class VoucherVerdict { ValidityOver, MinutesUsedUp, NoMac, PresenceUnknown, Present, LeaseLapsed, Unseen };

VoucherVerdict judge(const db::Row& row, const std::string& mac, const Presence& presence, std::int64_t now) {
  if (now >= number(row, "expires_at")) return VoucherVerdict::ValidityOver;
  if (number(row, "minutes_used") >= number(row, "minutes_total")) return VoucherVerdict::MinutesUsedUp;
  if (mac.empty()) return VoucherVerdict::NoMac;
  if (!presence.known) return VoucherVerdict::PresenceUnknown;
  if (presence.neighbours.count(mac)) return VoucherVerdict::Present;
  // In the set but in no neighbour table: the lease runs out by itself.
  return presence.authorized.count(mac) ? VoucherVerdict::Unseen : VoucherVerdict::LeaseLapsed;
}

std::string mac_of(const db::Row& row) { return text::to_lower(row.get_text("mac").value_or("")); }

void settle_active(db::Connection& conn, const db::Row& row, const Presence& presence, const PassTime& at,
                   const Billing& billing, const GoneEntries& gone, VoucherOutcome& out) {
  const std::int64_t now = at.now;
  const std::int64_t now_ms = at.span_ms;
  const std::string code = row.get_text("code").value_or("");
  const std::string mac = mac_of(row);

  switch (judge(row, mac, presence, now)) {
    case VoucherVerdict::ValidityOver:
      if (!expire_active(conn, row)) return;
      ++out.counters.active_to_expired_validity;
      out.endings.push_back({mac, row.get_text("client_ip"), true});
      logging::info("voucher {} expired: validity timeout", code);
      return;
    case VoucherVerdict::MinutesUsedUp:
      if (!expire_active(conn, row)) return;
      ++out.counters.active_to_expired_usage;
      out.endings.push_back({mac, row.get_text("client_ip"), true});
      logging::info("voucher {} expired: usage exhausted ({}/{} min)", code, number(row, "minutes_used"),
                    number(row, "minutes_total"));
      return;
    case VoucherVerdict::NoMac:
      logging::warning("voucher {} is active but has no MAC; leaving alone", code);
      return;
    case VoucherVerdict::Present: {
      std::int64_t used = number(row, "minutes_used");
      std::optional<std::int64_t> minute_began = minute_began_ms(row);
      const bool readmitted = !presence.authorized.count(mac);
      // Its minute moves by the time it was without access, and that loss
      // is on record before it gets its entry back; the renewal is put on
      // record once it happened.
      const std::int64_t moved_ms =
          readmitted && minute_began ? minute_moved_ms(row, *minute_began, gone, now_ms) : 0;
      if (minute_began) *minute_began += moved_ms;
      const EntryWritten written = readmitted
                                       ? EntryWritten{now_ms, std::nullopt}
                                       : EntryWritten{row.get_int("present_at_ms"), row.get_int("lease_ends_ms")};
      if (billing.due(minute_began, now_ms)) {
        minute_began = billing.next_minute_at(minute_began, now_ms);
        if (!bill_minute(conn, row, *minute_began, written)) return;
        ++out.counters.active_incremented;
        ++used;
        if (used >= number(row, "minutes_total")) {
          if (!expire_billed(conn, code)) return;
          ++out.counters.active_to_expired_usage;
          out.endings.push_back({mac, row.get_text("client_ip"), true});
          logging::info("voucher {} expired: usage exhausted ({}/{} min)", code, used, number(row, "minutes_total"));
          return;
        }
      } else {
        // A minute that would begin after now (stamped in an earlier boot
        // whose clock ran ahead of this one's) begins now: neither free nor
        // billed early.
        if (minute_began) minute_began = std::min(*minute_began, now_ms);
        if (!seen_present(conn, row, minute_began, written)) return;
      }
      if (billing.pass && minute_began && used + 1 == number(row, "minutes_total")) {
        const std::int64_t ends_at = *minute_began + billing.interval_ms();
        out.last_minute_ends_at = std::min(out.last_minute_ends_at.value_or(ends_at), ends_at);
      }
      out.renewals.push_back({mac, code, row.get_text("client_ip")});
      out.sightings.push_back({mac, {voucher::Holder::Kind::Voucher, code}, written.present_ms, readmitted ? std::optional(now_ms) : std::nullopt});
      if (readmitted) out.readmissions.push_back({mac, row.get_text("client_ip")});
      return;
    }
    case VoucherVerdict::LeaseLapsed:
      settle_lapsed(conn, row, code, mac, at, billing.interval_ms(), out);
      return;
    case VoucherVerdict::PresenceUnknown:
    case VoucherVerdict::Unseen:
      return;
  }
}



}  // namespace

std::optional<std::int64_t> minute_began_ms(const db::Row& voucher) {
  if (const auto began = voucher.get_int("minute_began_ms")) return began;
  if (const auto seen = voucher.get_int("last_seen_at")) return *seen * 1000;
  return std::nullopt;
}

bool Billing::due(std::optional<std::int64_t> minute_began, std::int64_t now_ms) const {
  if (!pass) return false;
  return !minute_began || now_ms - *minute_began >= interval_ms();
}

std::int64_t Billing::next_minute_at(std::optional<std::int64_t> minute_began, std::int64_t now_ms) const {
  if (minute_began && now_ms - *minute_began < 2 * interval_ms()) return *minute_began + interval_ms();
  return now_ms;
}

std::int64_t Billing::interval_ms() const {
  constexpr std::int64_t BOUND_S = std::int64_t{1} << 40;
  return std::clamp(interval_s, -BOUND_S, BOUND_S) * 1000;
}

bool VoucherCounters::any() const {
  return active_incremented || active_to_paused || active_to_expired_validity || active_to_expired_usage ||
         paused_to_expired || pending_to_expired;
}

VoucherRows read_voucher_rows(db::Connection& conn, std::int64_t now) {
  VoucherRows rows;
  rows.active = conn.execute("SELECT code, mac, client_ip, minutes_total, minutes_used, expires_at, last_seen_at, "
                             "minute_began_ms, present_at_ms, lease_ends_ms FROM vouchers WHERE status='active'")
                    .fetchall();
  rows.paused = conn.execute("SELECT code, mac, client_ip, expires_at FROM vouchers WHERE status='paused'").fetchall();
  rows.stale_pending = conn.execute("SELECT code, expires_at FROM vouchers WHERE status='pending' AND expires_at < ?", {now})
                           .fetchall();
  return rows;
}

VoucherOutcome settle_vouchers(db::Connection& conn, const VoucherRows& rows, const Presence& presence,
                               const PassTime& at, const Billing& billing, const GoneEntries& gone) {
  const std::int64_t now = at.now;
  VoucherOutcome out;
  for (const auto& row : rows.active) settle_active(conn, row, presence, at, billing, gone, out);

  for (const auto& row : rows.paused) {
    if (now < number(row, "expires_at")) continue;
    const std::string code = row.get_text("code").value_or("");
    if (!expire_as_read(conn, row, "paused")) continue;
    const std::string mac = mac_of(row);
    ++out.counters.paused_to_expired;
    out.endings.push_back({mac, row.get_text("client_ip"), !mac.empty()});
    logging::info("voucher {} expired: validity timeout while paused", code);
  }

  for (const auto& row : rows.stale_pending) {
    const std::string code = row.get_text("code").value_or("");
    if (!expire_as_read(conn, row, "pending")) continue;
    ++out.counters.pending_to_expired;
    logging::info("voucher {} expired: stale pending cleanup", code);
  }
  return out;
}

std::vector<Renewal> present_vouchers(const VoucherRows& rows, const Presence& presence, std::int64_t now) {
  std::vector<Renewal> present;
  for (const auto& row : rows.active) {
    const std::string mac = mac_of(row);
    // One without its entry gets it back only once its loss is on record.
    if (!presence.authorized.count(mac)) continue;
    try {
      if (judge(row, mac, presence, now) != VoucherVerdict::Present) continue;
    } catch (const std::exception&) {
      continue;  // a row of unexpected content keeps no lease
    }
    const std::string code = row.get_text("code").value_or("");
    present.push_back({mac, code});
  }
  return present;
}

std::optional<std::int64_t> tick(bool bill, std::int64_t interval_s) {
  const PassTime at{clock::now(), clock::span_ms()};
  const std::int64_t now = at.now;

  const RenewalFailure renewal_failed = [](const Renewal& r, const std::string& error) {
    logging::warning("nft refresh failed for {} (code={}): {}", r.mac, r.label, error);
  };
  // The rows first, then presence: a row still as read when the pass writes
  // was last changed before that reading.
  std::unique_ptr<db::Connection> conn;
  try {
    conn = db::open_db(true);
  } catch (const std::exception& e) {
    keep_present_leases(read_presence("tick"), renewal_failed);
    logging::error_with_trace(fmt::format("db open failed: {}", e.what()), e);
    return std::nullopt;
  }
  VoucherRows rows;
  try {
    rows = read_voucher_rows(*conn, now);
    conn->close();
  } catch (const std::exception&) {
    keep_present_leases(read_presence("tick"), renewal_failed);
    throw;
  }
  const Presence presence = read_presence("tick");
  // What this reading shows is kept even when the pass cannot write.
  static GoneEntries gone("code");
  gone.note(rows.active, presence, at.span_ms);
  const Billing billing{bill, interval_s};
  VoucherOutcome out;
  finish_pass(
      [&](db::Connection& conn) {
        out = settle_vouchers(conn, rows, presence, at, billing, gone);
        return PassWrites{out.endings, out.renewals, unheld_entries(conn, presence), out.readmissions,
                          out.sightings};
      },
      [&] { return present_vouchers(rows, presence, now); }, renewal_failed);

  if (!out.counters.any()) return out.last_minute_ends_at;
  const auto& c = out.counters;
  logging::info(
      "tick: active_incremented={}  active→paused={}  active→expired(validity={}, usage={})  paused→expired={}  "
      "pending→expired={}  authorized_now={}",
      c.active_incremented, c.active_to_paused, c.active_to_expired_validity, c.active_to_expired_usage,
      c.paused_to_expired, c.pending_to_expired, fetch_authorized_macs().size());
  return out.last_minute_ends_at;
}

}  // namespace quillet::quillet_session
