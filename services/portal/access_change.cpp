#include "portal/access_change.h"

#include "platform/logging.h"

namespace quillet::quillet_portal {

std::optional<db::Row> voucher_before_activation(db::Connection& conn, const std::string& code) {
  return conn
      .execute("SELECT status, manual_pause, mac, client_ip, first_used_at, expires_at, minute_began_ms, "
               "minute_served_ms, last_seen_at, present_at_ms FROM vouchers WHERE code=?",
               {code})
      .fetchone();
}

void undo_voucher_activation(const std::string& code, const db::Row& prior, std::int64_t granted_ms) {
  auto conn = db::open_db(false);
  begin_row_change(*conn);
  conn->execute(
      "UPDATE vouchers SET status=?, manual_pause=?, mac=?, client_ip=?, first_used_at=?, expires_at=?, "
      "minute_began_ms=?, minute_served_ms=?, last_seen_at=?, present_at_ms=? "
      "WHERE code=? AND status='active' AND present_at_ms IS ?",
      {prior["status"], prior["manual_pause"], prior["mac"], prior["client_ip"], prior["first_used_at"],
       prior["expires_at"], prior["minute_began_ms"], prior["minute_served_ms"], prior["last_seen_at"],
       prior["present_at_ms"], code, granted_ms});
  conn->commit();
}

void start_minute_when_admitted(const std::string& code, std::int64_t granted_ms, std::int64_t admitted_ms) {
  if (admitted_ms <= granted_ms) return;
  try {
    auto conn = db::open_db(false);
    begin_row_change(*conn);
    conn->execute(
        "UPDATE vouchers SET minute_began_ms = minute_began_ms + ?, "
        "last_seen_at = (minute_began_ms + ?) / 1000, present_at_ms = ? "
        "WHERE code=? AND status='active' AND present_at_ms IS ?",
        {admitted_ms - granted_ms, admitted_ms - granted_ms, admitted_ms, code, granted_ms});
    conn->commit();
  } catch (const std::exception& e) {
    // The access is in place; only the firewall's moment is billed.
    logging::warning("voucher {}: minute start not moved to its admission: {}", code, e.what());
  }
}

}  // namespace quillet::quillet_portal
