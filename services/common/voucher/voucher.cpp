/*
 * Generates and checks voucher codes, and keeps what vouchers and client grants are billed in step
 * with the time their devices had access. The billed moment lives in the database rows, so
 * corrections for late admission, loss and renewal are UPDATEs that shift it while present_at_ms
 * still holds the value the caller knows. A loss goes through access_lost_at_ms, which finds when
 * access ended, and then record_loss, which moves the billed moment. It has to be on record before
 * the device is let back in, and a renewal goes on record after it happened. Hash functions for
 * the rate records come last.
 */
#include "voucher/voucher.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>
#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::voucher {

static_assert(QUILLET_ALPHABET.size() == 32, "one random byte must map evenly onto the alphabet");

namespace {

// A function-local static is built on first use, so no start-up order between source files
// matters. While it is empty, random_bytes uses the OS source.
std::function<void(unsigned char*, std::size_t)>& random_source() {
  static std::function<void(unsigned char*, std::size_t)> source;
  return source;
}

void random_bytes(unsigned char* out, std::size_t size) {
  if (random_source()) return random_source()(out, size);
  // RAND_bytes is seeded from the kernel and safe to call from any thread.
  if (RAND_bytes(out, static_cast<int>(size)) != 1)
    throw VoucherError("random_failed", "The system random source failed");
}

}  // namespace

void set_random_source(std::function<void(unsigned char*, std::size_t)> source) {
  random_source() = std::move(source);
}

// Byte 37, for example, gives 37 % 32 = 5, which is 'F'. A length of 0 gives an empty code.
std::string generate_random_code(std::size_t length) {
  std::vector<unsigned char> bytes(length);
  random_bytes(bytes.data(), bytes.size());
  std::string code;
  code.reserve(length);
  // 256 is a multiple of 32, so the low five bits are uniform.
  for (unsigned char b : bytes) code += QUILLET_ALPHABET[b % QUILLET_ALPHABET.size()];
  return code;
}

// The lookup reserves nothing: a code counts as taken once a row with it is visible on conn. With
// max_attempts of 0 or less the loop never runs and the call throws at once.
std::string generate_unique_voucher_code(db::Connection& conn, int max_attempts) {
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    std::string code = generate_random_code();
    if (!conn.execute("SELECT 1 FROM vouchers WHERE code = ?", {code}).fetchone()) return code;
  }
  throw VoucherError("no_unique_code",
                     fmt::format("Could not generate a unique voucher code in {} attempts", max_attempts));
}

namespace {

// The column name is pasted into the SQL because a name cannot be bound as a parameter, so pass
// fixed column names here, never input. The value is bound twice, once for each table.
bool held(db::Connection& conn, std::string_view column, const std::string& value) {
  const std::string sql = fmt::format(
      "SELECT 1 FROM vouchers WHERE status='active' AND lower({0})=lower(?) "
      "UNION ALL SELECT 1 FROM client_grants WHERE status='active' AND lower({0})=lower(?) LIMIT 1",
      column);
  return conn.execute(sql, {value, value}).fetchone().has_value();
}

}  // namespace

std::int64_t billed_minute_s(db::Connection& conn) {
  const auto row = conn.execute("SELECT value FROM config WHERE key = 'session_tick_interval_s'").fetchone();
  // A missing row or a value read_int cannot read gives 60, while a stored 0 or negative number is
  // raised to 1.
  const auto stored = row ? text::read_int(row->get_text("value").value_or("")) : std::nullopt;
  return stored ? std::max<std::int64_t>(stored->value, 1) : 60;
}

std::int64_t bill_served_minutes(db::Connection& conn, const std::string& mac, std::int64_t minute_ms) {
  // A zero minute would make the SQL divisions below yield NULL and spoil minutes_used.
  if (mac.empty() || minute_ms <= 0) return 0;
  const db::Value m(minute_ms);
  // A minute that began before this boot is measured across a power cut on
  // the wall clocks of two boots: it counts at most one minute.
  conn.execute("UPDATE vouchers SET minute_served_ms = MIN(minute_served_ms, ?) WHERE mac = ? AND status = 'paused' "
               "AND COALESCE(minute_began_ms, last_seen_at * 1000) < ?",
               {m, mac, clock::span_boot_ms()});
  // This must follow the cap above, which leaves at most one whole minute to bill on the rows it
  // touches. All right-hand sides read the row as it was before the update, so the three CASE and
  // MIN expressions agree. With a 60000 ms minute, 130000 ms served and 5 of 10 minutes used, the
  // row goes to 7 used and keeps 10000 ms. With 9 of 10 used it stops at 10, expires and keeps
  // nothing.
  return conn
      .execute("UPDATE vouchers SET minutes_used = MIN(minutes_total, minutes_used + minute_served_ms / ?), "
               "status = CASE WHEN minutes_used + minute_served_ms / ? >= minutes_total THEN 'expired' ELSE status END, "
               "minute_served_ms = CASE WHEN minutes_used + minute_served_ms / ? >= minutes_total THEN 0 "
               "ELSE minute_served_ms % ? END "
               "WHERE mac = ? AND status = 'paused' AND minute_served_ms >= ?",
               {m, m, m, m, mac, m})
      .rowcount();
}

