#include "portal/purchase.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "coin_link/coin_link.h"
#include "platform/checked.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "portal/abuse_gate.h"
#include "portal/client_address.h"
#include "portal/coin_sessions.h"
#include "portal/paid_commit.h"
#include "portal/purchase_rates.h"
#include "settings_store/settings_store.h"
#include "voucher/voucher.h"

namespace quillet::quillet_portal {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t DEFAULT_SHELF_LIFE_MINUTES = 60;
constexpr const char* COINS_NOT_RECORDED = "coins are still being recorded, try again";

Json refusal(const std::string& error) {
  Json body;
  body["ok"] = false;
  body["error"] = error;
  return body;
}

std::int64_t coin_event_count() {
  auto conn = db::open_db(true);
  return db::count_coin_events_total(*conn);
}

// Done, cancel and the watchdog settle purchases one at a time: a session
// is settled by one of them only. Starts need no turn: a session stays in
// the table until it is settled, so it keeps holding the slot.
std::mutex purchase_steps;

// Done and cancel switch the slot off; a client without a session of its
// own leaves it to the client that holds it, so no customer can cut the
// power in the middle of another's purchase. False when the coins paid
// before the switch-off may not all be counted yet.
bool release_slot(const std::string& client, bool has_session, std::string_view request_name) {
  if (!has_session) {
    if (const auto holder = coin_sessions()._slot_holder_other_than(client)) {
      logging::info("insert-coin/{} by {} without a session: slot held by {}, left on", request_name, client, *holder);
      return true;
    }
  }
  return slot_off_recorded(fmt::format("coin link slot_off failed on {}", request_name));
}

// rates_used as sold, one object per rate in the solver's order.
std::string combo_text(const voucher::RateCombo& combo) {
  std::string text;
  for (const auto& use : combo.rates_used)
    text +=
        fmt::format(R"({}{{"coins": {}, "minutes": {}, "validity_minutes": {}, "count": {}}})",
                    text.empty() ? "" : ", ", use.rate.coins, use.rate.minutes, use.rate.validity_minutes, use.count);
  return "[" + text + "]";
}

struct Minted {
  std::string code;
  std::int64_t expires_at = 0;
};

// Stores the pending voucher, bound to mac when one is given; a busy
// database is waited out by commit_paid, any final failure is thrown.
Minted mint_voucher(std::int64_t coins, const voucher::RateCombo& combo, const std::string& mac = "") {
  const std::int64_t setting = settings_store::int_setting("vend_voucher_shelf_life_minutes");
  const std::int64_t shelf_life = setting > 0 ? setting : DEFAULT_SHELF_LIFE_MINUTES;
  const std::string combo_json = combo_text(combo);
  Minted minted;
  commit_paid([&](db::Connection& conn) {
    minted.code = voucher::generate_unique_voucher_code(conn);
    const std::int64_t now = clock::now();
    minted.expires_at = checked::minutes_after(now, shelf_life);
    conn.execute(
        "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, shelf_life_minutes, "
        "created_at, expires_at, status, source, rate_combo_json, paid_pesos, paid_coins) "
        "VALUES (?, ?, ?, 0, ?, ?, ?, ?, 'pending', 'vend', ?, ?, ?)",
        {minted.code, mac, combo.total_minutes, combo.total_validity_minutes, shelf_life, now, minted.expires_at, combo_json,
         coins, coins});
  });
  return minted;
}

Json voucher_reply(const Minted& minted, const voucher::RateCombo& combo) {
  Json voucher{{"code", minted.code}};
  voucher.update(combo_json(combo));
  voucher["expires_at"] = minted.expires_at;
  Json body;
  body["ok"] = true;
  body["voucher"] = std::move(voucher);
  return body;
}

// Done for a client whose session is still in the table: it is taken out
// once the outcome is settled, so coins are never lost to a failed write.
void finish_purchase(const std::string& client, const PayingSession& session, web::Response& response) {
  const std::int64_t coins = coin_event_count() - session.baseline_event_count;
  if (coins <= 0) {
    coin_sessions().take_purchase(client);
    logging::info("paying session END for {} with 0 coins — no voucher", client);
    _abuse_record_empty(client);
    return web::send_json(response, refusal("no coins inserted"), 400);
  }
  const voucher::RateCombo combo = voucher::find_optimal_combo(coins, _load_rates());
  if (combo.total_minutes <= 0) {
    coin_sessions().take_purchase(client);
    _abuse_reset(client);
    logging::warning("paying session END for {} with {} coins but no combo possible", client, coins);
    Json body = refusal("no rate combo possible");
    body["coins"] = coins;
    return web::send_json(response, body, 400);
  }
  // Bound to the paying device: should the page miss this answer (it gave
  // up waiting, or the phone left with its beacon), the device's next visit
  // finds the time as it finds a purchase the watchdog finished.
  const Minted minted = mint_voucher(coins, combo, _mac_for_ip(client).value_or(""));
  // Stored: the session ends now, and the customer gets the code whatever
  // fails after this point.
  coin_sessions().take_purchase(client);
  try {
    _abuse_reset(client);
    logging::info("voucher {} generated for {}: {} coins → {} min / {} val ({}){}", minted.code, client, coins,
                  combo.total_minutes, combo.total_validity_minutes, combo.summary,
                  combo.coins_forfeited != 0 ? fmt::format(", forfeit={}", combo.coins_forfeited) : "");
  } catch (const std::exception& e) {
    logging::error_with_trace(
        fmt::format("voucher {} stored for {} but a later step failed: {}", minted.code, client, e.what()), e);
  }
  web::send_json(response, voucher_reply(minted, combo));
}

// A purchase whose page went quiet with coins in (a phone that locked its
// screen) is finished as done would: the voucher is bound to the client's
// device, whose next visit to the portal finds it.
void finish_abandoned(const std::string& client, std::int64_t coins) {
  const std::string mac = _mac_for_ip(client).value_or("");
  try {
    _abuse_reset(client);
    const voucher::RateCombo combo = voucher::find_optimal_combo(coins, _load_rates());
    if (combo.total_minutes <= 0) {
      logging::warning("paying session END for {} with {} coins but no combo possible", client, coins);
      return;
    }
    const Minted minted = mint_voucher(coins, combo, mac);
    logging::info("watchdog finished the purchase of {} (MAC {}): {} coins → voucher {}", client,
                  mac.empty() ? "unknown" : mac, coins, minted.code);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("watchdog could not finish the purchase of {} (MAC {}): {} coins not "
                                          "credited: {}",
                                          client, mac.empty() ? "unknown" : mac, coins, e.what()),
                              e);
  }
}

}  // namespace

