#pragma once

// Each credited purchase and the code it bought, as a row written in the
// transaction that stores the code and found again by the purchase's own
// token: the purchase's page learns its coins were saved however many
// restarts came between (a Done or a poll after a power cut), from whatever
// address the device has now and whatever else bought from it since, and
// the device's list of codes opens the one that page bought.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db.h"
#include "portal/coin_sessions.h"
#include "portal/coin_token.h"

namespace quillet::quillet_portal {

// Records on conn, inside the credit, that the session bought voucher_code,
// and that it is the last purchase of client.
void remember_credited_purchase(db::Connection& conn, const std::string& client, const PayingSession& session,
                                const std::string& voucher_code);
// The id of the asker's own credited purchase: the one its page's token
// started, on the device it started on. None when there is none or the
// records cannot be read (logged).
std::optional<std::int64_t> credited_purchase(const Asker& asker);
// The purchase that bought voucher_code; none when no record names it or
// the records cannot be read (logged).
std::optional<std::int64_t> purchase_of_voucher(const std::string& voucher_code);
// Whether the device at client (its MAC) holds a code saved for it that no
// record names: a purchase whose link was never stored (an earlier release
// kept it in memory) or was lost, whose page cannot be told it is its own.
bool unnamed_saved_code(const std::string& client, const std::string& mac);

// What a Done without a purchase of its own is told while the device holds
// such a code: its coins may be there.
inline constexpr const char* SAVED_FOR_DEVICE =
    "If you inserted coins, they were saved for this device: find the code marked \"saved for you\" and tap Resume.";

}  // namespace quillet::quillet_portal