namespace {

// Runs one change of a voucher row in a write transaction of its own; a
// failure is logged with what it left undone.
void change_row(const std::string& code, const char* undone, const std::string& sql, const db::Params& params) {
  try {
    auto conn = db::open_db(false);
    conn->executescript("BEGIN IMMEDIATE");
    conn->execute(sql, params);
    conn->commit();
  } catch (const std::exception& e) {
    logging::warning("voucher {}: {}: {}", code, undone, e.what());
  }
}

}  // namespace

// A grant at 1000000 admitted at 1003000 moves the minute's start 3000 ms later. The update also
// sets present_at_ms to admitted_ms, so repeating the call with the same granted_ms matches no row
// and cannot shift the minute twice.
void start_minute_when_admitted(const std::string& code, std::int64_t granted_ms, std::int64_t admitted_ms) {
  if (admitted_ms <= granted_ms) return;
  // The access is in place; only the firewall's moment is billed.
  change_row(code, "minute start not moved to its admission",
             "UPDATE vouchers SET minute_began_ms = minute_began_ms + ?, "
             "last_seen_at = (minute_began_ms + ?) / 1000, present_at_ms = ? "
             "WHERE code=? AND status='active' AND present_at_ms IS ?",
             {admitted_ms - granted_ms, admitted_ms - granted_ms, admitted_ms, code, granted_ms});
}

// Take present_ms 100000, a lease end of 160000 and now_ms 200000, all within this run. Found gone
// at 150000, the entry counts as lost at 100000; found gone at 170000, it counts as lost at
// 160000.
std::int64_t access_lost_at_ms(const EntryRecord& entry, std::int64_t gone_ms, std::int64_t now_ms,
                               std::optional<std::int64_t> rules_ran_ms) {
  if (rules_ran_ms) {
    // A loss already on record (no lease) is accounted up to present_ms.
    const std::int64_t ran_ms = entry.lease_ends_ms ? *rules_ran_ms : std::max(*rules_ran_ms, entry.present_ms);
    return std::min(ran_ms, now_ms);
  }
  const std::int64_t present_ms = entry.present_ms;
  // Besides choosing the fallback, this ensures present_ms <= now_ms for the clamp below, whose
  // result is undefined when its lower bound exceeds its upper one.
  if (!entry.lease_ends_ms || present_ms < clock::span_run_start_ms() || present_ms > now_ms) return present_ms;
  if (gone_ms < *entry.lease_ends_ms) return present_ms;
  return std::clamp(*entry.lease_ends_ms, present_ms, now_ms);
}

// A minute begun at 100000, lost at 130000 and resumed at 190000 now begins at 160000, so the 30 s
// served still count. A loss before the minute began leaves nothing served, and the minute starts
// at now_ms.
std::int64_t minute_after_loss_ms(std::int64_t began_ms, std::int64_t lost_ms, std::int64_t now_ms) {
  return now_ms - std::max<std::int64_t>(0, lost_ms - began_ms);
}

