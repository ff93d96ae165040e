#pragma once

// The router-API password a box ships with is published with the product:
// at start a box that still has it gets one of its own. Until that check has
// run (the settings unreadable, as before the coin service first created
// them), no login succeeds.

#include <cstddef>

namespace quillet::quillet_api {

inline constexpr std::size_t OWN_PASSWORD_LENGTH = 16;

enum class FactoryPassword {
  NotInUse,  // the setting holds another password
  Replaced,  // a random one of the box's own took its place
  Kept,      // a remote unit has logged in with it, so it stays
};

// Replaces the factory password unless a remote unit has logged in with it
// (the router API records a unit's address when it logs in). The
// write is one compare-and-set statement, so a password the operator stores
// meanwhile is never overwritten. Throws db::DbError when the settings
// cannot be read or written (the state database not created yet).
FactoryPassword replace_factory_password();

// Runs replace_factory_password until it has once succeeded and logs what
// it did, never the password; false while the settings cannot be read.
// Start-up calls it, and every login until it holds.
bool settle_factory_password();

}  // namespace quillet::quillet_api
