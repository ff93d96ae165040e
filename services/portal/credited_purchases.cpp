/*
 * Writes the record of a credited purchase and answers later questions from it. The write uses the
 * caller's connection, so it stands or falls with the caller's transaction, while each lookup
 * opens its own connection and reads purchase_codes only. A lookup that fails is logged and
 * answered as if no record existed.
 */
#include "portal/credited_purchases.h"

#include "platform/clock.h"
#include "platform/logging.h"
#include "portal/access_state.h"

namespace quillet::quillet_portal {
namespace {

// A day later no page asks any more.
constexpr std::int64_t RECORD_KEPT_S = 24 * 3600;

}  // namespace

void remember_credited_purchase(db::Connection& conn, const std::string& client, const PayingSession& session,
                                const std::string& voucher_code) {
  const std::int64_t now = clock::now();
  // Old rows go at each credit, not on a timer; the comparison is strict, so one exactly 86400
  // seconds old stays.
  conn.execute("DELETE FROM purchase_codes WHERE credited_at < ?", {now - RECORD_KEPT_S});
  conn.execute("DELETE FROM credited_purchases WHERE credited_at < ?", {now - RECORD_KEPT_S});
  conn.execute(
      "INSERT OR REPLACE INTO purchase_codes (session_id, mac, token_hash, voucher_code, credited_at) "
      "VALUES (?, ?, ?, ?, ?)",
      {session.id, session.mac, session.token_hash, voucher_code, now});
  // The release before finds a client's last purchase by its address: a
  // box taken back to it still names this one at a late Done.
  conn.execute(
      "INSERT OR REPLACE INTO credited_purchases (client_ip, session_id, mac, token_hash, voucher_code, credited_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {client, session.id, session.mac, session.token_hash, voucher_code, now});
}

std::optional<std::int64_t> credited_purchase(const Asker& asker) {
  const std::string token_hash = coin_token_hash(asker.token);
  // An asker without a token owns no purchase, so the database is not even opened.
  if (token_hash.empty()) return std::nullopt;
  try {
    const auto row =
        db::open_db(true)
            ->execute("SELECT session_id, mac, token_hash FROM purchase_codes WHERE token_hash = ?", {token_hash})
            .fetchone();
    if (!row) return std::nullopt;
    // Just the id and the two fields owned_by reads are filled in.
    const PayingSession session{.id = row->get_int("session_id").value_or(0),
                                .mac = row->get_text("mac").value_or(""),
                                .token_hash = row->get_text("token_hash").value_or("")};
    // The query already matched the token; this adds the device. A row with a MAC is refused to
    // any other MAC, one without a MAC goes by the token alone.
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
                         ->execute("SELECT session_id FROM purchase_codes WHERE voucher_code = ?", {voucher_code})
                         .fetchone();
    if (!row) return std::nullopt;
    // A row whose session_id is NULL also comes back as none.
    return row->get_int("session_id");
  } catch (const std::exception& e) {
    logging::warning("credited purchases unreadable: {}", e.what());
    return std::nullopt;
  }
}

bool unnamed_saved_code(const std::string& client, const std::string& mac) {
  if (mac.empty()) return false;
  // One saved code without a record is enough. An unreadable record counts as missing here too,
  // since purchase_of_voucher returns none for both.
  for (const auto& waiting : _resumable_sessions_for_client(client, mac))
    if (waiting.saved && !purchase_of_voucher(waiting.code)) return true;
  return false;
}

}  // namespace quillet::quillet_portal
