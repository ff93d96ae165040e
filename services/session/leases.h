#pragma once

// Renewing the presence leases of the clients a pass found present, and the
// end of a billing pass that the data plane follows.

#include <exception>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db.h"
#include "session/presence.h"
#include "session/teardown.h"

namespace quillet::quillet_session {

struct Renewal {
  std::string mac;
  // What the failure line names the client by (voucher code, grant name).
  std::string label;
};

using RenewalFailure = std::function<void(const Renewal&, const std::string& error)>;

// Renews for IDLE_TIMEOUT_S, in one nft transaction, the lease of every
// renewal. When the transaction is refused, each MAC is renewed on its own
// so that one bad MAC costs only its own lease; on_failure hears of each
// one that failed. Returns the MACs it set out to renew.
std::set<std::string> renew_leases(const std::vector<Renewal>& renewals, const RenewalFailure& on_failure);

// The leases the box owes its clients. A pass that could not tell who is
// present renews nobody and leaves the leases of the last renewal to lapse;
// that lapse is the box's own doing, not an absence, so until a pass renews
// again those MACs count as still holding their lease.
class LeaseLedger {
 public:
  void renewed(std::set<std::string> macs);
  void missed() { owed_ = true; }
  // A pass that could not read its rows renews the clients of the last
  // renewal that are present now (owed when presence is unknown): the
  // box's own trouble never ends a present customer's lease.
  void carry_over(const Presence& presence, const RenewalFailure& on_failure);
  // Adds the owed MACs to the authorized set the pass read.
  void excuse(Presence& presence) const;

 private:
  std::set<std::string> last_renewed_;
  bool owed_ = false;
};

// Opens the write transaction in which a pass reads presence and the rows
// it judges and writes what it decided, so that no other writer's change
// can come between its judgement and its write. Waits for the lock as any
// write does.
void begin_judging(db::Connection& conn);

// Test seam: runs as a pass is about to take its write lock.
inline std::function<void()> _before_judging;
// Test seam: runs between a pass's read of its rows and its first write.
inline std::function<void()> _between_read_and_write;

// What a pass's row changes leave for the data plane.
struct PassWrites {
  std::vector<Ending> endings;
  std::vector<Renewal> renewals;
};

// Runs write (the pass's row changes) on conn, ends the access of the
// clients whose rows ended (sparing what others hold) and renews the leases
// of the clients it kept, then commits. The data plane changes while the
// pass still holds the write lock: the portal puts a MAC in the set and
// writes its row under that lock, so an activation never falls between an
// ending's row and its removal, and no client paused or revoked since the
// pass read it gets its lease back. When write or the commit fails,
// everything is rolled back (nobody is billed, nothing ends), the clients
// of present_at_read (active and present when the pass read its rows) keep
// their lease all the same, and the failure is thrown on. ledger hears what
// was renewed, or that nothing could be (presence unknown to the pass).
void finish_pass(db::Connection& conn, const std::function<PassWrites()>& write,
                 const std::function<std::vector<Renewal>()>& present_at_read, const Presence& presence,
                 LeaseLedger& ledger, const RenewalFailure& on_failure);

}  // namespace quillet::quillet_session
