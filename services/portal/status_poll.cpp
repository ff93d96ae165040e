#include "portal/status_poll.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "coin_link/coin_link.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/version.h"
#include "portal/coin_sessions.h"
#include "portal/credited_purchases.h"
#include "portal/purchase.h"
#include "portal/purchase_rates.h"
#include "settings_store/settings_store.h"
#include "voucher/voucher.h"

namespace quillet::quillet_portal {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

void api_status(const web::Request& request, web::Response& response) {
  const std::string client = _purchase_client(request);

  // Only a vendo has a coin slot to ask about.
  coin_link::CoinStatus slot{false, 0, 0};
  if (settings_store::is_vendo()) {
    try {
      slot = coin_link::status();
    } catch (const coin_link::CoinLinkError& e) {
      logging::warning("coin link unavailable: {}", e.what());
    }
  }

  // Refreshed before any database access: the session stays alive while
  // the database is unavailable.
  // Only the page that started the session sees it and keeps it alive.
  const Asker asker = asker_of(request, client);
  const auto session = coin_sessions().poll_purchase(client, asker);
  std::int64_t coins = 0;
  Json preview = nullptr;
  if (session) {
    try {
      auto conn = db::open_db(true);
      coins = std::max<std::int64_t>(0, db::count_coin_events_total(*conn) - session->baseline_event_count);
      if (coins > 0) preview = combo_json(voucher::find_optimal_combo(coins, _load_rates()));
    } catch (const std::exception& e) {
      logging::warning("paying-session query failed: {}", e.what());
    }
  }

  Json body;
  body["version"] = SBC_VERSION;
  body["slot_on"] = slot.slot_on;
  body["coins_total"] = slot.accepted;
  body["paying_session_active"] = session.has_value();
  body["paying_session_started_at"] = session ? Json(session->started_at) : Json(nullptr);
  body["coins_in_session"] = coins;
  body["combo_preview"] = std::move(preview);
  body["coin_countdown_secs"] = settings_store::int_setting("portal_coin_countdown_secs");
  // The session's identity, and once it is gone whether the box stored a
  // voucher for it: a page says the coins were saved only when they were.
  body["paying_session_id"] = session ? Json(session->id) : Json(nullptr);
  const auto saved = session ? std::nullopt : credited_purchase(asker);
  body["saved_session"] = saved ? Json(*saved) : Json(nullptr);
  web::send_json(response, body);
}

}  // namespace quillet::quillet_portal
