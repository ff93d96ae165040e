#include "portal/activation.h"

#include <algorithm>
#include <limits>
#include <map>
#include <shared_mutex>
#include <vector>

#include "client_shaping/client_shaping.h"
#include "fw_rules/fw_rules.h"
#include "platform/checked.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "portal/access_change.h"
#include "portal/client_address.h"
#include "voucher/voucher.h"

namespace quillet::quillet_portal {
namespace {

using Outcome = Activation::Outcome;

// ---- The rows an activation may change, before and after -----------------

// The columns an activation or the pauses it makes write.
constexpr const char* ACTIVATION_VOUCHER_COLUMNS[] = {
    "status",          "manual_pause",     "mac",          "client_ip",    "first_used_at", "expires_at",
    "minutes_used",    "minute_began_ms",  "minute_served_ms", "last_seen_at", "present_at_ms",
    "lease_ends_ms"};
constexpr const char* ACTIVATION_GRANT_COLUMNS[] = {"status",       "manual_pause", "mac",          "client_ip", "used_s",
                                                    "last_seen_at", "updated_at",   "present_at_ms", "lease_ends_ms"};

// Rows by rowid, each its columns' values in the lists' order.
using Rows = std::map<std::int64_t, std::vector<db::Value>>;

struct Snapshot {
  Rows vouchers;
  Rows grants;
};

template <std::size_t N>
std::string column_list(const char* const (&columns)[N]) {
  std::string out;
  for (const char* column : columns) out += std::string(out.empty() ? "" : ", ") + column;
  return out;
}

template <std::size_t N>
Rows read_snapshot_rows(db::Connection& conn, const char* table, const char* const (&columns)[N], const std::string& where,
               const db::Params& params) {
  Rows rows;
  for (const auto& row :
       conn.execute("SELECT rowid, " + column_list(columns) + " FROM " + table + " WHERE " + where, params).fetchall()) {
    std::vector<db::Value> values;
    for (std::size_t i = 1; i <= N; ++i) values.push_back(row[i]);
    rows[row[0].as_int().value_or(0)] = std::move(values);
  }
  return rows;
}

// Every row of the device and the named code's own: what the activation,
// the pauses and their billing can touch.
Snapshot device_rows(db::Connection& conn, const Device& device, const NamedCode* named) {
  const std::string mac = text::to_lower(device.mac);
  const std::string voucher = named && !named->grant_vlan ? named->code : "";
  Snapshot s;
  s.vouchers = read_snapshot_rows(conn, "vouchers", ACTIVATION_VOUCHER_COLUMNS, "mac = ? OR lower(mac) = ? OR code = ?",
                         {device.mac, mac, voucher});
  if (named && named->grant_vlan)
    s.grants = read_snapshot_rows(conn, "client_grants", ACTIVATION_GRANT_COLUMNS, "lower(mac) = ? OR (vlan = ? AND lower(name) = lower(?))",
                         {mac, *named->grant_vlan, named->code});
  else
    s.grants = read_snapshot_rows(conn, "client_grants", ACTIVATION_GRANT_COLUMNS, "lower(mac) = ?", {mac});
  return s;
}

// Puts each row back as it stood before, unless it changed since the
// activation left it (the session service or the operator got there
// first); gives how many could not be put back.
template <std::size_t N>
int put_back(db::Connection& conn, const char* table, const char* const (&columns)[N], const Rows& before,
             const Rows& after) {
  int missed = 0;
  for (const auto& [rowid, old_values] : before) {
    const auto it = after.find(rowid);
    if (it == after.end() || it->second == old_values) continue;
    std::string set, same;
    db::Params params;
    for (std::size_t i = 0; i < N; ++i) {
      set += std::string(i ? ", " : "") + columns[i] + " = ?";
      params.push_back(old_values[i]);
    }
    params.push_back(rowid);
    for (std::size_t i = 0; i < N; ++i) {
      same += std::string(" AND ") + columns[i] + " IS ?";
      params.push_back(it->second[i]);
    }
    if (conn.execute(std::string("UPDATE ") + table + " SET " + set + " WHERE rowid = ?" + same, params).rowcount() ==
        0)
      ++missed;
  }
  return missed;
}

void undo(db::Connection& conn, const Device& device, const Snapshot& before, const Snapshot& after) {
  try {
    begin_row_change(conn);
    const int missed = put_back(conn, "vouchers", ACTIVATION_VOUCHER_COLUMNS, before.vouchers, after.vouchers) +
                       put_back(conn, "client_grants", ACTIVATION_GRANT_COLUMNS, before.grants, after.grants);
    conn.commit();
    if (missed != 0)
      logging::warning("MAC {}: {} row(s) changed since the refused connect; left as they are", device.mac, missed);
  } catch (const std::exception& e) {
    // The session service's next pass sets the data plane by the rows.
    logging::error("MAC {}: the refused connect's rows could not be put back: {}", device.mac, e.what());
  }
}

// ---- Choosing and judging the code ------------------------------------------

struct Refusal {
  int status;
  std::string error;
};

struct VoucherRow {
  std::string mac;
  std::string client_ip;
  std::string status;
  std::optional<std::int64_t> first_used_at;
  VoucherFigures figures;
};

std::optional<VoucherRow> read_voucher(db::Connection& conn, const std::string& code) {
  const auto row = conn.execute(
                           "SELECT mac, client_ip, minutes_total, minutes_used, validity_minutes, status, "
                           "first_used_at, expires_at FROM vouchers WHERE code = ?",
                           {code})
                       .fetchone();
  if (!row) return std::nullopt;
  return VoucherRow{.mac = row->get_text("mac").value_or(""),
                    .client_ip = row->get_text("client_ip").value_or(""),
                    .status = row->get_text("status").value_or(""),
                    .first_used_at = row->get_int("first_used_at"),
                    .figures = {.minutes_total = row->get_int("minutes_total").value_or(0),
                                .minutes_used = row->get_int("minutes_used").value_or(0),
                                .validity_minutes = row->get_int("validity_minutes").value_or(0),
                                .expires_at = row->get_int("expires_at").value_or(0)}};
}

std::optional<Refusal> voucher_refusal(const VoucherRow& v, const std::string& mac, std::int64_t now) {
  if (v.status == "expired" || v.status == "revoked") return Refusal{403, "voucher is " + v.status};
  if (v.status == "active" && !v.mac.empty() && v.mac != mac)
    return Refusal{409, "voucher is already in use on another device"};
  // The validity must lie strictly in the future.
  if (v.figures.minutes_total <= v.figures.minutes_used || v.figures.expires_at <= now)
    return Refusal{403, "voucher has expired"};
  return std::nullopt;
}

bool something_runs(db::Connection& conn, const std::string& mac) {
  return conn
      .execute("SELECT 1 FROM vouchers WHERE mac = ? AND status = 'active' UNION ALL "
               "SELECT 1 FROM client_grants WHERE lower(mac) = lower(?) AND status = 'active' LIMIT 1",
               {mac, mac})
      .fetchone()
      .has_value();
}

// Pause stamps are span-clock seconds of the boot that wrote them. One of
// an earlier boot lies before this boot began or, where this boot's clock
// was placed lower, after now: it is older than any pause of this boot.
using PauseRank = std::pair<bool, std::int64_t>;

PauseRank pause_rank(const std::optional<std::int64_t>& at) {
  constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::min();
  if (!at) return {false, NEVER};
  return {*at >= clock::span_boot_ms() / 1000 && *at <= clock::span_now(), *at};
}

// The latest of the rows' pauses; no value when there are none.
std::optional<PauseRank> latest_pause(const std::vector<db::Row>& rows) {
  std::optional<PauseRank> latest;
  for (const auto& row : rows)
    if (const auto at = row.get_int("at")) latest = std::max(latest.value_or(pause_rank(at)), pause_rank(at));
  return latest;
}

// The device's code paused for absence more recently than any pause of the
// customer's own (a code bought and never connected is none: it was never
// paused). No value when there is none.
std::optional<NamedCode> paused_for_absence(db::Connection& conn, const std::string& mac, bool central_pool,
                                            std::int64_t now) {
  const auto own_pause = latest_pause(
      conn.execute("SELECT last_seen_at AS at FROM vouchers WHERE mac = ? AND status = 'paused' AND manual_pause = 1 "
                   "UNION ALL SELECT last_seen_at FROM client_grants WHERE lower(mac) = lower(?) "
                   "AND status = 'paused' AND manual_pause = 1",
                   {mac, mac})
          .fetchall());
  const auto after_own = [&](const std::optional<std::int64_t>& at) {
    return !own_pause || pause_rank(at) > *own_pause;
  };
  if (central_pool) {
    std::optional<db::Row> latest;
    for (auto& row : conn.execute("SELECT code, last_seen_at AS at FROM vouchers WHERE mac = ? AND status = 'paused' "
                                  "AND manual_pause = 0 AND first_used_at IS NOT NULL AND expires_at > ? "
                                  "AND minutes_total > minutes_used",
                                  {mac, now})
                          .fetchall())
      if (!latest || pause_rank(row.get_int("at")) > pause_rank(latest->get_int("at"))) latest = std::move(row);
    if (latest && after_own(latest->get_int("at"))) return NamedCode{latest->get_text("code").value_or(""), {}};
  }
  const auto grant = client_grants::find_resumable_grant(conn, mac);
  if (grant && after_own(grant->last_seen_at)) return NamedCode{grant->name, grant->vlan};
  return std::nullopt;
}

// A device runs one code at a time: what runs on it is paused as the
// customer's own pause, each keeping what it served, so the customer
// resumes it later from the login page. One whose time is up (still active
// until the next pass sees it) ends instead. Returns how many it paused.
std::int64_t pause_others(db::Connection& conn, const std::string& mac, const std::string& keep_voucher,
                          std::int64_t keep_grant_id) {
  // Served time is measured on the span clock; validity on the wall clock.
  const std::int64_t now_ms = clock::span_ms();
  conn.execute("UPDATE vouchers SET status='expired' WHERE mac=? AND status='active' AND code<>? "
               "AND (minutes_used >= minutes_total OR expires_at <= ?)",
               {mac, keep_voucher, clock::now()});
  const std::int64_t vouchers =
      conn.execute("UPDATE vouchers SET status='paused', manual_pause=1, last_seen_at=?, " +
                       std::string(voucher::PAUSED_MINUTE_SQL) + " WHERE mac=? AND status='active' AND code<>?",
                   {now_ms / 1000, now_ms, now_ms, mac, keep_voucher})
          .rowcount();
  voucher::bill_served_minutes(conn, mac, voucher::billed_minute_s(conn) * 1000);
  return vouchers + client_grants::manual_pause_grant(conn, mac, keep_grant_id);
}

// What the transaction wrote, for the steps after its commit.
struct Written {
  Activation activation;
  bool voucher_was_running = false;
  std::int64_t granted_ms = 0;
};

// The running minute begins when access was granted (granted_ms), less
// what a paused voucher had served of it; a voucher already active on this
// device goes on with its minute. The first connect starts the validity;
// later ones keep its end, and a voucher sold without a validity window
// keeps its use-by deadline.
Written write_voucher(db::Connection& conn, const Device& device, const std::string& code) {
  Written w;
  const std::int64_t now = clock::now();
  const auto v = read_voucher(conn, code);
  if (!v) {
    w.activation = {.outcome = Outcome::REFUSED, .status = 404, .error = "voucher not found"};
    return w;
  }
  if (auto refused = voucher_refusal(*v, device.mac, now)) {
    w.activation = {.outcome = Outcome::REFUSED, .status = refused->status, .error = refused->error};
    return w;
  }
  const bool keeps_deadline = v->first_used_at || v->figures.validity_minutes == 0;
  VoucherFigures figures = v->figures;
  if (!keeps_deadline) figures.expires_at = checked::minutes_after(now, v->figures.validity_minutes);
  w.voucher_was_running = v->status == "active";
  w.granted_ms = clock::span_ms();
  w.activation.paused = pause_others(conn, device.mac, code, 0);
  conn.execute("UPDATE vouchers SET status='active', manual_pause=0, mac=?, client_ip=COALESCE(?, client_ip), "
               "present_at_ms=?, lease_ends_ms=?, first_used_at=COALESCE(first_used_at, ?), expires_at=?, " +
                   std::string(voucher::RESUMED_MINUTE_SQL) + " WHERE code=?",
               {device.mac, device.ip.empty() ? db::Value() : db::Value(device.ip), w.granted_ms,
                w.granted_ms + std::int64_t{fw_rules::PRESENCE_WINDOW_SECS} * 1000, now,
                figures.expires_at, w.granted_ms, w.granted_ms, w.granted_ms, w.granted_ms, code});
  w.activation.outcome = Outcome::STARTED;
  w.activation.code = code;
  w.activation.voucher = figures;
  return w;
}

Written write_grant(db::Connection& conn, const Device& device, const NamedCode& named) {
  Written w;
  client_grants::GrantRecord prior;
  const auto grant =
      client_grants::activate_grant(conn, *named.grant_vlan, named.code, device.mac, device.ip, &prior);
  if (!grant) {
    w.activation = {.outcome = Outcome::REFUSED, .status = 404, .error = "voucher not found"};
    return w;
  }
  // Its device holds the entry from here on, as a voucher's does: a loss
  // found later counts from this record.
  w.granted_ms = clock::span_ms();
  conn.execute("UPDATE client_grants SET present_at_ms=?, lease_ends_ms=? WHERE id=?",
               {w.granted_ms, w.granted_ms + std::int64_t{fw_rules::PRESENCE_WINDOW_SECS} * 1000, grant->id});
  w.activation.paused = pause_others(conn, device.mac, "", grant->id);
  w.activation.outcome = Outcome::STARTED;
  w.activation.code = grant->name;
  w.activation.grant = grant;
  return w;
}

// A code typed again on the device it runs on, at the address it runs at,
// with time left: nothing to write. No value for anything else.
std::optional<Activation> runs_here(db::Connection& conn, const Device& device, const NamedCode& named) {
  if (named.grant_vlan) {
    auto g = client_grants::running_on(conn, *named.grant_vlan, named.code, device.mac, device.ip);
    if (!g) return std::nullopt;
    return Activation{.outcome = Outcome::STARTED, .code = g->name, .grant = std::move(g)};
  }
  const auto v = read_voucher(conn, named.code);
  if (!v || v->status != "active" || v->mac != device.mac || (!device.ip.empty() && v->client_ip != device.ip) ||
      voucher_refusal(*v, device.mac, clock::now()))
    return std::nullopt;
  return Activation{.outcome = Outcome::STARTED, .code = named.code, .voucher = v->figures};
}

// What a read alone settles, so that it never waits for the write lock: a
// code that already runs on the device, and a login page's visit with
// nothing paused for absence to resume. No value: the change is judged
// again inside the write.
std::optional<Activation> settled_by_reading(const Device& device,
                                             const std::variant<NamedCode, PausedForAbsence>& which) {
  auto conn = db::open_db(true);
  if (const auto* named = std::get_if<NamedCode>(&which)) return runs_here(*conn, device, *named);
  if (something_runs(*conn, device.mac)) return Activation{.outcome = Outcome::NOTHING_TO_START, .running = true};
  if (!paused_for_absence(*conn, device.mac, std::get<PausedForAbsence>(which).central_pool, clock::now()))
    return Activation{.outcome = Outcome::NOTHING_TO_START};
  return std::nullopt;
}

// Whether the device is let through and shaped already (its mark rule and
// classes), as a code running on it has it unless something took it away
// (a rule file loaded again, renewals that failed, a tree built again):
// asked of the kernel, no tool runs. Unknown counts as not.
bool let_through_already(const Device& device) {
  return fw_rules::authorized_mac_present(device.mac).value_or(false) &&
         client_shaping::is_shaped(device.ip.empty() ? std::nullopt : std::optional<std::string>(device.ip))
             .value_or(false);
}

}  // namespace

Activation activate_code(const Device& device, const std::variant<NamedCode, PausedForAbsence>& which,
                         const std::function<void()>& once_written) {
  // A code typed again where it runs is answered from reads only while the
  // device still has what the code gives it; else it goes the whole way.
  auto settled = settled_by_reading(device, which);
  if (settled && settled->outcome == Outcome::STARTED && !let_through_already(device)) settled.reset();
  if (settled) {
    if (settled->outcome == Outcome::STARTED && once_written) once_written();
    return *settled;
  }
  // A code running on a device without its set entry bills none of the
  // time out: its loss goes on record first, as a pass that found it so
  // would put it, and what goes on running or is paused counts from there.
  const bool entry_gone = !fw_rules::authorized_mac_present(device.mac).value_or(true);
  // Until the device is let in or the rows are put back, no rebuild lets it
  // in by them.
  std::shared_lock admitting(admissions());
  auto conn = db::open_db(false);
  begin_row_change(*conn);
  const NamedCode* named = std::get_if<NamedCode>(&which);
  std::optional<NamedCode> chosen;
  if (!named) {
    if (something_runs(*conn, device.mac)) return {.outcome = Outcome::NOTHING_TO_START, .running = true};
    chosen = paused_for_absence(*conn, device.mac, std::get<PausedForAbsence>(which).central_pool, clock::now());
    if (!chosen) return {.outcome = Outcome::NOTHING_TO_START};
    named = &*chosen;
  }
  if (entry_gone) voucher::record_device_loss(*conn, device.mac, clock::span_ms());
  const Snapshot before = device_rows(*conn, device, named);
  Written w = named->grant_vlan ? write_grant(*conn, device, *named) : write_voucher(*conn, device, named->code);
  if (w.activation.outcome != Outcome::STARTED) return w.activation;
  const Snapshot after = device_rows(*conn, device, named);
  conn->commit();
  if (once_written) once_written();

  // Another device's mark rule and classes at the address stay as they are.
  const auto ip = _shaping_address(*conn, device.mac, device.ip);
  // The time the firewall took is not billed. Once the device is in, a
  // rebuild finds it by its rows: its classes need no hold.
  const auto admitted = [&] {
    if (w.activation.voucher && !w.voucher_was_running)
      voucher::start_minute_when_admitted(w.activation.code, w.granted_ms, clock::span_ms());
    admitting.unlock();
  };
  if (client_shaping::_admit(device.mac, ip, admitted)) return w.activation;
  // Refused as one change: step by step, each step's failure as its own.
  // The device is let through whole or not at all.
  const auto refused = [&](const fw_rules::FwRulesError& e, std::optional<std::string> mark_rule_of) {
    undo(*conn, device, before, after);
    Activation refusal = w.activation;
    refusal.outcome = Outcome::FIREWALL_REFUSED;
    refusal.error = e.what();
    refusal.paused = 0;
    refusal.refused_mark_rule_of = std::move(mark_rule_of);
    return refusal;
  };
  try {
    client_shaping::_admit_step_by_step(device.mac, ip, admitted);
  } catch (const client_shaping::MarkRuleRefused& e) {
    return refused(e, ip);
  } catch (const fw_rules::FwRulesError& e) {
    return refused(e, std::nullopt);
  }
  return w.activation;
}

}  // namespace quillet::quillet_portal
