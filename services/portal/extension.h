#pragma once

// Adding coins to an active voucher: start, done and cancel.

#include <cstdint>

#include "web/web.h"

namespace quillet::quillet_portal {

void extend_start(const web::Request& request, web::Response& response);
void extend_done(const web::Request& request, web::Response& response);
void extend_cancel(const web::Request& request, web::Response& response);

// The watchdog's share for extensions: ends every extension session whose
// page stopped polling before cutoff, as its customer's own finish would.
void _prune_stale_extensions(std::int64_t cutoff);

}  // namespace quillet::quillet_portal
