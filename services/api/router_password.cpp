#include "api/router_password.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "settings_store/settings_store.h"
#include "voucher/voucher.h"

namespace quillet::quillet_api {
namespace {

constexpr const char* KEY = "rosapi_pass";

// What shows that remote units use the router API: a segment, a unit's
// login, a user profile, a grant, or a voucher a unit created. A box that
// served units before this check existed has them, and its units log in
// with the factory password; a fresh box has none at its first start.
constexpr std::string_view UNIT_LOGGED_IN =
    "SELECT 1 WHERE EXISTS (SELECT 1 FROM remote_units) OR EXISTS (SELECT 1 FROM unit_logins) "
    "OR EXISTS (SELECT 1 FROM rosapi_profiles) OR EXISTS (SELECT 1 FROM client_grants) "
    "OR EXISTS (SELECT 1 FROM vouchers WHERE source = 'esp')";

// Inserts the row, or updates it only while it still holds what was seen
// (NULL: no row), and only while no unit has logged in.
const std::string COMPARE_AND_SET_SQL =
    "INSERT INTO config(key, value, updated_at) SELECT ?, ?, ? WHERE NOT EXISTS (" + std::string(UNIT_LOGGED_IN) +
    ") ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at "
    "WHERE config.value IS ?";

}  // namespace

const std::string& factory_password() {
  static const std::string value = settings_store::SETTINGS_BY_KEY().at(KEY)->default_value.text();
  return value;
}

FactoryPassword replace_factory_password() {
  auto conn = db::open_db(false);
  // Read on the connection that writes, so a missing table fails here
  // rather than reading as the default.
  const auto row = conn->execute("SELECT value FROM config WHERE key = ?", {KEY}).fetchone();
  const std::optional<std::string> seen = row ? (*row)[0].as_text() : std::nullopt;
  const auto current = settings_store::get(KEY);
  if (!current || current->to_text() != factory_password()) return FactoryPassword::NotInUse;

  const auto written =
      conn->execute(COMPARE_AND_SET_SQL, {KEY, voucher::generate_random_code(OWN_PASSWORD_LENGTH), clock::now(), seen});
  conn->commit();
  if (written.rowcount() == 1) return FactoryPassword::Replaced;
  return conn->execute(UNIT_LOGGED_IN).fetchone() ? FactoryPassword::Kept : FactoryPassword::NotInUse;
}

bool settle_factory_password() {
  static std::mutex mutex;
  static bool settled = false;
  static bool told = false;
  std::lock_guard lock(mutex);
  if (settled) return true;
  try {
    switch (replace_factory_password()) {
      case FactoryPassword::Replaced:
        logging::info("api: the router API password was the factory default; made the box's own "
                      "(shown with the API credentials on the admin's Network page)");
        break;
      case FactoryPassword::Kept:
        logging::warning("api: the router API password is still the factory default, kept because remote "
                         "units use the router API; change it on the admin's Network page and on each unit");
        break;
      case FactoryPassword::NotInUse:
        break;
    }
    settled = true;
  } catch (const std::exception& e) {
    if (!std::exchange(told, true))
      logging::warning("api: cannot check the router API password yet ({}); logins fail until it is", e.what());
  }
  return settled;
}

}  // namespace quillet::quillet_api
