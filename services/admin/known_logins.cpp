/*
 * Keeps one row per address with the time of its last login, in a table that init_known_logins has
 * to create before the other two can use it. Each call opens its own connection and catches
 * standard exceptions, so a database failure does not stop a login: the lookup answers false and
 * the writers log a warning.
 */
#include "admin/known_logins.h"

#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"

namespace quillet::quillet_admin {

void init_known_logins() {
  try {
    auto conn = db::open_db(false);
    conn->execute(
        "CREATE TABLE IF NOT EXISTS admin_login_addresses (address TEXT PRIMARY KEY, last_login_at INTEGER NOT NULL)");
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    logging::warning("init_known_logins failed: {}", e.what());
  }
}

bool logged_in_before(const std::string& address) {
  try {
    auto conn = db::open_db(true);
    const bool known =
        conn->execute("SELECT 1 FROM admin_login_addresses WHERE address = ?", {address}).fetchone().has_value();
    conn->close();
    return known;
  } catch (const std::exception&) {
    return false;
  }
}

void remember_login(const std::string& address) {
  try {
    auto conn = db::open_db(false);
    conn->execute(
        "INSERT INTO admin_login_addresses (address, last_login_at) VALUES (?, ?) "
        "ON CONFLICT(address) DO UPDATE SET last_login_at = excluded.last_login_at",
        {address, clock::now()});
    // Run after the upsert, so the new row is counted: a 17th address pushes out the one with the
    // oldest login. Among logins in the same second the higher rowid stays.
    conn->execute(
        "DELETE FROM admin_login_addresses WHERE address NOT IN "
        "(SELECT address FROM admin_login_addresses ORDER BY last_login_at DESC, rowid DESC LIMIT ?)",
        {static_cast<std::int64_t>(KNOWN_LOGIN_ADDRESSES_KEPT)});
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    logging::warning("remember_login failed for {}: {}", address, e.what());
  }
}

}  // namespace quillet::quillet_admin
