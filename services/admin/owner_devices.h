#pragma once

// The owner's browsers, known by a device cookie that a right password gets
// and that lives long after the session: a customer can take the owner's
// address on the LAN, never this cookie. Their password checks go first,
// are not held to the bound on strangers' checks, and are counted against
// the browser, not its address. Only SHA-256 digests of the tokens are
// stored, in the state database, so they count across restarts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "web/web.h"

namespace quillet::quillet_admin {

inline constexpr const char* DEVICE_COOKIE = "quillet_admin_device";
// Browsers keep a cookie 400 days at most.
inline constexpr std::int64_t DEVICE_COOKIE_TTL_S = 400LL * 24 * 3600;
// The most recently used ones kept; older ones are forgotten.
inline constexpr std::size_t OWNER_DEVICES_KEPT = 16;

// Creates the table if it is missing and drops the addresses an earlier
// release remembered the owner by; logs a warning on failure.
void init_owner_devices();
// The digest of the request's device cookie when it names a stored owner
// device; no value otherwise or on any error.
std::optional<std::string> owner_device(const web::Request& request);
// After a right password: the request's own device cookie when it names a
// stored device, else a new one, stored and set on the answer for
// DEVICE_COOKIE_TTL_S. Logs a warning when it cannot be stored.
void remember_owner_device(const web::Request& request, web::Response& response);

}  // namespace quillet::quillet_admin
