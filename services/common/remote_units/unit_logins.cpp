/*
 * Stores and reads the login records, one row per address. A write first deletes the device's rows
 * at other addresses of the VLAN, then inserts or overwrites the row of the current address, and
 * commits both together. A read turns a failure into no value, which callers can tell from an
 * empty list.
 */
#include "remote_units/unit_logins.h"

#include "platform/db.h"
#include "platform/logging.h"
#include "remote_units/log.h"

namespace quillet::remote_units {

void record_login(const UnitLogin& login) {
  auto conn = db::open_db(false);
  // Without this check an empty MAC would match the other rows of the VLAN that have none, and
  // delete the records of unrelated units.
  if (!login.mac.empty())
    conn->execute("DELETE FROM unit_logins WHERE vlan = ? AND mac = ? AND ip <> ?", {login.vlan, login.mac, login.ip});
  conn->execute(
      "INSERT INTO unit_logins(ip, mac, vlan, logged_in_at, factory_password) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(ip) DO UPDATE SET mac = excluded.mac, vlan = excluded.vlan, "
      "logged_in_at = excluded.logged_in_at, factory_password = excluded.factory_password",
      {login.ip, login.mac, login.vlan, login.logged_in_at, login.factory_password ? 1 : 0});
  conn->commit();
}

std::optional<std::vector<UnitLogin>> read_logins() {
  try {
    auto conn = db::open_db(true);
    const auto result =
        conn->execute("SELECT ip, mac, vlan, logged_in_at, factory_password FROM unit_logins ORDER BY vlan, ip");
    std::vector<UnitLogin> logins;
    for (const auto& row : result.fetchall())
      logins.push_back({row.get_text("ip").value_or(""), row.get_text("mac").value_or(""),
                        row.get_int("vlan").value_or(0), row.get_int("logged_in_at").value_or(0),
                        row.get_int("factory_password").value_or(0) != 0});
    return logins;
  } catch (const std::exception& e) {
    log.debug("unit_logins read failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace quillet::remote_units