namespace {

// The table of a holder's rows, and the column that names one.
std::string table_of(const Holder& holder) {
  return holder.kind == Holder::Kind::Voucher ? "vouchers" : "client_grants";
}
std::string key_of(const Holder& holder) { return holder.kind == Holder::Kind::Voucher ? "code" : "id"; }

// Moves the holder's billed moment so that the time without access, from
// from_ms until lost_ms, is not billed, and puts the loss on record up to
// lost_ms. A grant's billed second is rounded up: never a part of a second
// without access billed. A grant billed beyond from_ms (its passes bill
// every few seconds while nothing tells them the rules stopped) gets those
// seconds back.
bool record_loss(db::Connection& conn, const LostAccess& device, std::int64_t from_ms, std::int64_t lost_ms) {
  // IS matches NULL with NULL, which = would not, so a row without a lease can still be recognised
  // as unchanged.
  constexpr const char* WHERE_AS_READ = " AND status='active' AND present_at_ms IS ? AND lease_ends_ms IS ?";
  const std::int64_t present = device.entry.present_ms;
  const std::optional<std::int64_t>& lease = device.entry.lease_ends_ms;
  if (device.holder.kind == Holder::Kind::Voucher) {
    // The same sum as minute_after_loss_ms, with from_ms as the loss and lost_ms as now. It is
    // written out for both columns because last_seen_at cannot see the minute_began_ms set in the
    // same UPDATE.
    constexpr const char* MINUTE = "? - MAX(0, ? - COALESCE(minute_began_ms, last_seen_at * 1000))";
    return conn
               .execute(std::string("UPDATE vouchers SET minute_began_ms = ") + MINUTE + ", last_seen_at = (" +
                            MINUTE + ") / 1000, present_at_ms = ?, lease_ends_ms = NULL WHERE code=?" + WHERE_AS_READ,
                        {lost_ms, from_ms, lost_ms, from_ms, lost_ms, device.holder.key, present, lease})
               .rowcount() > 0;
  }
  // With from_ms 130000 and lost_ms 190000, a grant billed up to second 133 gets 3 s back in
  // used_s and goes on from 190. One billed up to 128 keeps used_s and goes on from 188, so its 2
  // s served but not yet billed still count.
  return conn
             .execute(std::string("UPDATE client_grants SET used_s = MAX(0, used_s - MAX(0, last_seen_at - (? + 999) / "
                                  "1000)), last_seen_at = (? - MAX(0, ? - last_seen_at * 1000) + 999) / 1000, "
                                  "present_at_ms = ?, lease_ends_ms = NULL WHERE id=?") +
                          WHERE_AS_READ,
                      {from_ms, lost_ms, from_ms, lost_ms, device.holder.key, present, lease})
             .rowcount() > 0;
}

void record_renewal(db::Connection& conn, const RenewalDone& r) {
  const std::optional<std::int64_t>& written = r.written_ms;
  // Without a loss on record, the billed moment stays put and just the entry record is renewed.
  if (!r.lost_ms) {
    conn.execute("UPDATE " + table_of(r.holder) + " SET present_at_ms = ?, lease_ends_ms = ? WHERE " +
                     key_of(r.holder) + "=? AND status='active' AND present_at_ms IS ?",
                 {r.renewed_ms, r.lease_ends_ms, r.holder.key, written});
    return;
  }
  // The time from the recorded loss to the renewal is still unbilled time without access. A
  // voucher moves by these milliseconds, a grant by whole seconds rounded up: 1200 ms becomes 2 s.
  const std::int64_t firewall_ms = r.renewed_ms - *r.lost_ms;
  if (r.holder.kind == Holder::Kind::Voucher)
    conn.execute("UPDATE vouchers SET minute_began_ms = minute_began_ms + ?, "
                 "last_seen_at = (minute_began_ms + ?) / 1000, present_at_ms = ?, lease_ends_ms = ? "
                 "WHERE code=? AND status='active' AND present_at_ms IS ?",
                 {firewall_ms, firewall_ms, r.renewed_ms, r.lease_ends_ms, r.holder.key, written});
  else
    conn.execute("UPDATE client_grants SET last_seen_at = last_seen_at + (MAX(0, ?) + 999) / 1000, "
                 "present_at_ms = ?, lease_ends_ms = ? WHERE id=? AND status='active' AND present_at_ms IS ?",
                 {firewall_ms, r.renewed_ms, r.lease_ends_ms, r.holder.key, written});
}

std::vector<bool> record_losses_on(db::Connection& conn, const std::vector<LostAccess>& lost, std::int64_t lost_ms) {
  std::vector<bool> written;
  for (const auto& device : lost) {
    // Passing present_ms as the moment found gone keeps a taken-away entry from being credited up
    // to its lease's end. Otherwise lost_ms serves as both the moment found gone and the present.
    const std::int64_t from_ms = access_lost_at_ms(
        device.entry, device.taken_away ? device.entry.present_ms : lost_ms, lost_ms, device.rules_ran_ms);
    written.push_back(record_loss(conn, device, from_ms, lost_ms));
  }
  return written;
}

}  // namespace

// The flags in written follow the order of lost. They are assigned after the commit, so an empty
// list or a failure leaves *written as it was.
bool record_losses(const std::vector<LostAccess>& lost, std::int64_t lost_ms, std::vector<bool>* written) {
  if (lost.empty()) return true;
  try {
    auto conn = db::open_db(false);
    // Taking the write lock at the start keeps other writers from changing a row between the
    // updates of this batch.
    conn->executescript("BEGIN IMMEDIATE");
    auto rows = record_losses_on(*conn, lost, lost_ms);
    conn->commit();
    if (written) *written = std::move(rows);
    return true;
  } catch (const std::exception& e) {
    logging::warning("loss of access of {} device(s) not on record, they stay out for now: {}", lost.size(),
                     e.what());
    return false;
  }
}

