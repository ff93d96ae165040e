#pragma once

// Renewing the presence leases of the clients a pass found present, and the
// end of a pass that the data plane follows.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/db.h"
#include "session/presence.h"
#include "session/teardown.h"
#include "voucher/voucher.h"

namespace quillet::quillet_session {

struct Renewal {
  std::string mac;
  // What the failure line names the client by (voucher code, grant name).
  std::string label;
  // The address its row was shaped at; none for a lease kept without a row.
  std::optional<std::string> client_ip = std::nullopt;
};

// A present device of an active voucher that had lost its entry (a pass
// that could not run, a restarted service): the pass puts its loss on
// record, then puts it back, with its shaping, before it ends anyone's
// access.
struct Readmission {
  std::string mac;
  std::optional<std::string> client_ip;
};

// A present voucher or grant whose lease the pass renews. written_ms is
// what its present_at_ms holds once the pass committed: the last renewal
// that happened, or, for a device let back in (lost_ms), its loss on
// record up to lost_ms. Only a renewal that happened is put on record,
// after it.
struct Sighting {
  std::string mac;
  voucher::Holder holder;
  std::optional<std::int64_t> written_ms;
  std::optional<std::int64_t> lost_ms;
};

using RenewalFailure = std::function<void(const Renewal&, const std::string& error)>;

// Renews for IDLE_TIMEOUT_S, in one nft transaction, the lease of every
// renewal, adding the entry of one that has none. When the transaction is
// refused, each MAC is renewed on its own so that one bad MAC costs only
// its own lease; on_failure hears of each one that failed. Returns the
// MACs whose renewal failed.
std::set<std::string> renew_leases(const std::vector<Renewal>& renewals, const RenewalFailure& on_failure);

// A pass that could not read or write its rows takes no decision: every
// device in the set that is present keeps its lease, as the set shows it,
// whatever this process remembers.
void keep_present_leases(const Presence& presence, const RenewalFailure& on_failure);

// Test seam: runs between a pass's readings (rows, then presence) and its
// write transaction.
inline std::function<void()> _between_read_and_write;
// Test seam: runs after a pass's commit, before its data-plane steps.
inline std::function<void()> _after_commit;

// What a pass's row changes leave for the data plane.
struct PassWrites {
  std::vector<Ending> endings;
  std::vector<Renewal> renewals;
  // Set entries whose device no active voucher or grant holds.
  std::vector<std::string> unheld;
  // The renewals whose device had lost its entry.
  std::vector<Readmission> readmissions;
  // What the pass wrote of the renewals' vouchers and grants.
  std::vector<Sighting> sightings;
};

// Runs write (the pass's row changes) in a short write transaction of its
// own, then, once committed, first renews the leases of the clients kept
// and puts the renewals that happened on record (a readmitted one also
// gets its shaping back and its minute's start moved to its return, and
// so does any renewed one found without it), then
// ends the access of the clients whose rows
// ended (sparing what others hold) and removes the unheld entries. No transaction is open while nft or tc
// runs: the rows were read before presence, and write changes only rows
// still as read, so no row is judged against a reading older than its last
// change. Once done, what it touched follows the rows as they are then: a
// MAC or address it took out that an active row holds by then (a connect
// committed meanwhile) is put back, and a lease it renewed that no active
// row holds any more (a logout committed meanwhile) is taken out. When
// write or the commit
// fails, nothing is written and the clients of present_at_read (active,
// present and in the set at the read) keep their lease; one without its
// entry stays out until a pass puts its loss on record. The failure is
// thrown on.
void finish_pass(const std::function<PassWrites(db::Connection&)>& write,
                 const std::function<std::vector<Renewal>()>& present_at_read, const RenewalFailure& on_failure);

}  // namespace quillet::quillet_session
