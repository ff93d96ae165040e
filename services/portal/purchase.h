#pragma once

// Buying a voucher with coins at the box's own slot: start powers the slot
// and opens the client's purchase session, done turns the coins counted
// since its baseline into a pending voucher, cancel ends it without one.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "web/web.h"

namespace quillet::quillet_portal {

void insert_coin_start(const web::Request& request, web::Response& response);
void insert_coin_done(const web::Request& request, web::Response& response);
void insert_coin_cancel(const web::Request& request, web::Response& response);

// The watchdog's part: switches the slot off for the purchase sessions
// whose last sign of life is older than cutoff, or whose slot was switched
// off to end them, and once the coin service says their coins are recorded
// ends them; one with coins is finished as done would, its voucher bound to
// the client's MAC. A session whose outcome cannot be stored stays for the
// next pass.
void _finish_stale_purchases(std::int64_t cutoff);

// The key of the caller's purchase session: the peer address, or
// "unknown" for every request without one.
std::string _purchase_client(const web::Request& request);

}  // namespace quillet::quillet_portal
