#include "portal/credited_purchases.h"

#include "platform/clock.h"
#include "platform/logging.h"

namespace quillet::quillet_portal {
namespace {

// A day later no page asks any more.
constexpr std::int64_t RECORD_KEPT_S = 24 * 3600;

}  // namespace

void remember_credited_purchase(db::Connection& conn, const std::string& client, const PayingSession& session,
                                const std::string& voucher_code) {
  const std::int64_t now = clock::now();
  conn.execute("DELETE FROM credited_purchases WHERE credited_at < ?", {now - RECORD_KEPT_S});
  conn.execute(
      "INSERT OR REPLACE INTO credited_purchases (client_ip, session_id, mac, token_hash, voucher_code, credited_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {client, session.id, session.mac, session.token_hash, voucher_code, now});
}

std::optional<std::int64_t> credited_purchase(const std::string& client, const Asker& asker) {
  try {
    const auto row = db::open_db(true)
                         ->execute("SELECT session_id, mac, token_hash FROM credited_purchases WHERE client_ip = ?",
                                   {client})
                         .fetchone();
    if (!row) return std::nullopt;
    const PayingSession session{.id = row->get_int("session_id").value_or(0),
                                .mac = row->get_text("mac").value_or(""),
                                .token_hash = row->get_text("token_hash").value_or("")};
    if (!owned_by(session, asker)) return std::nullopt;
    return session.id;
  } catch (const std::exception& e) {
    logging::warning("credited purchases unreadable: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::int64_t> purchase_of_voucher(const std::string& voucher_code) {
  try {
    const auto row = db::open_db(true)
                         ->execute("SELECT session_id FROM credited_purchases WHERE voucher_code = ?", {voucher_code})
                         .fetchone();
    if (!row) return std::nullopt;
    return row->get_int("session_id");
  } catch (const std::exception& e) {
    logging::warning("credited purchases unreadable: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace quillet::quillet_portal
