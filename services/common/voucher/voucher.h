#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db.h"

namespace quillet::voucher {

// ---- The running minute ----------------------------------------------------

// A voucher's minute is billed once served, on the voucher's own clock: an
// active voucher's running minute began at minute_began_ms (older rows: at
// last_seen_at), and a paused one keeps in minute_served_ms what it had
// served of it. Times are span-clock milliseconds (clock::span_ms), which
// no wall-clock step moves.

// SET clause of a pause at the one parameter now_ms (given twice).
inline constexpr const char* PAUSED_MINUTE_SQL =
    "minute_served_ms = MAX(0, ? - COALESCE(minute_began_ms, last_seen_at * 1000, ?))";
// SET clause of an activation at the one parameter granted_ms (given four
// times), the moment the device's access was in place: an active voucher
// goes on with its minute, any other continues what it had served.
inline constexpr const char* RESUMED_MINUTE_SQL =
    "minute_began_ms = CASE WHEN status='active' THEN COALESCE(minute_began_ms, last_seen_at * 1000, ?) "
    "ELSE ? - minute_served_ms END, "
    "last_seen_at = (CASE WHEN status='active' THEN COALESCE(minute_began_ms, last_seen_at * 1000, ?) "
    "ELSE ? - minute_served_ms END) / 1000, "
    "minute_served_ms = 0";

// The length of the minute the session service bills: its billing interval
// ("session_tick_interval_s"; 60 s when unset), at least a second.
std::int64_t billed_minute_s(db::Connection& conn);

// Bills at once the whole minutes the device's paused vouchers have served
// of their running minute (a pause that came after a minute was served),
// keeping the rest; one left without minutes ends. A minute that began
// before this boot counts at most one minute. On conn, inside the
// caller's transaction. Returns how many vouchers it billed.
std::int64_t bill_served_minutes(db::Connection& conn, const std::string& mac, std::int64_t minute_ms);

// The minute of a voucher whose activation (or a pass that put its device
// back) wrote present_at_ms = granted_ms starts at admitted_ms, once the
// device can use it: the time the firewall took is not billed (the lease
// recorded with granted_ms, which began later, stays: its end is never
// later than the entry's). A voucher changed since is left alone. Never
// throws: a failure is logged.
void start_minute_when_admitted(const std::string& code, std::int64_t granted_ms, std::int64_t admitted_ms);

// Whose access a record is about: a voucher, by its code, or a remote
// unit's grant, by its id. Both follow the one rule below; each moves its
// own billed moment (a voucher's running minute, a grant's last billed
// second).
struct Holder {
  enum class Kind { Voucher, Grant };
  Kind kind = Kind::Voucher;
  std::string key;
};

// What a voucher's or grant's row says of its device's set entry:
// present_ms (present_at_ms), the last moment the device is known to have
// held it (a renewal that happened, its admission) or, once its loss of
// access is on record, the moment up to which that loss is; lease_ends_ms,
// when the entry of that renewal runs out by itself (none once a loss is
// on record, nor on rows of an earlier release).
struct EntryRecord {
  std::int64_t present_ms = 0;
  std::optional<std::int64_t> lease_ends_ms;
};

// When a device found without its entry lost it: the moment its time
// without access counts from, the same for every finder. An entry gone
// before its lease could run out (found gone first at gone_ms, or gone with
// its table) was taken away at some moment after present_ms, which counts
// as the last one served; one found gone only after its lease's end may
// have lasted until then. A record without a lease, or of another run of
// the box (its ruleset went with it), counts from present_ms. Never later
// than now_ms, unless present_ms is (a stamp of another boot).
// An entry held while the rules that let it through stopped running lost
// its access at some moment after rules_ran_ms, the last one a check found
// them running at, which counts as the last one served (never later than
// now_ms), however its entry was renewed since; a loss on record (no
// lease) no earlier than present_ms.
std::int64_t access_lost_at_ms(const EntryRecord& entry, std::int64_t gone_ms, std::int64_t now_ms,
                               std::optional<std::int64_t> rules_ran_ms = std::nullopt);

// Where the billed moment (a running minute's start, a grant's last billed
// second) that was began_ms goes on for a device let back in at now_ms
// that lost its entry at lost_ms: what it had served until then stays
// served; the time without access is not billed.
std::int64_t minute_after_loss_ms(std::int64_t began_ms, std::int64_t lost_ms, std::int64_t now_ms);

// A renewal is on record only once it happened, and a loss of access is on
// record before the access is given back: a crash between the two, or a
// database too busy for the second write, never bills time without access.
// A loss on record up to lost_ms leaves present_at_ms = lost_ms and no
// lease, so whoever finds the device still out (a second record of the
// same loss, after a crash or a retry) moves its billed moment only by the
// time out since.

// Devices of active vouchers or grants found without their entry at
// lost_ms, each with its entry record as the caller read it (taken_away:
// its table was gone, so its lease cannot have run out): in one
// transaction, each one's billed moment moves by the time without access
// until lost_ms (access_lost_at_ms) and its loss is on record up to
// lost_ms. A row changed since the read is left alone. False when nothing
// could be written (logged): then no device of them may be let back in
// yet. rules_ran_ms: the device kept its entry, but the rules stopped
// running after that moment. written, when given, tells of each device
// whether its row took the record.
struct LostAccess {
  Holder holder;
  EntryRecord entry;
  bool taken_away = false;
  std::optional<std::int64_t> rules_ran_ms;
};
bool record_losses(const std::vector<LostAccess>& lost, std::int64_t lost_ms, std::vector<bool>* written = nullptr);

// The device's active vouchers and grants, found without its set entry at
// lost_ms by a change of the customer's (a code typed again, a pause): on
// conn, inside the caller's write transaction, the loss of each that holds
// an entry record is put on record as record_losses puts it, so that what
// the change bills next leaves out the time without access.
void record_device_loss(db::Connection& conn, const std::string& mac, std::int64_t lost_ms);

// Renewals that happened at renewed_ms, whose entries run out at
// lease_ends_ms (counted from before the firewall's run), put on record in
// one transaction where present_at_ms still holds written_ms (what the
// caller's pass left there); a device let back in after its loss was on
// record (readmitted) moves its billed moment by renewed_ms - lost_ms, the
// firewall's time. Never throws: a failure is logged, and the rows keep an
// earlier record, from which a loss is counted no later than it was.
struct RenewalDone {
  Holder holder;
  std::optional<std::int64_t> written_ms;
  std::int64_t renewed_ms = 0;
  std::int64_t lease_ends_ms = 0;
  std::optional<std::int64_t> lost_ms;
};
void renewals_happened(const std::vector<RenewalDone>& renewals);

// ---- Access held ------------------------------------------------------------

// Whether an active voucher or grant holds the MAC (or the client address):
// access being ended for one code spares what another still holds.
bool mac_held(db::Connection& conn, const std::string& mac);
bool address_held(db::Connection& conn, const std::string& client_ip);

// ---- Codes ---------------------------------------------------------------

// Capital letters without I and O, then the digits 2 to 9: nothing that
// reads like another character when a customer types it.
inline constexpr std::string_view QUILLET_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t VOUCHER_CODE_LENGTH = 8;

// A failure of this library, with its short machine reason.
class VoucherError : public std::runtime_error {
 public:
  VoucherError(std::string reason, const std::string& message)
      : std::runtime_error(message), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// A fresh code from the OS random source; not checked against the database.
// Longer ones serve as secrets an operator copies by hand.
std::string generate_random_code(std::size_t length = VOUCHER_CODE_LENGTH);

// A fresh code that has no row in vouchers, checked on the caller's own
// connection (so rows the caller inserted but has not committed count as
// taken). Begins, commits and closes nothing. Throws VoucherError
// (reason "no_unique_code") when every attempt collides; query errors pass
// through as db::DbError.
std::string generate_unique_voucher_code(db::Connection& conn, int max_attempts = 10);

// Whether an operator-typed code has the form of a custom code: exactly
// eight of A-Z and 0-9. The caller trims and upper-cases first.
bool is_valid_custom_code(std::string_view code);

// A code as a person typed it, without the blanks and dashes put between
// its groups ("p2nw qtvb", "P2NW-QTVB").
std::string without_separators(std::string_view typed);

// Looks a typed code up: as typed (the caller trims it) first and, only
// when that finds nothing and something is left, without the blanks and
// dashes between its groups. The box's own codes hold neither, but remote units choose theirs
// and the box keeps them as sent ("ab-12", "CD 34"). find looks one form up
// and says whether it matched; case is the caller's. Returns the form that
// matched, else none.
std::optional<std::string> find_typed_code(std::string_view typed,
                                           const std::function<bool(const std::string& code)>& find);

// Tests only: replaces the random byte source; an empty function restores
// the OS source. Not for concurrent use with code generation.
void set_random_source(std::function<void(unsigned char* out, std::size_t size)> source);

// ---- Rate records --------------------------------------------------------
// Immutable values: every field is fixed when the record is made.

struct Rate {
  Rate(std::int64_t coins, std::int64_t minutes, std::int64_t validity_minutes, std::string name = "",
       bool active = true, bool locked = false)
      : coins(coins), minutes(minutes), validity_minutes(validity_minutes), name(std::move(name)),
        active(active), locked(locked) {}

