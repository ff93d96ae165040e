#pragma once

// Whether a request comes from a page of the box itself. A page of another
// site can make a browser post (or navigate) to the box, with the
// operator's cookie or from the customer's address; a name that the
// page's owner points at the box's address makes its Host and Origin agree,
// so a request is judged against the box's own names, never its Host.

#include <cstdint>
#include <string>

#include "web/http.h"

namespace quillet::web {

// Whether host (a name or an address, an IPv6 one with or without its
// brackets, any case) is one of the box's own: an address of one of its
// interfaces (LAN, segments, loopback), its host name or "localhost".
// The addresses and the host name are kept in memory and follow every
// change within moments; a call never reads them afresh.
bool is_own_name(const std::string& host);

// Starts keeping the addresses (the first use would otherwise): a server
// calls it before it serves, so that no request waits on the first read.
void keep_own_names();

// How many times the interface addresses or the host name have been read
// so far (tests).
std::uint64_t own_name_reads();

// Whether the request's Origin (or, without one, its Referer) names
// anything but the box's own name at the port the request was sent to (the
// Host's port; 80 when it names none). A request with neither is not.
bool from_another_site(const Request& request);

// Whether the request shows it comes from the box's own pages: an Origin or
// Referer naming the box, or, with neither, "Sec-Fetch-Site: same-origin"
// or "none" (an address typed or a bookmark opened).
bool from_this_site(const Request& request);

// Whether the request's Host names anything but the box's own names: a
// name that its owner points at the box's address, or a device's check of
// its connection turned to the box. A request without a Host is not.
bool foreign_host(const Request& request);

// When the request's Host is not one of the box's own names (a device's
// check of its connection, redirected to the box): "http://" and the
// address and port the connection arrived at, under which the box's pages
// can act. Empty when the Host is the box's own or that address is unknown.
std::string own_origin_instead(const Request& request);

}  // namespace quillet::web
