#pragma once

// A typed code becomes internet access for the device that sent it: a
// voucher of the central pool, else a grant of the client's segment.

#include "web/web.h"

namespace quillet::quillet_portal {

// POST: {"code": ...}; the device is found by the peer address.
void voucher_connect(const web::Request& request, web::Response& response);

// POST: {"resume": ...}, one of the device's own waiting codes as the pages
// name it (access_state.h), connected as if typed: the code never leaves
// the box. Not a guess: another device's row is simply not found.
void voucher_resume(const web::Request& request, web::Response& response);

}  // namespace quillet::quillet_portal
