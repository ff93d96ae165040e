#pragma once

#include <exception>
#include <functional>

#include "platform/db.h"
#include "web/web.h"

namespace quillet::quillet_portal {

// Whether e is the database's refusal while another process holds it
// (locked or busy past the wait).
bool database_busy(const std::exception& e);

// Answers a change that met the database held by another process past the
// wait: 503 busy, in words, nothing of it written.
void answer_box_busy(web::Response& response);

// Writes what customers paid for: runs write on a fresh writable
// connection and commits. A busy or locked database is tried again after
// a few short waits (each on top of the connection's own busy wait), so a
// coin is not lost to a passing lock; any other error, or the last one,
// is thrown.
void commit_paid(const std::function<void(db::Connection&)>& write);

}  // namespace quillet::quillet_portal
