#include "portal/auto_reconnect.h"

#include "client_grants/client_grants.h"
#include "client_shaping/client_shaping.h"
#include "fw_rules/fw_rules.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "portal/access_change.h"
#include "portal/access_state.h"
#include "portal/client_address.h"
#include "settings_store/settings_store.h"
#include "voucher/voucher.h"

namespace quillet::quillet_portal {
namespace {

bool auto_reconnect_on() {
  const auto on = settings_store::get("portal_mac_auto_reconnect");
  return on && on->is_bool() && on->boolean();
}

}  // namespace

std::optional<std::string> _try_auto_reconnect_by_mac(const std::string& mac,
                                                      const std::optional<std::string>& client_ip) {
  if (!auto_reconnect_on() || !_can_use_central_pool(client_ip)) return std::nullopt;
  try {
    // Most devices have nothing to resume: the search reads, and a
    // writable connection opens only for the update.
    const std::int64_t now = clock::now();
    // A pending voucher bound to the device is a purchase the watchdog
    // finished while the customer's page was away: it is theirs too.
    const auto row = db::open_db(true)->execute(
                             "SELECT code, status, minutes_total, minutes_used, expires_at FROM vouchers "
                             "WHERE mac = ? AND ((status = 'paused' AND manual_pause = 0) OR status = 'pending') "
                             "AND expires_at > ? AND minutes_total > minutes_used "
                             "ORDER BY status = 'pending' DESC, last_seen_at DESC LIMIT 1",
                             {mac, now})
                         .fetchone();
    if (!row) return std::nullopt;
    const std::string code = row->get_text("code").value_or("");
    const std::string status = row->get_text("status").value_or("");
    const std::int64_t remaining = row->get_int("minutes_total").value_or(0) - row->get_int("minutes_used").value_or(0);

    // The row is judged again and written in a short write transaction,
    // then the device let through with none open. The operator, the
    // session service or the customer may have changed the voucher since it
    // was read: only a voucher still as it was read comes back.
    auto conn = db::open_db(false);
    begin_row_change(*conn);
    if (!conn->execute("SELECT 1 FROM vouchers WHERE code=? AND status=? AND manual_pause=0", {code, status})
             .fetchone()) {
      logging::warning("auto-reconnect: voucher {} changed meanwhile (mac={}); not resumed", code, mac);
      return std::nullopt;
    }
    const auto prior = voucher_before_activation(*conn, code);
    const std::int64_t granted_ms = clock::now_ms();
    const db::Value stored_ip = client_shaping::has_address(client_ip) ? db::Value(*client_ip) : db::Value();
    // A first use starts the validity, as a connect does.
    conn->execute(
        "UPDATE vouchers SET status='active', client_ip=COALESCE(?, client_ip), present_at_ms=?, "
        "expires_at = CASE WHEN first_used_at IS NULL AND validity_minutes <> 0 THEN ? + 60 * validity_minutes "
        "ELSE expires_at END, "
        "first_used_at=COALESCE(first_used_at, ?), " +
            std::string(voucher::RESUMED_MINUTE_SQL) + " WHERE code=?",
        {stored_ip, granted_ms, now, now, granted_ms, granted_ms, granted_ms, granted_ms, code});
    conn->commit();
    // A refused MAC leaves the voucher as it was.
    try {
      fw_rules::add_authorized_mac(mac, fw_rules::PRESENCE_WINDOW_SECS);
    } catch (const fw_rules::FwRulesError& e) {
      logging::warning("auto-reconnect nft add failed (mac={} code={}): {}", mac, code, e.what());
      undo_voucher_activation(code, *prior, granted_ms);
      return std::nullopt;
    }
    voucher::start_minute_when_admitted(code, granted_ms, clock::now_ms());
    client_shaping::_apply_shaping(client_ip);
    logging::info("auto-reconnect: mac={} code={} remaining={}m (presence window {}s)", mac, code, remaining,
                  fw_rules::PRESENCE_WINDOW_SECS);
    return code;
  } catch (const std::exception& e) {
    logging::warning("auto-reconnect lookup failed (mac={}): {}", mac, e.what());
    return std::nullopt;
  }
}

std::optional<std::string> _try_auto_reconnect_grant_by_mac(const std::string& mac,
                                                            const std::optional<std::string>& client_ip) {
  if (!auto_reconnect_on()) return std::nullopt;
  try {
    if (!client_grants::find_resumable_grant(mac)) return std::nullopt;
    // Resumed and committed in a short write transaction, the candidate
    // judged again there; then let through with none open.
    auto conn = db::open_db(false);
    begin_row_change(*conn);
    const auto grant = client_grants::find_resumable_grant(mac);
    if (!grant) return std::nullopt;
    client_grants::GrantRecord prior;
    const auto activated = client_grants::activate_grant(*conn, grant->vlan, grant->name, mac,
                                                         client_shaping::has_address(client_ip) ? *client_ip : "",
                                                         &prior);
    if (!activated) return std::nullopt;
    conn->commit();
    try {
      fw_rules::add_authorized_mac(mac, fw_rules::PRESENCE_WINDOW_SECS);
    } catch (const fw_rules::FwRulesError& e) {
      logging::warning("grant auto-reconnect nft add failed (mac={} code={}): {}", mac, grant->name, e.what());
      begin_row_change(*conn);
      client_grants::undo_activation(*conn, prior, *activated);
      conn->commit();
      return std::nullopt;
    }
    client_shaping::_apply_shaping(client_ip);
    logging::info("grant auto-reconnect: mac={} code={} vlan={} (presence {}s)", mac, grant->name, grant->vlan,
                  fw_rules::PRESENCE_WINDOW_SECS);
    return grant->name;
  } catch (const std::exception& e) {
    logging::warning("grant auto-reconnect failed (mac={}): {}", mac, e.what());
    return std::nullopt;
  }
}

}  // namespace quillet::quillet_portal
