#pragma once

// Row conversions shared by the grant and profile operations.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Column assignments of a dynamic UPDATE, in first-seen order.
using Assignments = std::vector<std::pair<std::string_view, db::Value>>;
// Sets column to value, replacing an earlier value of the same column.
void assign(Assignments& kept, std::string_view column, db::Value value);
// "UPDATE <table> SET <kept>, updated_at = ? WHERE vlan = ? AND ros_id = ?",
// committed; the rows it changed. Column names come only from the callers'
// whitelist constants.
std::int64_t update_by_ros_id(std::string_view table, const Assignments& kept, std::int64_t vlan,
                              const std::string& ros_id);

}  // namespace quillet::client_grants::detail
