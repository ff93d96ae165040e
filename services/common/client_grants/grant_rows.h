#pragma once

// Row conversions shared by the grant and profile operations.

#include <cstdint>
#include <string>

#include "client_grants/client_grants.h"
#include "platform/db.h"

namespace quillet::client_grants::detail {

// A whole number from an integer, a real (truncated) or decimal text;
// std::invalid_argument otherwise.
std::int64_t whole(const db::Value& value);
// How a value appears under %s in a message: plain text, None for NULL.
std::string plain(const db::Value& value);

GrantRecord to_grant(const db::Row& row);
ProfileRecord to_profile(const db::Row& row);

}  // namespace quillet::client_grants::detail
