#pragma once

// What a form action of the voucher, rate and grant pages decided, handed
// back to its route: where to redirect and the audit row to write once the
// database connection is closed. The route does the HTTP and the audit
// write; everything else happens in the action.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db.h"

namespace quillet::quillet_admin {

struct AuditEntry {
  std::string action;
  std::optional<std::string> target_kind;
  db::Value target_id;
  nlohmann::ordered_json details;  // object, members in the audited order
};

struct ActionOutcome {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<AuditEntry> audit;

  // path with its query, every value percent-encoded; answered with 303.
  std::string location() const;
};

ActionOutcome flash_outcome(std::string path, std::string key, std::optional<AuditEntry> audit = std::nullopt);
ActionOutcome error_outcome(std::string path, std::string key);

// A page's query parameter: its value, or no value when the request lacks it.
using QueryLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The text of key in table; no value when the key is absent or unknown.
std::optional<std::string> message_text(const std::map<std::string, std::string>& table,
                                        const std::optional<std::string>& key);

// The text, or null.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& value);

// A query value read as a decimal whole number (blanks and a sign allowed);
// anything else, and a negative number, gives 0.
std::int64_t non_negative_or_zero(const std::optional<std::string>& value);

// Each column under its own name, in the row's order.
nlohmann::ordered_json row_json(const db::Row& row);

// "Mar 07, 2025 09:05 PM" in the box's local time.
std::string local_use_by(std::int64_t unix_seconds);

}  // namespace quillet::quillet_admin
