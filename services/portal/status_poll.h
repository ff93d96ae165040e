#pragma once

// The page's poll while a customer inserts coins: the slot's state, the
// coins of the caller's purchase session and what they would buy. Each
// poll keeps that session alive for the watchdog.

#include "web/web.h"

namespace quillet::quillet_portal {

// Always 200 with the status object; failures give neutral values.
void api_status(const web::Request& request, web::Response& response);

}  // namespace quillet::quillet_portal
