#pragma once

// The customer's own logout: the device loses access at once and its
// active vouchers (else its grant) are paused until the code is typed again.

#include "web/web.h"

namespace quillet::quillet_portal {

// POST; only the peer address is read.
void voucher_logout(const web::Request& request, web::Response& response);

}  // namespace quillet::quillet_portal
