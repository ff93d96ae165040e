#pragma once

// Slows the guessing of the owner password at every door that checks a
// visitor's guess (the login form, the wizard's welcome login): an address
// with too many wrong guesses has its logins refused for a while; other
// addresses are never held back by it.

#include <functional>
#include <optional>
#include <string>

#include "web/web.h"

namespace quillet::quillet_admin {

enum class LoginCheck { Right, Wrong, Refused };

// Checks password against the stored hash unless the request's address is
// refused (then no check runs, and nothing is logged or recorded). A wrong
// guess runs record_wrong (the door's own log line and audit row) and
// counts against the address; the one that starts its refusal then logs
// one warning and writes one "auth.login_refused" audit row for the
// refused guesses to come.
LoginCheck check_login(const web::Request& request, const std::string& password,
                       const std::optional<std::string>& stored, const std::function<void()>& record_wrong);

}  // namespace quillet::quillet_admin
