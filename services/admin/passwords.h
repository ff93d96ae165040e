#pragma once

// The owner's password: its scrypt hash text "scrypt$<salt>$<key>" (both
// in standard Base64), checking a password against it, and reading the
// stored hash from the settings table.

#include <functional>
#include <optional>
#include <string>

#include "admin/check_turns.h"
#include "platform/db.h"

namespace quillet::quillet_admin {

inline constexpr std::uint64_t SCRYPT_N = 16384;
inline constexpr std::uint64_t SCRYPT_R = 8;
inline constexpr std::uint64_t SCRYPT_P = 1;
inline constexpr std::size_t SCRYPT_DKLEN = 32;
// Each derivation takes 128 * r * N = 16 MiB while it runs: at most this
// many run at once, and the others wait their turn (check_turns.h).
// Each buffer is mapped on its own and so goes back to the system when its
// derivation ends (the first derivation fixes the process's allocator to
// map blocks of that size apart).
inline constexpr std::size_t MAX_PARALLEL_DERIVATIONS = 2;

// A new hash with a fresh 16-byte salt (76 characters). Throws
// std::runtime_error when the random source or the derivation fails.
std::string hash_password(const std::string& password);
// True exactly when hashed is a well-formed hash of this scheme and the
// password derives its key. Never throws. still_wanted, when given, is
// asked once the derivation's turn comes: false skips it and the check
// fails (a guesser refused while it waited, or gone, costs nothing more).
// order First puts the check before the ordinary ones still waiting.
bool verify_password(const std::string& password, const std::optional<std::string>& hashed,
                     const std::function<bool()>& still_wanted = {}, CheckOrder order = CheckOrder::Arrival);

// Checks waiting for their turn now.
std::size_t password_checks_waiting();

// The stored hash on the caller's connection; no value when the row is
// missing or empty. Throws db::DbError (no config table yet, for one).
std::optional<std::string> get_owner_password_hash(db::Connection& conn);
// Whether a hash is stored; false on any failure.
bool password_is_set();

// Stores the first owner password, hashed, in one guarded statement: only
// while no hash is stored (no row, or an empty one). False when one is
// stored already, so two set-ups racing at first boot cannot both win.
// Throws (db::DbError, or std::runtime_error from hashing) with nothing
// written, so a read error never overwrites the owner's password.
bool set_first_password(const std::string& password);

}  // namespace quillet::quillet_admin
