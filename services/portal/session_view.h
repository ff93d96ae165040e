#pragma once

// What the status page shows: the device's active voucher (or grant) with
// its countdown, and what the coins of an open extension would add.

#include "web/web.h"

namespace quillet::quillet_portal {

// GET; only the peer address is read.
void api_session(const web::Request& request, web::Response& response);

}  // namespace quillet::quillet_portal
