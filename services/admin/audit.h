#pragma once

// The audit log: one row per accepted change and per login attempt, in the
// state database's audit_log table. Recording never fails the request.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/db.h"
#include "web/web.h"

namespace quillet::quillet_admin {

extern const char* const AUDIT_LOG_SCHEMA_SQL;

// Creates the table and its indexes when missing; logs and returns on
// failure.
void init_audit_log();

// One row: actor "owner", the request's peer address, the details (an
// object, members in the caller's order; none or an empty object stores
// NULL). target_id: NULL, text, or a number stored as its decimal text.
// Text is stored as valid UTF-8 (U+FFFD for each invalid sequence). Logs a
// warning and returns on any failure.
void audit_log(const web::Request& request, std::string_view action,
               const std::optional<std::string>& target_kind = std::nullopt, const db::Value& target_id = {},
               const nlohmann::ordered_json& details = nullptr);

// details as the table stores them: ", " and ": " between members, other
// characters as themselves, each invalid UTF-8 sequence as U+FFFD.
std::string details_text(const nlohmann::ordered_json& details);

}  // namespace quillet::quillet_admin