std::string _purchase_client(const web::Request& request) {
  std::string host = web::peer_host(request);
  return host.empty() ? "unknown" : host;
}

void insert_coin_start(const web::Request& request, web::Response& response) {
  const std::string client = _purchase_client(request);
  if (const auto lockout = _abuse_lock_check(client)) return web::send_json(response, lockout->body, lockout->status);
  if (const auto holder = coin_sessions()._slot_holder_other_than(client)) {
    logging::info("insert-coin/start by {} blocked: slot held by {}", client, *holder);
    Json body = refusal("slot_busy");
    body["message"] = "Coinslot in use";
    return web::send_json(response, body, 409);
  }
  // One payment is one credit: coins counted by an extension never count
  // for a purchase too.
  if (coin_sessions().holds_extension(client)) {
    Json body = refusal("slot_busy");
    body["message"] = "finish or cancel your extension first";
    return web::send_json(response, body, 409);
  }
  std::int64_t baseline = 0;
  try {
    baseline = coin_event_count();
  } catch (const std::exception& e) {
    logging::error("db error: {}", e.what());
    return web::send_json(response, refusal("db unavailable"), 500);
  }
  try {
    coin_link::slot_on();
  } catch (const coin_link::CoinLinkError& e) {
    logging::error("coin link slot_on failed: {}", e.what());
    return web::send_json(response, refusal("coin daemon unreachable"), 503);
  }
  coin_sessions().open_purchase(client, baseline);
  logging::info("paying session START for {} (baseline={} events)", client, baseline);
  Json body;
  body["ok"] = true;
  body["baseline"] = baseline;
  if (const auto left = _abuse_tries_left(client)) body["tries_left"] = *left;
  web::send_json(response, body);
}

void insert_coin_done(const web::Request& request, web::Response& response) {
  const std::string client = _purchase_client(request);
  std::lock_guard steps(purchase_steps);
  // Read, not taken (a sign of life like a poll): the session ends only
  // once its outcome is settled.
  const auto session = coin_sessions().poll_purchase(client);
  const bool recorded = release_slot(client, session.has_value(), "done");
  if (!session) return web::send_json(response, refusal("no paying session"), 400);
  // Coins paid may still be on their way to coin_events: the page asks again.
  if (!recorded) return web::send_json(response, refusal(COINS_NOT_RECORDED), 503);
  try {
    finish_purchase(client, *session, response);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("voucher generation failed: {}", e.what()), e);
    web::send_json(response, refusal("internal error"), 500);
  }
}

void insert_coin_cancel(const web::Request& request, web::Response& response) {
  const std::string client = _purchase_client(request);
  std::lock_guard steps(purchase_steps);
  const auto session = coin_sessions().take_purchase(client);
  release_slot(client, session.has_value(), "cancel");
  Json body;
  body["ok"] = true;
  if (!session) {
    body["note"] = "no active session";
    return web::send_json(response, body);
  }
  std::int64_t coins = 0;
  try {
    coins = coin_event_count() - session->baseline_event_count;
  } catch (const std::exception& e) {
    logging::warning("cancel: coin count read failed ({}); counting as empty", e.what());
  }
  if (coins <= 0)
    _abuse_record_empty(client);
  else
    _abuse_reset(client);
  logging::info("paying session CANCELED for {} ({} coins forfeited)", client, std::max<std::int64_t>(coins, 0));
  web::send_json(response, body);
}

void _finish_stale_purchases(std::int64_t cutoff) {
  std::lock_guard steps(purchase_steps);
  const auto stale = coin_sessions().stale_purchases(cutoff);
  if (stale.empty()) return;
  std::vector<std::string> clients;
  for (const auto& [client, session] : stale) clients.push_back(client);
  logging::warning("stuck paying session(s) pruned by watchdog after {}s no-poll: {} — powering slot off",
                   WATCHDOG_TIMEOUT_SECS, fmt::join(clients, ", "));
  // Until the coins are counted in full, the sessions stay for the next pass.
  if (!slot_off_recorded("watchdog slot_off failed")) return;
  std::int64_t count = 0;
  try {
    count = coin_event_count();
  } catch (const std::exception& e) {
    logging::warning("watchdog: coin count failed ({}); sessions kept for the next pass", e.what());
    return;
  }
  // A page that polled meanwhile keeps its session.
  for (const auto& [client, session] : coin_sessions().prune_purchases(cutoff)) {
    const std::int64_t coins = count - session.baseline_event_count;
    if (coins > 0)
      finish_abandoned(client, coins);
    else
      _abuse_record_empty(client);
  }
}

}  // namespace quillet::quillet_portal
