#include "session/leases.h"

#include "fw_rules/fw_rules.h"
#include "session/config.h"

namespace quillet::quillet_session {

void renew_leases(const std::vector<Renewal>& all, const std::set<std::string>& active_keys,
                  const std::function<void(const Renewal&, const std::string& error)>& on_failure) {
  std::vector<Renewal> renewals;
  std::vector<std::string> macs;
  for (const auto& renewal : all) {
    if (!active_keys.count(renewal.key)) continue;
    renewals.push_back(renewal);
    macs.push_back(renewal.mac);
  }
  if (renewals.empty()) return;
  try {
    fw_rules::refresh_authorized_macs(macs, IDLE_TIMEOUT_S);
    return;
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
}

}  // namespace quillet::quillet_session