  const std::int64_t coins;
  const std::int64_t minutes;
  const std::int64_t validity_minutes;
  const std::string name;
  const bool active;
  const bool locked;

  bool operator==(const Rate&) const = default;
};

struct RateUse {
  RateUse(Rate rate, std::int64_t count) : rate(std::move(rate)), count(count) {}

  const Rate rate;
  const std::int64_t count;

  bool operator==(const RateUse&) const = default;
};

struct RateCombo {
  RateCombo(std::int64_t total_minutes, std::int64_t total_validity_minutes, std::vector<RateUse> rates_used,
            std::int64_t coins_used, std::int64_t coins_forfeited, std::string summary)
      : total_minutes(total_minutes), total_validity_minutes(total_validity_minutes),
        rates_used(std::move(rates_used)), coins_used(coins_used), coins_forfeited(coins_forfeited),
        summary(std::move(summary)) {}

  const std::int64_t total_minutes;
  const std::int64_t total_validity_minutes;
  const std::vector<RateUse> rates_used;
  const std::int64_t coins_used;
  const std::int64_t coins_forfeited;
  const std::string summary;

  bool operator==(const RateCombo&) const = default;
};

// ---- Solver --------------------------------------------------------------

// At most this many coins of one call take part in a combination.
inline constexpr std::int64_t MAX_COINS_PER_TX = 50;

// The combination of the active rates (each usable any number of times)
// that buys the most minutes for `coins`. Ties go to the earlier rate in
// `rates`; dropping a coin wins over a rate that only equals it. Every
// inserted coin that buys nothing counts as forfeited.
RateCombo find_optimal_combo(std::int64_t coins, const std::vector<Rate>& rates);

// What the same coins buy as a new voucher; no coins give an empty summary.
RateCombo compute_extend(std::int64_t coins_inserted, const std::vector<Rate>& rates);

}  // namespace quillet::voucher

template <>
struct std::hash<quillet::voucher::Rate> {
  std::size_t operator()(const quillet::voucher::Rate& r) const noexcept;
};
template <>
struct std::hash<quillet::voucher::RateUse> {
  std::size_t operator()(const quillet::voucher::RateUse& u) const noexcept;
};
template <>
struct std::hash<quillet::voucher::RateCombo> {
  std::size_t operator()(const quillet::voucher::RateCombo& c) const noexcept;
};
