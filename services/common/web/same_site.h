#pragma once

// Whether a request comes from a page of the site it was sent to. A page of
// another site can make a browser post (or navigate) to the box, with the
// operator's cookie or from the customer's address.

#include "web/http.h"

namespace quillet::web {

// Whether the request's Origin (or, without one, its Referer) names another
// site than the Host it was sent to. A request with neither is not.
bool from_another_site(const Request& request);

// Whether the request shows it comes from this site: an Origin or Referer
// naming it, or, with neither, "Sec-Fetch-Site: same-origin".
bool from_this_site(const Request& request);

}  // namespace quillet::web
