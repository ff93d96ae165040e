#pragma once

// One pass over the vouchers: bill present customers, renew their leases,
// pause the ones that left, end the ones whose time ran out.

#include <cstdint>
#include <string>
#include <optional>
#include <vector>

#include "platform/db.h"
#include "session/gone_entries.h"
#include "session/leases.h"
#include "session/presence.h"
#include "session/teardown.h"

namespace quillet::quillet_session {

struct VoucherCounters {
  int active_incremented = 0;
  int active_to_paused = 0;
  int active_to_expired_validity = 0;
  int active_to_expired_usage = 0;
  int paused_to_expired = 0;
  int pending_to_expired = 0;
  bool any() const;
  bool operator==(const VoucherCounters&) const = default;
};

// The rows a pass works on, read before any of them is changed.
struct VoucherRows {
  std::vector<db::Row> active;
  std::vector<db::Row> paused;
  std::vector<db::Row> stale_pending;
};
VoucherRows read_voucher_rows(db::Connection& conn, std::int64_t now);

// Which vouchers a pass bills: on a billing pass, those whose running
// minute has lasted interval_s, or that have none. The running minute began
// at minute_began_ms (rows from before that column: at last_seen_at). A
// minute is billed once it has been served, and the next one begins where
// it ended, so each voucher is billed on its own clock (a pass far behind
// starts the next minute afresh); the voucher whose last paid minute that
// was ends in the same pass. Times in span-clock milliseconds.
struct Billing {
  bool pass = false;
  std::int64_t interval_s = 0;
  bool due(std::optional<std::int64_t> minute_began_ms, std::int64_t now_ms) const;
  // Where the voucher's next minute begins once the running one is billed.
  std::int64_t next_minute_at(std::optional<std::int64_t> minute_began_ms, std::int64_t now_ms) const;
  // The stored interval may be anything: held within a range that leaves
  // room for the sums made with it.
  std::int64_t interval_ms() const;
};

// When the active voucher's running minute began, in milliseconds.
std::optional<std::int64_t> minute_began_ms(const db::Row& voucher);

// The status changes written (not yet committed) and the data-plane work
// they leave for after the commit.
struct VoucherOutcome {
  VoucherCounters counters;
  std::vector<Ending> endings;
  std::vector<Renewal> renewals;
  // The renewals whose device had lost its entry.
  std::vector<Readmission> readmissions;
  // What the pass wrote of each renewal's voucher.
  std::vector<Sighting> sightings;
  // When the first present voucher on its last paid minute runs out
  // (span-clock milliseconds).
  std::optional<std::int64_t> last_minute_ends_at;
};
// A pass's moment: on the wall clock for validity, on the span clock for
// the running minutes.
struct PassTime {
  std::int64_t now;
  std::int64_t span_ms;
};

// Every write is conditioned on the row as it was read, so a voucher that
// another service changed in the meantime is left as that service left it
// (for the next pass).
VoucherOutcome settle_vouchers(db::Connection& conn, const VoucherRows& rows, const Presence& presence,
                               const PassTime& at, const Billing& billing,
                               const GoneEntries& gone = GoneEntries("code"));
// The leases the pass renews when its writes fail: the active vouchers it
// would have let stay on, present and in the set at its read (one without
// its entry stays out until a pass can put its loss on record).
std::vector<Renewal> present_vouchers(const VoucherRows& rows, const Presence& presence, std::int64_t now);

// The whole pass: its rows read, then presence, then its writes in one
// short write transaction, and the data plane after the commit. Throws when
// a statement or the commit fails (nothing is committed then, but the
// present customers' leases are renewed); a database that cannot be opened
// or read is logged here.
// Returns when (span-clock milliseconds) the first present voucher that it
// left on its last paid minute runs out, so that the loop can end it then.
std::optional<std::int64_t> tick(bool bill = true, std::int64_t interval_s = 0);

}  // namespace quillet::quillet_session
