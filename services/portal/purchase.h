#pragma once

// Buying a voucher with coins at the box's own slot: start powers the slot
// and opens the client's purchase session, done turns the coins counted
// since its baseline into a pending voucher, cancel ends it without one.

#include <exception>
#include <string>
#include <string_view>

#include "web/web.h"

namespace quillet::quillet_portal {

void insert_coin_start(const web::Request& request, web::Response& response);
void insert_coin_done(const web::Request& request, web::Response& response);
void insert_coin_cancel(const web::Request& request, web::Response& response);

// The key of the caller's purchase session: the peer address, or
// "unknown" for every request without one.
std::string _purchase_client(const web::Request& request);

}  // namespace quillet::quillet_portal
