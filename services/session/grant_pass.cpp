#include "session/grant_pass.h"

#include <algorithm>
#include <set>

#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "session/config.h"
#include "voucher/voucher.h"

namespace quillet::quillet_session {

namespace {

struct Grant {
  std::int64_t id;
  std::string name;
  std::string vlan;
  std::string mac;
  std::optional<std::string> client_ip;
};

Grant grant_of(const db::Row& row) {
  const auto id = row.get_int("id");
  if (!id) throw std::runtime_error("client_grants row without an id");
  return {*id, row.get_text("name").value_or("None"), row.get_text("vlan").value_or("None"),
          text::to_lower(row.get_text("mac").value_or("")), row.get_text("client_ip")};
}

// A row is written only while it is as the pass read it, before its
// presence reading: an activation, pause or revoke since then leaves it to
// the next pass.
constexpr const char* GRANT_AS_READ =
    " AND status='active' AND mac IS ? AND client_ip IS ? AND used_s IS ? AND last_seen_at IS ? "
    "AND expires_at IS ? AND limit_uptime_s IS ? AND updated_at IS ?";

bool update_grant_as_read(db::Connection& conn, const db::Row& row, const std::string& set, db::Params params) {
  params.push_back(row["id"]);
  for (const char* column :
       {"mac", "client_ip", "used_s", "last_seen_at", "expires_at", "limit_uptime_s", "updated_at"})
    params.push_back(row[column]);
  return conn.execute("UPDATE client_grants SET " + set + " WHERE id=?" + GRANT_AS_READ, params).rowcount() > 0;
}

bool expire_active(db::Connection& conn, const db::Row& row, std::int64_t now) {
  return update_grant_as_read(conn, row, "status='expired', updated_at=?", {now});
}

enum class GrantVerdict { ValidityOver, LimitUsedUp, NotJudged, Present, Unseen, LeaseLapsed };

GrantVerdict judge(const db::Row& row, const Grant& g, const Presence& presence, std::int64_t now) {
  const std::int64_t limit = row.get_int("limit_uptime_s").value_or(0);
  const std::optional<std::int64_t> exp = row.get_int("expires_at");
  if (exp && now >= *exp) return GrantVerdict::ValidityOver;
  if (limit > 0 && row.get_int("used_s").value_or(0) >= limit) return GrantVerdict::LimitUsedUp;
  if (g.mac.empty() || !presence.known) return GrantVerdict::NotJudged;
  // A device in a neighbour table is there, whether or not its entry is.
  if (presence.neighbours.count(g.mac)) return GrantVerdict::Present;
  // In the set but in no neighbour table: the lease runs out by itself.
  return presence.authorized.count(g.mac) ? GrantVerdict::Unseen : GrantVerdict::LeaseLapsed;
}

// What a present grant is billed: the seconds served since its last billed
// moment (the last pass, activation or resume), at most what the device
// could hold without a renewal, its lease, so that a pass that could not
// run leaves no time unbilled. A device found without its entry is billed
// only up to the moment it lost it (voucher::access_lost_at_ms; a row with
// no entry on record, of an earlier release, counts from its billed
// moment). An older row without a billed moment pays the pass; one after
// now (stamped in an earlier boot whose clock ran ahead) bills nothing and
// starts again now. Measured on the span clock.
std::int64_t seconds_served(const db::Row& row, bool readmitted, const GoneEntries& gone, std::int64_t now_ms,
                            std::int64_t elapsed_s) {
  const std::int64_t began_s = row.get_int("last_seen_at").value_or(now_ms / 1000 - elapsed_s);
  std::int64_t served_s = now_ms / 1000 - began_s;
  if (readmitted) {
    const auto present = row.get_int("present_at_ms");
    const voucher::EntryRecord entry =
        present ? voucher::EntryRecord{*present, row.get_int("lease_ends_ms")} : voucher::EntryRecord{began_s * 1000};
    const std::int64_t lost_ms = voucher::access_lost_at_ms(entry, gone.first_found(row, now_ms), now_ms);
    served_s = (now_ms - voucher::minute_after_loss_ms(began_s * 1000, lost_ms, now_ms)) / 1000;
  }
  return std::clamp<std::int64_t>(served_s, 0, IDLE_TIMEOUT_S);
}

void settle_active(db::Connection& conn, const db::Row& row, const Presence& presence, std::int64_t now,
                   std::int64_t now_ms, std::int64_t elapsed_s, const GoneEntries& gone, GrantOutcome& out) {
  const Grant g = grant_of(row);
  const std::int64_t limit = row.get_int("limit_uptime_s").value_or(0);
  const std::int64_t used = row.get_int("used_s").value_or(0);
  const std::optional<std::int64_t> exp = row.get_int("expires_at");

  switch (judge(row, g, presence, now)) {
    case GrantVerdict::ValidityOver:
      if (!expire_active(conn, row, now)) return;
      ++out.counters.to_expired;
      out.endings.push_back({g.mac, g.client_ip, true});
      logging::info("grant {} (vlan {}) expired: validity timeout", g.name, g.vlan);
      return;
    case GrantVerdict::LimitUsedUp:
      if (!expire_active(conn, row, now)) return;
      ++out.counters.to_expired;
      out.endings.push_back({g.mac, g.client_ip, true});
      logging::info("grant {} (vlan {}) expired: limit-uptime exhausted ({}s/{}s)", g.name, g.vlan, used, limit);
      return;
    case GrantVerdict::Present: {
      // A device let back in after it lost its entry has its loss on record
      // before it gets the entry back; the renewal is put on record once it
      // happened.
      const bool readmitted = !presence.authorized.count(g.mac);
      const std::int64_t billed_s = seconds_served(row, readmitted, gone, now_ms, elapsed_s);
      const bool billed =
          readmitted ? update_grant_as_read(conn, row,
                                            "used_s = used_s + ?, last_seen_at = ?, updated_at = ?, "
                                            "present_at_ms = ?, lease_ends_ms = NULL",
                                            {billed_s, now_ms / 1000, now, now_ms})
                     : update_grant_as_read(conn, row, "used_s = used_s + ?, last_seen_at = ?, updated_at = ?",
                                            {billed_s, now_ms / 1000, now});
      if (!billed) return;
      ++out.counters.billed;
      out.renewals.push_back({g.mac, g.name, g.client_ip});
      out.sightings.push_back({g.mac,
                               {voucher::Holder::Kind::Grant, std::to_string(g.id)},
                               readmitted ? std::optional(now_ms) : row.get_int("present_at_ms"),
                               readmitted ? std::optional(now_ms) : std::nullopt});
      return;
    }
    case GrantVerdict::NotJudged:
    case GrantVerdict::Unseen:
      return;
    case GrantVerdict::LeaseLapsed:
      break;
  }

  const bool time_left = (limit <= 0 || used < limit) && (!exp || *exp > now + 60);
  if (time_left) {
    const bool paused =
        update_grant_as_read(conn, row, "status='paused', last_seen_at=?, updated_at=?", {now_ms / 1000, now});
    if (!paused) return;
    ++out.counters.to_paused;
    out.endings.push_back({g.mac, g.client_ip, false, true});
    logging::info("grant {} (vlan {}) → paused (disconnect, {}s used)", g.name, g.vlan, used);
    return;
  }
  if (!expire_active(conn, row, now)) return;
  ++out.counters.to_expired;
  out.endings.push_back({g.mac, g.client_ip, false});
  logging::info("grant {} (vlan {}) expired: disconnect, no time left", g.name, g.vlan);
}

}  // namespace

GrantRows read_grant_rows(db::Connection& conn, std::int64_t now) {
  GrantRows rows;
  rows.active = conn.execute("SELECT id, vlan, name, mac, client_ip, limit_uptime_s, used_s, expires_at, "
                             "last_seen_at, updated_at, present_at_ms, lease_ends_ms "
                             "FROM client_grants WHERE status='active'")
                    .fetchall();
  rows.lapsed_idle_or_paused = conn.execute("SELECT id, vlan, name, mac, client_ip, expires_at FROM client_grants "
                                            "WHERE status IN ('idle','paused') AND expires_at IS NOT NULL "
                                            "AND expires_at <= ?",
                                            {now})
                                   .fetchall();
  return rows;
}

GrantOutcome settle_grants(db::Connection& conn, const GrantRows& rows, const Presence& presence, std::int64_t now,
                           std::int64_t elapsed_s, const GoneEntries& gone) {
  GrantOutcome out;
  const std::int64_t now_ms = clock::span_ms();
  for (const auto& row : rows.active) settle_active(conn, row, presence, now, now_ms, elapsed_s, gone, out);
  for (const auto& row : rows.lapsed_idle_or_paused) {
    const Grant g = grant_of(row);
    const bool expired = conn.execute("UPDATE client_grants SET status='expired', updated_at=? "
                                      "WHERE id=? AND status IN ('idle','paused') AND expires_at IS ?",
                                      {now, g.id, row["expires_at"]})
                             .rowcount() > 0;
    if (!expired) continue;
    ++out.counters.to_expired;
    out.endings.push_back({g.mac, g.client_ip, !g.mac.empty()});
    logging::info("grant {} (vlan {}) expired: validity lapsed while idle/paused", g.name, g.vlan);
  }
  return out;
}

std::vector<Renewal> present_grants(const GrantRows& rows, const Presence& presence, std::int64_t now) {
  std::vector<Renewal> present;
  for (const auto& row : rows.active) {
    try {
      const Grant g = grant_of(row);
      // One without its entry gets it back only once its loss is on record.
      if (!presence.authorized.count(g.mac)) continue;
      if (judge(row, g, presence, now) == GrantVerdict::Present) present.push_back({g.mac, g.name});
    } catch (const std::exception&) {
      // a row of unexpected content keeps no lease
    }
  }
  return present;
}

void tick_grants(std::int64_t elapsed_s) {
  const std::int64_t now = clock::now();

  const RenewalFailure renewal_failed = [](const Renewal& r, const std::string& error) {
    logging::warning("grant nft refresh failed for {} ({}): {}", r.mac, r.label, error);
  };
  // The rows first, then presence, as the voucher pass reads them.
  std::unique_ptr<db::Connection> conn;
  try {
    conn = db::open_db(true);
  } catch (const std::exception& e) {
    keep_present_leases(read_presence("grant tick"), renewal_failed);
    logging::error_with_trace(fmt::format("grant tick db open failed: {}", e.what()), e);
    return;
  }
  GrantRows rows;
  try {
    rows = read_grant_rows(*conn, now);
    conn->close();
  } catch (const std::exception&) {
    keep_present_leases(read_presence("grant tick"), renewal_failed);
    throw;
  }
  const Presence presence = read_presence("grant tick");
  // What this reading shows is kept even when the pass cannot write.
  static GoneEntries gone("id");
  gone.note(rows.active, presence, clock::span_ms());
  GrantOutcome out;
  finish_pass(
      [&](db::Connection& conn) {
        out = settle_grants(conn, rows, presence, now, elapsed_s, gone);
        return PassWrites{out.endings, out.renewals, {}, {}, out.sightings};
      },
      [&] { return present_grants(rows, presence, now); }, renewal_failed);

  if (out.counters.any())
    logging::info("grant tick: billed={}  →paused={}  →expired={}", out.counters.billed, out.counters.to_paused,
                  out.counters.to_expired);
}

}  // namespace quillet::quillet_session
