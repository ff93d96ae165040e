#pragma once

#include <exception>
#include <functional>

#include "platform/db.h"

namespace quillet::quillet_portal {

// Whether e is the database's refusal while another process holds it
// (locked or busy past the wait).
bool database_busy(const std::exception& e);

// Writes what customers paid for: runs write on a fresh writable
// connection and commits. A busy or locked database is tried again after
// a few short waits (each on top of the connection's own busy wait), so a
// coin is not lost to a passing lock; any other error, or the last one,
// is thrown.
void commit_paid(const std::function<void(db::Connection&)>& write);

}  // namespace quillet::quillet_portal
