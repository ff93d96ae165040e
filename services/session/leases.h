#pragma once

// Renewing the presence leases of the clients a pass found present.

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace quillet::quillet_session {

struct Renewal {
  std::string mac;
  // The voucher code or grant id that holds the lease.
  std::string key;
  // What the failure line names the client by (voucher code, grant name).
  std::string label;
};

// Renews for IDLE_TIMEOUT_S, in one nft transaction, the lease of every
// renewal whose key is still among active_keys: a client revoked or logged
// out after the pass read its row must not get its lease back. When the
// transaction is refused, each MAC is renewed on its own so that one bad
// MAC costs only its own lease; on_failure hears of each one that failed.
void renew_leases(const std::vector<Renewal>& renewals, const std::set<std::string>& active_keys,
                  const std::function<void(const Renewal&, const std::string& error)>& on_failure);

}  // namespace quillet::quillet_session
