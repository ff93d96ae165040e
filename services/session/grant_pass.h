#pragma once

// One pass over the remote units' grants: bill present clients the seconds
// served since their last billed moment (at most their lease, and none
// without their set entry), renew their leases, pause the ones that left,
// end the ones whose seconds or validity ran out.

#include <cstdint>
#include <vector>

#include "platform/db.h"
#include "session/gone_entries.h"
#include "session/leases.h"
#include "session/presence.h"
#include "session/teardown.h"

namespace quillet::quillet_session {

struct GrantCounters {
  int billed = 0;
  int to_paused = 0;
  int to_expired = 0;
  bool any() const { return billed || to_paused || to_expired; }
  bool operator==(const GrantCounters&) const = default;
};

struct GrantRows {
  std::vector<db::Row> active;
  std::vector<db::Row> lapsed_idle_or_paused;
};
GrantRows read_grant_rows(db::Connection& conn, std::int64_t now);

struct GrantOutcome {
  GrantCounters counters;
  std::vector<Ending> endings;
  std::vector<Renewal> renewals;
  // What the pass wrote of each renewal's grant.
  std::vector<Sighting> sightings;
};
// Every write is conditioned on the row as it was read. A present device
// found without its entry is billed only up to the moment it lost it
// (gone: when earlier passes first found it so), and that loss is on
// record before the pass gives it back.
GrantOutcome settle_grants(db::Connection& conn, const GrantRows& rows, const Presence& presence, std::int64_t now,
                           std::int64_t elapsed_s, const GoneEntries& gone = GoneEntries("id"));
// The leases the pass renews when its writes fail: the active grants it
// would have billed, present and in the set at its read (one without its
// entry stays out until a pass can put its loss on record).
std::vector<Renewal> present_grants(const GrantRows& rows, const Presence& presence, std::int64_t now);

// The whole pass: its rows read, then presence, then its writes in one
// short write transaction, and the data plane after the commit; a row
// without a billed moment pays elapsed_s. Throws when a statement or the
// commit fails (nothing is committed then, but the present clients' leases
// are renewed).
void tick_grants(std::int64_t elapsed_s);

}  // namespace quillet::quillet_session
