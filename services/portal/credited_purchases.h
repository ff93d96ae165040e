#pragma once

// Each client's last credited purchase and the code it bought, as a row
// written in the transaction that stores the code: the purchase's page
// learns its coins were saved however many restarts came between (a Done
// or a poll after a power cut), and the device's list of codes opens the
// one that page bought.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db.h"
#include "portal/coin_sessions.h"
#include "portal/coin_token.h"

namespace quillet::quillet_portal {

// Records on conn, inside the credit, that the client's session bought
// voucher_code; it replaces the client's earlier record.
void remember_credited_purchase(db::Connection& conn, const std::string& client, const PayingSession& session,
                                const std::string& voucher_code);
// The id of the client's last credited purchase, told only to that
// purchase's own page; none when the record cannot be read (logged).
std::optional<std::int64_t> credited_purchase(const std::string& client, const Asker& asker);
// The purchase that bought voucher_code, among the clients' last; none when
// the records cannot be read (logged).
std::optional<std::int64_t> purchase_of_voucher(const std::string& voucher_code);

}  // namespace quillet::quillet_portal
