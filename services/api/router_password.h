#pragma once

// The router-API password a box ships with is published with the product:
// at start a box that still has it gets one of its own. Until that check has
// run (the settings unreadable, as before the coin service first created
// them), no login succeeds.

#include <cstddef>
#include <string>

namespace quillet::quillet_api {

inline constexpr std::size_t OWN_PASSWORD_LENGTH = 16;

// The router-API password the box ships with (the setting's default).
const std::string& factory_password();

enum class FactoryPassword {
  NotInUse,  // the setting holds another password
  Replaced,  // a random one of the box's own took its place
  Kept,      // remote units use the router API, so it stays
};

// Replaces the factory password unless the database shows that remote
// units use the router API (a segment, a unit's login record, a user
// profile, a grant or a voucher a unit created): the units of a box that
// is updated keep logging in with the password they were set up with. The
// write is one compare-and-set statement, so a password the operator stores
// meanwhile is never overwritten. Throws db::DbError when the settings
// cannot be read or written (the state database not created yet).
FactoryPassword replace_factory_password();

// Runs replace_factory_password until it has once succeeded and logs what
// it did, never the password; false while the settings cannot be read.
// Start-up calls it, and every login until it holds.
bool settle_factory_password();

}  // namespace quillet::quillet_api
