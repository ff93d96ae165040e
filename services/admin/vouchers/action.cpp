/*
 * Builds the redirect results that form actions hand back, and converts query values, database
 * rows and times for the pages. flash_outcome and error_outcome put a message key in the query,
 * location() joins it to the path, and message_text maps a key to its text through the caller's
 * table. The functions share no state.
 */
#include "admin/vouchers/action.h"

#include <ctime>

#include "platform/text.h"
#include "web/web.h"

namespace quillet::quillet_admin {

std::string ActionOutcome::location() const { return query.empty() ? path : web::with_query(path, query); }

ActionOutcome flash_outcome(std::string path, std::string key, std::optional<AuditEntry> audit) {
  return {std::move(path), {{"flash", std::move(key)}}, std::move(audit)};
}

ActionOutcome error_outcome(std::string path, std::string key) {
  return {std::move(path), {{"error", std::move(key)}}, std::nullopt};
}

std::optional<std::string> message_text(const std::map<std::string, std::string>& table,
                                        const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  const auto it = table.find(*key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

std::int64_t non_negative_or_zero(const std::optional<std::string>& value) {
  const auto parsed = text::read_int(value.value_or("0"));
  if (!parsed || parsed->value < 0) return 0;
  return parsed->value;
}

nlohmann::ordered_json row_json(const db::Row& row) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Names and values are paired by position; a column name that occurs twice keeps its first place
  // but takes the later value.
  for (std::size_t i = 0; i < row.size(); ++i) {
    const db::Value& v = row[i];
    switch (v.type()) {
      case db::Value::Type::Null: out[row.columns()[i]] = nullptr; break;
      case db::Value::Type::Integer: out[row.columns()[i]] = *v.as_int(); break;
      case db::Value::Type::Real: out[row.columns()[i]] = *v.as_double(); break;
      case db::Value::Type::Text: out[row.columns()[i]] = *v.as_text(); break;
    }
  }
  return out;
}

std::string local_use_by(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (!localtime_r(&t, &local)) return "";
  char buffer[64];
  // strftime returns the number of characters written, without the terminator, and that count sets
  // the string's length.
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%b %d, %Y %I:%M %p", &local));
}

}  // namespace quillet::quillet_admin
