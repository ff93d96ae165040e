/*
 * One query feeds a JSON array row by row, each column converted by its stored type. An exception
 * on the way is logged and ends in an empty array.
 */
#include "portal/rate_card.h"

#include <array>

#include "platform/db.h"
#include "platform/logging.h"

namespace quillet::quillet_portal {
namespace {

// Each name is both the column looked up in the row and the JSON key, so the SELECT must name it
// too.
constexpr std::array<const char*, 4> COLUMNS = {"coins", "minutes", "validity_minutes", "name"};

// Null leaves the switch and becomes JSON null, not 0 or an empty text.
nlohmann::ordered_json to_json(const db::Value& value) {
  switch (value.type()) {
    case db::Value::Type::Integer:
      return *value.as_int();
    case db::Value::Type::Real:
      return *value.as_double();
    case db::Value::Type::Text:
      return *value.as_text();
    case db::Value::Type::Null:
      break;
  }
  return nullptr;
}

}  // namespace

nlohmann::ordered_json _load_active_rates() {
  auto card = nlohmann::ordered_json::array();
  try {
    auto conn = db::open_db(true);
    // The locked base rate stays on the card even when deactivated.
    for (const auto& row : conn->execute("SELECT coins, minutes, validity_minutes, name FROM rates "
                                         "WHERE active = 1 OR locked = 1 ORDER BY coins ASC")
                               .fetchall()) {
      nlohmann::ordered_json entry;
      for (const char* column : COLUMNS) entry[column] = to_json(row[column]);
      card.push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    logging::warning("load_active_rates failed: {}", e.what());
    // A new array, not card: a failure midway must not show a partial price list.
    return nlohmann::ordered_json::array();
  }
  return card;
}

}  // namespace quillet::quillet_portal