void record_device_loss(db::Connection& conn, const std::string& mac, std::int64_t lost_ms) {
  if (mac.empty()) return;
  std::vector<LostAccess> lost;
  // Rows without present_at_ms are left out here, which is what allows the loop below to
  // dereference that column unchecked.
  constexpr const char* ACTIVE_WITH_RECORD =
      " WHERE lower(mac) = lower(?) AND status = 'active' AND present_at_ms IS NOT NULL";
  for (const auto& [kind, select] :
       {std::pair{Holder::Kind::Voucher, "SELECT code AS holder, present_at_ms, lease_ends_ms FROM vouchers"},
        std::pair{Holder::Kind::Grant, "SELECT id AS holder, present_at_ms, lease_ends_ms FROM client_grants"}})
    for (const auto& row : conn.execute(std::string(select) + ACTIVE_WITH_RECORD, {mac}).fetchall())
      lost.push_back({{kind, row.get_text("holder").value_or("")},
                      {*row.get_int("present_at_ms"), row.get_int("lease_ends_ms")}});
  record_losses_on(conn, lost, lost_ms);
}

void renewals_happened(const std::vector<RenewalDone>& renewals) {
  if (renewals.empty()) return;
  try {
    auto conn = db::open_db(false);
    conn->executescript("BEGIN IMMEDIATE");
    // An exception at one renewal skips the commit for the whole batch, not just for that row.
    for (const auto& r : renewals) record_renewal(*conn, r);
    conn->commit();
  } catch (const std::exception& e) {
    logging::warning("{} renewal(s) not on record: {}", renewals.size(), e.what());
  }
}

// An empty MAC, like an empty address below, counts as held by nobody, even if active rows store
// an empty value.
bool mac_held(db::Connection& conn, const std::string& mac) { return !mac.empty() && held(conn, "mac", mac); }

bool address_held(db::Connection& conn, const std::string& client_ip) {
  return !client_ip.empty() && held(conn, "client_ip", client_ip);
}

std::string without_separators(std::string_view typed) {
  std::string out;
  // The cast matters: isspace is undefined for a negative char, which bytes beyond ASCII can be.
  for (char c : typed)
    if (c != '-' && !std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

std::optional<std::string> find_typed_code(std::string_view typed,
                                           const std::function<bool(const std::string& code)>& find) {
  const std::string as_typed(typed);
  if (find(as_typed)) return as_typed;
  const std::string joined = without_separators(as_typed);
  // Input made up of separators alone leaves nothing to look up, and input without them would
  // repeat the first lookup.
  if (!joined.empty() && joined != as_typed && find(joined)) return joined;
  return std::nullopt;
}

// Wider than the alphabet of generated codes: I, O, 0 and 1 are accepted, so "PROMO100" passes.
// Lower case is refused.
bool is_valid_custom_code(std::string_view code) {
  if (code.size() != VOUCHER_CODE_LENGTH) return false;
  for (char c : code) {
    if (c >= 'A' && c <= 'Z') continue;
    if (c >= '0' && c <= '9') continue;
    return false;
  }
  return true;
}

}  // namespace quillet::voucher

namespace {

// The old seed feeds into each step, so the order of the calls matters and swapped field values
// generally hash differently.
void mix(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

// Hash no field that operator== ignores, or equal rates could land in different buckets.
std::size_t std::hash<quillet::voucher::Rate>::operator()(const quillet::voucher::Rate& r) const noexcept {
  std::size_t seed = 0;
  mix(seed, std::hash<std::int64_t>{}(r.coins));
  mix(seed, std::hash<std::int64_t>{}(r.minutes));
  mix(seed, std::hash<std::int64_t>{}(r.validity_minutes));
  mix(seed, std::hash<std::string>{}(r.name));
  mix(seed, std::hash<bool>{}(r.active));
  mix(seed, std::hash<bool>{}(r.locked));
  return seed;
}

std::size_t std::hash<quillet::voucher::RateUse>::operator()(const quillet::voucher::RateUse& u) const noexcept {
  std::size_t seed = 0;
  mix(seed, std::hash<quillet::voucher::Rate>{}(u.rate));
  mix(seed, std::hash<std::int64_t>{}(u.count));
  return seed;
}

std::size_t std::hash<quillet::voucher::RateCombo>::operator()(const quillet::voucher::RateCombo& c) const noexcept {
  std::size_t seed = 0;
  mix(seed, std::hash<std::int64_t>{}(c.total_minutes));
  mix(seed, std::hash<std::int64_t>{}(c.total_validity_minutes));
  // Uses are mixed in list order, in line with the vector comparison in operator==, which also
  // treats a reordered list as different.
  for (const auto& u : c.rates_used) mix(seed, std::hash<quillet::voucher::RateUse>{}(u));
  mix(seed, std::hash<std::int64_t>{}(c.coins_used));
  mix(seed, std::hash<std::int64_t>{}(c.coins_forfeited));
  mix(seed, std::hash<std::string>{}(c.summary));
  return seed;
}
