#include "session/leases.h"

#include "fw_rules/fw_rules.h"
#include "session/config.h"

namespace quillet::quillet_session {

std::set<std::string> renew_leases(const std::vector<Renewal>& renewals, const RenewalFailure& on_failure) {
  std::vector<std::string> macs;
  for (const auto& renewal : renewals) macs.push_back(renewal.mac);
  if (renewals.empty()) return {};
  try {
    fw_rules::refresh_authorized_macs(macs, IDLE_TIMEOUT_S);
    return {macs.begin(), macs.end()};
  } catch (const std::exception&) {
    // Find out which lease it was; the others are renewed on their own.
  }
  for (const auto& renewal : renewals) {
    try {
      fw_rules::refresh_authorized_mac(renewal.mac, IDLE_TIMEOUT_S);
    } catch (const std::exception& e) {
      on_failure(renewal, e.what());
    }
  }
  return {macs.begin(), macs.end()};
}

void LeaseLedger::renewed(std::set<std::string> macs) {
  last_renewed_ = std::move(macs);
  owed_ = false;
}

void LeaseLedger::carry_over(const Presence& presence, const RenewalFailure& on_failure) {
  if (!presence.known) return missed();
  std::vector<Renewal> renewals;
  for (const auto& mac : last_renewed_)
    if (presence.present(mac)) renewals.push_back({mac, mac});
  renewed(renew_leases(renewals, on_failure));
}

void LeaseLedger::excuse(Presence& presence) const {
  if (owed_ && presence.known) presence.authorized.insert(last_renewed_.begin(), last_renewed_.end());
}

void begin_judging(db::Connection& conn) {
  if (_before_judging) _before_judging();
  conn.executescript("BEGIN IMMEDIATE");
}

void finish_pass(db::Connection& conn, const std::function<PassWrites()>& write,
                 const std::function<std::vector<Renewal>()>& present_at_read, const Presence& presence,
                 LeaseLedger& ledger, const RenewalFailure& on_failure) {
  std::set<std::string> renewed;
  std::exception_ptr failure;
  try {
    if (_between_read_and_write) _between_read_and_write();
    PassWrites done = write();
    spare_held_access(conn, done.endings);
    for (const auto& ending : done.endings) end_access(ending);
    renewed = renew_leases(done.renewals, on_failure);
    conn.commit();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      conn.rollback();
      conn.close();
    } catch (const std::exception&) {
      // Closing without the commit rolls back all the same.
    }
    renewed = renew_leases(present_at_read(), on_failure);
  } else {
    conn.close();
  }
  if (presence.known)
    ledger.renewed(std::move(renewed));
  else
    ledger.missed();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quillet::quillet_session
