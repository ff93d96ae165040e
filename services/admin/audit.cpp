/*
 * Turns each audited event into one row, using a connection opened for that call alone. Text is
 * first made valid UTF-8, the details are then serialised, and a single INSERT is committed. The
 * table has to exist by then, so init_audit_log must have run before the first audit_log call.
 * Both functions catch standard exceptions and log them, so a database error does not reach the
 * caller.
 */
#include "admin/audit.h"

#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::quillet_admin {

const char* const AUDIT_LOG_SCHEMA_SQL = R"(
CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts_unix INTEGER NOT NULL,
    actor TEXT NOT NULL,
    action TEXT NOT NULL,
    target_kind TEXT,
    target_id TEXT,
    details_json TEXT,
    ip TEXT
);
CREATE INDEX IF NOT EXISTS idx_audit_log_ts ON audit_log(ts_unix);
CREATE INDEX IF NOT EXISTS idx_audit_log_action ON audit_log(action);
)";

void init_audit_log() {
  try {
    auto conn = db::open_db(false);
    conn->executescript(AUDIT_LOG_SCHEMA_SQL);
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    logging::warning("init_audit_log failed: {}", e.what());
  }
}

namespace {

constexpr auto REPLACE_BAD_UTF8 = nlohmann::ordered_json::error_handler_t::replace;

std::string json_text(const nlohmann::ordered_json& value) { return value.dump(-1, ' ', false, REPLACE_BAD_UTF8); }

// The text with each invalid UTF-8 sequence replaced by U+FFFD, the way
// the JSON writer replaces it in the details.
std::string valid_text(std::string_view text) {
  if (text::is_valid_utf8(text)) return std::string(text);
  // The JSON writer replaces the bad bytes and parsing its output removes the quotes and escapes
  // again, so "id\xFF" comes back as "id" followed by U+FFFD.
  return nlohmann::ordered_json::parse(json_text(std::string(text))).get<std::string>();
}

db::Value valid_value(const db::Value& value) {
  const auto text = value.as_text();
  return text ? db::Value(valid_text(*text)) : value;
}

}  // namespace

// Recurses through containers by hand because dump's compact form puts no blank after commas and
// colons: {"a":1,"b":[2,3]} has to come out as {"a": 1, "b": [2, 3]}. Scalars go straight to
// json_text.
std::string details_text(const nlohmann::ordered_json& details) {
  if (details.is_object() || details.is_array()) {
    const bool object = details.is_object();
    std::string out(1, object ? '{' : '[');
    bool first = true;
    for (const auto& [key, value] : details.items()) {
      if (!first) out += ", ";
      first = false;
      // For an array, items() gives the index as the key, so keys are written for objects only.
      if (object) out += json_text(key) + ": ";
      out += details_text(value);
    }
    return out + (object ? '}' : ']');
  }
  return json_text(details);
}

void audit_log(const web::Request& request, std::string_view action, const std::optional<std::string>& target_kind,
               const db::Value& target_id, const nlohmann::ordered_json& details) {
  try {
    auto conn = db::open_db(false);
    const std::string peer = web::peer_host(request);
    // An array or a bare scalar passed as details is not stored either; the column is then NULL.
    const bool has_details = details.is_object() && !details.empty();
    conn->execute(
        "INSERT INTO audit_log (ts_unix, actor, action, target_kind, target_id, details_json, ip) "
        "VALUES (?, 'owner', ?, ?, ?, ?, ?)",
        {clock::now(), valid_text(action), target_kind ? db::Value(valid_text(*target_kind)) : db::Value(),
         valid_value(target_id), has_details ? db::Value(details_text(details)) : db::Value(),
         peer.empty() ? db::Value() : db::Value(peer)});
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    logging::warning("audit_log failed for action={}: {}", action, e.what());
  }
}

}  // namespace quillet::quillet_admin
