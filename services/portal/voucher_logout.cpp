#include "portal/voucher_logout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <shared_mutex>

#include "client_grants/client_grants.h"
#include "client_shaping/client_shaping.h"
#include "fw_rules/fw_rules.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "portal/access_change.h"
#include "portal/client_address.h"
#include "portal/paid_commit.h"
#include "voucher/voucher.h"

namespace quillet::quillet_portal {
namespace {

using Json = nlohmann::ordered_json;

void refuse(web::Response& response, int status, const char* error) {
  web::send_json(response, Json{{"ok", false}, {"error", error}}, status);
}

// Access ends now, not when the presence window would lapse. A removal
// that fails is the next pass's to make.
void remove_from_set(const std::string& mac, const std::optional<std::string>& client_ip) {
  try {
    fw_rules::remove_authorized_mac(mac, client_ip);
  } catch (const fw_rules::FwRulesError& e) {
    logging::warning("nft delete failed for {}: {}", mac, e.what());
  }
}

// The set entry and the classes go in one nft run and one tc batch where
// nft takes it, else step by step. once_removed runs once the device is
// out of the set (or its removal failed), before its classes go. Only
// the classes at client_ip go: none when the address's are another
// device's (_shaping_address).
void cut_off(const std::string& mac, const std::optional<std::string>& client_ip,
             const std::function<void()>& once_removed = {}) {
  if (client_shaping::_dismiss(mac, client_ip, once_removed)) return;
  remove_from_set(mac, client_ip);
  if (once_removed) once_removed();
  client_shaping::_remove_shaping(client_ip);
}

struct Paused {
  std::int64_t count = 0;
  Json summary;  // null when the device had no active voucher
  std::int64_t grants = 0;
};

// Pauses every active voucher of the device (else its grant) as the
// customer's own pause and commits, then takes the device's access away
// with no transaction open: a session pass that read the rows before the
// commit leaves them to its next pass, and one that reads them after takes
// out an entry the removal missed. The summary is of the most recently
// seen voucher, as it stood while active.
Paused pause_and_cut_off(const std::string& mac, const std::string& client_ip) {
  Paused paused;
  // Nothing runs on the device: nothing to pause, but whatever access it
  // still has goes all the same. Its own changes take turns, so none can
  // start meanwhile. Only what is there is removed: a made-up device's
  // logout costs reads, never a tool (unknown counts as there).
  {
    const auto reader = db::open_db(true);
    if (!voucher::mac_held(*reader, mac)) {
      const bool in_set = fw_rules::authorized_mac_present(mac).value_or(true);
      const auto own_ip = _shaping_address(*reader, mac, client_ip);
      const bool has_class = own_ip && client_shaping::has_client_class(own_ip).value_or(true);
      if (in_set && has_class)
        cut_off(mac, own_ip);
      else if (in_set)
        remove_from_set(mac, own_ip);
      else if (has_class)
        client_shaping::_remove_shaping(own_ip);
      return paused;
    }
  }
  // A device already without its set entry is billed none of the time
  // out: its loss goes on record before the pause bills what it served.
  const bool entry_gone = !fw_rules::authorized_mac_present(mac).value_or(true);
  // From the pause's write until the device is out, no rebuild lets it in
  // by the rows as they were before.
  std::shared_lock admitting(admissions());
  auto conn = db::open_db(false);
  begin_row_change(*conn);
  if (entry_gone) voucher::record_device_loss(*conn, mac, clock::span_ms());
  const auto current = conn->execute(
                               "SELECT code, minutes_used, minutes_total FROM vouchers "
                               "WHERE mac = ? AND status = 'active' ORDER BY last_seen_at DESC LIMIT 1",
                               {mac})
                           .fetchone();
  if (current) {
    const std::int64_t used = current->get_int("minutes_used").value_or(0);
    const std::int64_t total = current->get_int("minutes_total").value_or(0);
    paused.summary = Json{{"code", current->get_text("code").value_or("")},
                          {"minutes_used", used},
                          {"minutes_total", total},
                          {"minutes_remaining", std::max<std::int64_t>(0, total - used)}};
  }
  // Only rows still active: a voucher ended meanwhile stays ended. Each
  // keeps what it had served of its running minute.
  const auto pausing = conn->execute("SELECT code FROM vouchers WHERE mac = ? AND status = 'active'", {mac}).fetchall();
  const std::int64_t now_ms = clock::span_ms();
  paused.count = conn->execute(
                         "UPDATE vouchers SET status='paused', manual_pause=1, last_seen_at=?, " +
                             std::string(voucher::PAUSED_MINUTE_SQL) + " WHERE mac = ? AND status = 'active'",
                         {now_ms / 1000, now_ms, now_ms, mac})
                     .rowcount();
  if (paused.count == 0) paused.grants = client_grants::manual_pause_grant(*conn, mac);
  conn->commit();
  // The device was online until the firewall let it go, which can take a
  // while on a busy box: that time is served too, unless the voucher was
  // resumed meanwhile.
  std::int64_t removal_ms = 0;
  // Once the device is out, a rebuild finds it paused: its classes need no hold.
  cut_off(mac, _shaping_address(*conn, mac, client_ip), [&] {
    removal_ms = entry_gone ? 0 : std::max<std::int64_t>(0, clock::span_ms() - now_ms);
    admitting.unlock();
  });
  // No voucher paused here (a grant, or rows the session service ended
  // meanwhile): no served time to add.
  if (pausing.empty()) return paused;
  try {
    begin_row_change(*conn);
    for (const auto& row : pausing)
      conn->execute(
          "UPDATE vouchers SET minute_served_ms = minute_served_ms + ? "
          "WHERE code = ? AND status = 'paused' AND manual_pause = 1 AND last_seen_at = ?",
          {removal_ms, row.get_text("code").value_or(""), now_ms / 1000});
    // A minute served whole before the pause is billed now: resumed, it
    // would otherwise run on until a pass saw it.
    voucher::bill_served_minutes(*conn, mac, voucher::billed_minute_s(*conn) * 1000);
    conn->commit();
  } catch (const std::exception& e) {
    // The pause stands; only the removal's few seconds go unbilled.
    logging::warning("logout: removal time not added for MAC {}: {}", mac, e.what());
  }
  return paused;
}

// The device's logout, in its turn.
ChangeAnswer logout(const std::string& mac, const std::string& client_ip) {
  Paused paused;
  try {
    paused = pause_and_cut_off(mac, client_ip);
  } catch (const std::exception& e) {
    if (database_busy(e)) {
      logging::warning("logout DB update failed: {}", e.what());
      return {503, Json{{"ok", false}, {"error", "busy"}, {"message", BOX_BUSY}}, BOX_BUSY_RETRY_AFTER.count()};
    }
    logging::error_with_trace(fmt::format("logout DB update failed: {}", e.what()), e);
    // Nothing was paused: the page must not say it was.
    return {500, Json{{"ok", false},
                      {"error", "internal error"},
                      {"message", "Your time was not paused. Please try again."}}};
  }
  if (paused.grants != 0) logging::info("logout: grant paused (manual) for MAC {}", mac);
  logging::info("logout: MAC {} (client_ip={}, {} voucher(s) paused)", mac, client_ip, paused.count);
  return {200, Json{{"ok", true}, {"vouchers_paused", paused.count}, {"voucher", paused.summary}}};
}

}  // namespace

void voucher_logout(const web::Request& request, web::Response& response) {
  const std::string client_ip = web::peer_host(request);
  if (client_ip.empty()) return refuse(response, 400, "could not determine client IP");
  const auto found = _mac_for_ip_resolved(client_ip);
  if (!found || found->empty()) return refuse(response, 400, "could not determine your device's MAC");
  const std::string& mac = *found;
  send_answer(response, device_change(request, mac, "logout", [&] { return logout(mac, client_ip); }));
}

}  // namespace quillet::quillet_portal
