#include "portal/session_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "platform/version.h"
#include "portal/access_state.h"
#include "portal/client_address.h"
#include "portal/coin_sessions.h"
#include "portal/credited_purchases.h"
#include "portal/purchase_rates.h"
#include "voucher/voucher.h"

namespace quillet::quillet_portal {
namespace {

using Json = nlohmann::ordered_json;

// waiting: the device's paused and saved codes, so the page can name the
// time it still holds and offer it without a code typed.
Json no_session(Json waiting = Json::array()) {
  return Json{{"ok", true}, {"voucher", nullptr}, {"extend", nullptr}, {"version", SBC_VERSION}, {"waiting", waiting}};
}

// The device's paused and saved codes. A saved code names the purchase
// that stored it, so the page that paid for it opens that one.
Json waiting_json(const std::string& client_ip) {
  const auto sessions = _resumable_sessions_for_client(client_ip);
  Json waiting = _resumable_json(sessions);
  for (std::size_t i = 0; i < sessions.size(); ++i)
    if (sessions[i].saved)
      if (const auto purchase = purchase_of_voucher(sessions[i].code))
        waiting[i]["session"] = *purchase;
  return waiting;
}

struct ActiveVoucher {
  db::Row row;
  // The length of the minute the session service bills: its billing
  // interval.
  std::int64_t minute_s;
};

// The device's newest active voucher, read over its own connection.
std::optional<ActiveVoucher> active_voucher(const std::string& mac) {
  auto conn = db::open_db(true);
  auto row = conn->execute(
                     "SELECT code, mac, minutes_total, minutes_used, validity_minutes, created_at, first_used_at, "
                     "last_seen_at, expires_at, status FROM vouchers WHERE mac = ? AND status = 'active' "
                     "ORDER BY created_at DESC LIMIT 1",
                     {mac})
                 .fetchone();
  if (!row) return std::nullopt;
  return ActiveVoucher{std::move(*row), voucher::billed_minute_s(*conn)};
}

Json voucher_view(const ActiveVoucher& voucher, const std::string& client_ip) {
  const db::Row& row = voucher.row;
  const std::int64_t minute_s = voucher.minute_s;
  const std::int64_t now = clock::now();
  const std::int64_t total = row.get_int("minutes_total").value_or(0);
  const std::int64_t used = row.get_int("minutes_used").value_or(0);
  const std::int64_t expires_at = row.get_int("expires_at").value_or(0);
  const auto first_used_at = row.get_int("first_used_at");
  const auto seen = row.get_int("last_seen_at");

  // The session service bills a minute once it has been served: the
  // running minute began at last_seen_at (on the span clock), and the
  // minutes left run out from there, never later than the validity's end.
  // A minute served but not yet billed counts as gone, so the balance
  // agrees with the clock.
  const std::optional<std::int64_t> minute_began = seen && *seen != 0 ? seen : first_used_at;
  const std::int64_t paid = std::max<std::int64_t>(0, total - used);
  std::int64_t remaining = paid;
  std::int64_t ends_at = expires_at;
  if (paid > 0 && minute_began) {
    const std::int64_t left_s = std::max<std::int64_t>(0, *minute_began + minute_s * paid - clock::span_now());
    remaining = (left_s + minute_s - 1) / minute_s;
    ends_at = std::min(expires_at, now + left_s);
  }
  if (remaining == 0) ends_at = now;

  return Json{{"code", row.get_text("code").value_or("")},
              {"mac", row.get_text("mac").value_or("")},
              {"minutes_total", total},
              {"minutes_used", used},
              {"minutes_remaining", remaining},
              {"validity_minutes", row.get_int("validity_minutes").value_or(0)},
              {"expires_at", expires_at},
              {"first_used_at", first_used_at ? Json(*first_used_at) : Json(nullptr)},
              {"seconds_remaining_validity", std::max<std::int64_t>(0, ends_at - now)},
              {"effective_ends_at_unix", ends_at},
              {"minute_seconds", minute_s},
              {"status", row.get_text("status").value_or("")},
              {"on_sub_vendo", _client_on_sub_vendo(client_ip)}};
}

// What the coins inserted so far would add to the voucher.
Json extend_preview(const ExtendSession& session) {
  const std::int64_t count = db::count_coin_events_total(*db::open_db(true));
  const std::int64_t coins = std::max<std::int64_t>(0, count - session.baseline_event_count);
  const auto rates = _load_rates();
  const auto combo = voucher::compute_extend(coins, rates);
  const auto base = std::find_if(rates.begin(), rates.end(), [](const voucher::Rate& r) { return r.coins == 1; });
  const bool has_base = base != rates.end();
  return Json{{"voucher_code", session.voucher_code},
              {"started_at", session.started_at},
              {"coins_inserted", coins},
              {"added_minutes", combo.total_minutes},
              {"added_validity_minutes", combo.total_validity_minutes},
              {"summary", combo.summary},
              {"coins_used", combo.coins_used},
              {"coins_forfeited", combo.coins_forfeited},
              {"base_rate_minutes", has_base ? base->minutes : 0},
              {"base_rate_validity_minutes", has_base ? base->validity_minutes : 0}};
}

}  // namespace

void api_session(const web::Request& request, web::Response& response) {
  const std::string client_ip = web::peer_host(request);
  if (client_ip.empty()) return web::send_json(response, no_session());
  const auto mac = _mac_for_ip(client_ip);
  if (!mac) return web::send_json(response, no_session());

  std::optional<ActiveVoucher> row;
  try {
    row = active_voucher(*mac);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("api_session db error: {}", e.what()), e);
    return web::send_json(response, Json{{"ok", false}, {"error", "db error"}}, 500);
  }
  if (!row) {
    const auto grant = _active_grant_for_client(client_ip);
    return web::send_json(response, grant ? _grant_session_response(*grant) : no_session(waiting_json(client_ip)));
  }

  Json voucher = voucher_view(*row, client_ip);
  Json extend;
  // Reading the session is the extension page's sign of life; only that
  // page sees its coins.
  if (const auto session = coin_sessions().poll_extension(client_ip, Asker{*mac, request_coin_token(request)})) {
    try {
      extend = extend_preview(*session);
    } catch (const std::exception& e) {
      logging::warning("extend preview failed: {}", e.what());
    }
  }
  web::send_json(response, Json{{"ok", true},
                                {"version", SBC_VERSION},
                                {"voucher", std::move(voucher)},
                                {"extend", extend},
                                {"waiting", waiting_json(client_ip)}});
}

}  // namespace quillet::quillet_portal
