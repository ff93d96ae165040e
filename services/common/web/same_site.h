#pragma once

// Whether a request comes from a page of another site than the one it was
// sent to. Such a page can make a browser post (or navigate) to the box,
// with the operator's cookie or from the customer's address.

#include "web/http.h"

namespace quillet::web {

// Whether the request's Origin (or, without one, its Referer) names another
// site than the Host it was sent to. A request with neither is not.
bool from_another_site(const Request& request);

}  // namespace quillet::web
