#pragma once

// The addresses from which the owner has logged in, kept in the state
// database so that they count across restarts: their password checks go
// first and are not held to the bound on strangers' checks.

#include <cstddef>
#include <string>

namespace quillet::quillet_admin {

// The most recent ones kept; older ones are forgotten.
inline constexpr std::size_t KNOWN_LOGIN_ADDRESSES_KEPT = 16;

// Creates the table if it is missing; logs a warning on failure.
void init_known_logins();
// Whether the owner has logged in from address; false on any error.
bool logged_in_before(const std::string& address);
// Records a login from address now; logs a warning on failure.
void remember_login(const std::string& address);

}  // namespace quillet::quillet_admin
