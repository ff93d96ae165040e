#pragma once

// A device's access (its set entry and shaping) changes together with its
// voucher row, under the database's write lock: the session service reads
// presence and judges the rows under that same lock, so a pass sees both
// changes or neither.

#include "platform/db.h"

namespace quillet::quillet_portal {

// Takes the write lock on conn now (waiting as any write does); the
// access change and the row change follow, then the commit.
inline void begin_access_change(db::Connection& conn) { conn.executescript("BEGIN IMMEDIATE"); }

}  // namespace quillet::quillet_portal
