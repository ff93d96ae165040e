#pragma once

// Slows the guessing of the owner password at every door that checks a
// visitor's guess (the login form, the wizard's welcome login): an address
// with too many wrong guesses has its logins refused for a while, and
// browsers the box does not know share a small bound of checks, so that no
// crowd of addresses keeps the owner out. The owner's browser (the device
// cookie of an earlier login, or a session cookie this box issued) is
// checked before any stranger and is never held to that bound; its own
// wrong guesses, not its address's, can refuse its device cookie. An
// address alone never stands for the owner.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "web/web.h"

namespace quillet::quillet_admin {

// Checks for visitors the box does not know: at most this many a minute,
// all addresses together, and at most this many at once (running or
// waiting their turn), so the owner's check never queues behind a crowd.
inline constexpr std::size_t UNKNOWN_CHECKS_PER_MINUTE = 120;
inline constexpr std::chrono::seconds UNKNOWN_CHECK_WINDOW{60};
inline constexpr std::size_t UNKNOWN_CHECKS_AT_ONCE = 4;
// Of those, checks from addresses that had a turn in the last REPEAT_MEMORY
// (a wrong guess, or a guess answered busy) take at most this many, so
// that a crowd that keeps guessing leaves a newcomer's first check room.
inline constexpr std::size_t REPEAT_CHECKS_PER_MINUTE = 60;
inline constexpr std::size_t REPEAT_CHECKS_AT_ONCE = 2;
inline constexpr std::chrono::minutes REPEAT_MEMORY{10};

// Right; Wrong (checked, recorded); Refused (the address, or the owner's
// browser, is refused for its own wrong guesses); Busy (not checked: the bound on strangers'
// checks is reached, or the client left while its check waited).
enum class LoginCheck { Right, Wrong, Refused, Busy };

// Checks password against the stored hash unless the request's guesser
// (its owner device, else its address) is refused or the bound holds it
// back (then no check runs, and nothing is logged or recorded). A wrong
// guess runs record_wrong (the door's own log line and audit row) and
// counts against the guesser; the one that starts
// its refusal then logs one warning and writes one "auth.login_refused"
// audit row for the refused guesses to come. A right one is for the door to
// remember (owner_devices.h) as it opens the session.
LoginCheck check_login(const web::Request& request, const std::string& password,
                       const std::optional<std::string>& stored, const std::function<void()>& record_wrong);

}  // namespace quillet::quillet_admin
