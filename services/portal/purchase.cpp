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
#include "portal/coin_countdown.h"
#include "portal/coin_sessions.h"
#include "portal/coin_token.h"
#include "portal/credited_purchases.h"
#include "portal/paid_commit.h"
#include "portal/purchase_rates.h"
#include "portal/stored_sessions.h"
#include "settings_store/settings_store.h"
#include "voucher/voucher.h"

namespace quillet::quillet_portal {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t DEFAULT_SHELF_LIFE_MINUTES = 60;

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

// Done or cancel by a client without a session of its own: said at once,
// with the page's own purchase when the box stored its voucher, so a page
// that missed the answer knows whether its coins were saved.
void no_session(const Asker& asker, Json body, int status, web::Response& response) {
  if (const auto saved = credited_purchase(asker)) body["saved_session"] = *saved;
  web::send_json(response, body, status);
}

// Done without a session of its own, as no_session answers it; while the
// device holds a saved code that no purchase names, a page whose own
// purchase no record names cannot be told whether that code is its own,
// so the customer is sent to the device's saved codes.
void done_without_session(const std::string& client, const Asker& asker, web::Response& response) {
  Json body = refusal("no paying session");
  if (const auto saved = credited_purchase(asker))
    body["saved_session"] = *saved;
  else if (unnamed_saved_code(client, asker.mac))
    body["message"] = SAVED_FOR_DEVICE;
  web::send_json(response, body, 400);
}

Json slot_busy(const std::string& message = "Coinslot in use") {
  Json body = refusal("slot_busy");
  body["message"] = message;
  return body;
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

std::int64_t shelf_life_minutes() {
  const std::int64_t setting = settings_store::int_setting("vend_voucher_shelf_life_minutes");
  return setting > 0 ? setting : DEFAULT_SHELF_LIFE_MINUTES;
}

void insert_voucher(db::Connection& conn, Minted& minted, std::int64_t coins, const voucher::RateCombo& combo,
                    const std::string& mac, std::int64_t shelf_life) {
  minted.code = voucher::generate_unique_voucher_code(conn);
  const std::int64_t now = clock::now();
  minted.expires_at = checked::minutes_after(now, shelf_life);
  conn.execute(
      "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, shelf_life_minutes, "
      "created_at, expires_at, status, source, rate_combo_json, paid_pesos, paid_coins) "
      "VALUES (?, ?, ?, 0, ?, ?, ?, ?, 'pending', 'vend', ?, ?, ?)",
      {minted.code, mac, combo.total_minutes, combo.total_validity_minutes, shelf_life, now, minted.expires_at,
       combo_text(combo), coins, coins});
}

// Stores the pending voucher, bound to mac when one is given, removes the
// session's row and records which code the client's purchase bought, all in
// one transaction; a busy database is waited out by commit_paid, any final
// failure is thrown.
Minted mint_voucher(const std::string& client, const PayingSession& session, std::int64_t coins,
                    const voucher::RateCombo& combo, const std::string& mac) {
  const std::int64_t shelf_life = shelf_life_minutes();
  Minted minted;
  commit_paid([&](db::Connection& conn) {
    insert_voucher(conn, minted, coins, combo, mac, shelf_life);
    delete_stored_session(conn, session.id);
    remember_credited_purchase(conn, client, session, minted.code);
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

// The device a purchase's voucher is bound to: as known at its start, else
// as the neighbour table knows it now.
std::string purchase_mac(const std::string& client, const PayingSession& session) {
  return session.mac.empty() ? _mac_for_ip(client).value_or("") : session.mac;
}

// Done for a client whose session is still in the table: it is taken out
// once the outcome is stored, so coins are never lost to a failed write.
void finish_purchase(const std::string& client, const PayingSession& session, web::Response& response) {
  const std::int64_t coins = coin_event_count() - session.baseline_event_count;
  if (coins <= 0) {
    drop_stored_session(session.id);
    coin_sessions().take_purchase(client, session.id);
    logging::info("paying session END for {} with 0 coins — no voucher", client);
    _abuse_record_empty(client);
    coin_sessions().held_empty(slot_device(purchase_mac(client, session), client), clock::span_now());
    return web::send_json(response, refusal("no coins inserted"), 400);
  }
  const voucher::RateCombo combo = voucher::find_optimal_combo(coins, _load_rates());
  if (combo.total_minutes <= 0) {
    drop_stored_session(session.id);
    coin_sessions().take_purchase(client, session.id);
    _abuse_reset(client);
    logging::warning("paying session END for {} with {} coins but no combo possible", client, coins);
    Json body = refusal("no rate combo possible");
    body["coins"] = coins;
    return web::send_json(response, body, 400);
  }
  // Bound to the paying device: should the page miss this answer (it gave
  // up waiting, or the phone left with its beacon), the device's next visit
  // finds the time as it finds a purchase the watchdog finished.
  const Minted minted = mint_voucher(client, session, coins, combo, purchase_mac(client, session));
  // Stored: the session ends now, and the customer gets the code whatever
  // fails after this point.
  coin_sessions().take_purchase(client, session.id);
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

// The customer may see no abuse record for a session a restart cut short.
void settle_abuse(const std::string& client, const PayingSession& session, bool with_coins) {
  if (session.ending.restored) return;
  if (with_coins) return _abuse_reset(client);
  _abuse_record_empty(client);
  coin_sessions().held_empty(slot_device(purchase_mac(client, session), client), clock::span_now());
}

// A purchase whose page went quiet (a phone that locked its screen), or
// that a restart found stored, is finished as done would: with coins, the
// voucher is bound to the client's device, whose next visit to the portal
// finds it; the session leaves the table once its outcome is stored, before
// it is logged. False when nothing could be stored: the session stays for
// the next pass.
bool finish_left_purchase(const std::string& client, const PayingSession& session, std::int64_t count) {
  const std::int64_t coins = count - session.baseline_event_count;
  const std::string mac = purchase_mac(client, session);
  const std::string device = mac.empty() ? "unknown" : mac;
  try {
    if (coins <= 0) {
      drop_stored_session(session.id);
      coin_sessions().take_purchase(client, session.id);
      if (session.ending.restored)
        logging::info("stored purchase session {} of {} dropped: no coins", session.id, client);
      settle_abuse(client, session, false);
      return true;
    }
    const voucher::RateCombo combo = voucher::find_optimal_combo(coins, _load_rates());
    if (combo.total_minutes <= 0) {
      drop_stored_session(session.id);
      coin_sessions().take_purchase(client, session.id);
      logging::warning("paying session END for {} with {} coins but no combo possible", client, coins);
      settle_abuse(client, session, true);
      return true;
    }
    // Its own voucher, as every purchase is its own sale; the device's
    // next visit finds it among the codes saved for it.
    const Minted minted = mint_voucher(client, session, coins, combo, mac);
    coin_sessions().take_purchase(client, session.id);
    if (session.ending.restored)
      logging::info("stored purchase session {} of {} (MAC {}) finished: {} coins → voucher {}", session.id, client,
                    device, coins, minted.code);
    else
      logging::info("watchdog finished the purchase of {} (MAC {}): {} coins → voucher {}", client, device, coins,
                    minted.code);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("watchdog could not finish the purchase of {} (MAC {}) yet: {} coins kept "
                                          "for the next pass: {}",
                                          client, device, std::max<std::int64_t>(coins, 0), e.what()),
                              e);
    return false;
  }
  try {
    settle_abuse(client, session, true);
  } catch (const std::exception& e) {
    logging::warning("abuse reset of {} failed: {}", client, e.what());
  }
  return true;
}

// token: what the page sends back to show the session is its own.
Json started(std::int64_t baseline, std::int64_t id, const std::string& token) {
  Json body;
  body["ok"] = true;
  body["baseline"] = baseline;
  body["session"] = id;
  body["token"] = token;
  return body;
}

}  // namespace

std::string _purchase_client(const web::Request& request) {
  std::string host = web::peer_host(request);
  return host.empty() ? "unknown" : host;
}

void insert_coin_start(const web::Request& request, web::Response& response) {
  const std::string client = _purchase_client(request);
  if (refused_until_stored_finished("insert-coin/start", client, response)) return;
  if (const auto lockout = _abuse_lock_check(client)) return web::send_json(response, lockout->body, lockout->status);
  const Asker asker = asker_of(request, client);
  const std::string device = slot_device(asker.mac, client);
  std::lock_guard steps(slot_steps());
  const std::int64_t now = clock::span_now();
  // A device refused while the slot is taken waits in line for it, told
  // about how long.
  const auto in_line = [&] {
    Json body = slot_busy();
    if (const auto wait = _slot_free_in(now)) body["wait_seconds"] = *wait;
    web::send_json(response, body, 409);
  };
  const auto taken = [&] {
    coin_sessions().ask_for_slot(device, now);
    in_line();
  };
  if (const auto holder = coin_sessions()._slot_holder_other_than(client)) {
    logging::info("insert-coin/start by {} blocked: slot held by {}", client, *holder);
    return taken();
  }
  if (const auto held = coin_sessions().slot_held_for_other(device, now)) {
    logging::info("insert-coin/start by {} blocked: slot held for {} until its countdown runs out", client, *held);
    return taken();
  }
  // One payment is one credit: coins counted by an extension never count
  // for a purchase too. An extension of another device that had this
  // address holds the slot as any other customer's does.
  if (coin_sessions().holds_extension(client)) {
    if (!coin_sessions().poll_extension(client, asker)) {
      logging::info("insert-coin/start by {} blocked: slot held by another device at that address", client);
      return taken();
    }
    return web::send_json(response, slot_busy("finish or cancel your extension first"), 409);
  }
  // The page that started the session, started again after a finish that
  // could not end it, goes on with the session and its coins.
  if (const auto open = coin_sessions().poll_purchase(client, asker)) {
    try {
      coin_link::slot_on();
    } catch (const coin_link::CoinLinkError& e) {
      logging::error("coin link slot_on failed: {}", e.what());
      coin_sessions().purchase_slot_off(client, open->id);
      return web::send_json(response, refusal("coin daemon unreachable"), 503);
    }
    coin_sessions().purchase_slot_on(client, open->id);
    logging::info("paying session {} CONTINUED for {} (baseline={} events)", open->id, client,
                  open->baseline_event_count);
    return web::send_json(response, started(open->baseline_event_count, open->id, asker.token));
  }
  // Another device at this address, or a page without the session's token:
  // the session and its coins stay with the page that started it.
  if (coin_sessions().holds_purchase(client)) {
    logging::info("insert-coin/start by {} blocked: slot held by another device at that address", client);
    return taken();
  }
  if (const auto first = coin_sessions().turn_before(device, now)) {
    logging::info("insert-coin/start by {} blocked: {} is before it in line for the slot", client, *first);
    return in_line();
  }
  std::int64_t baseline = 0;
  std::int64_t id = 0;
  const std::string& mac = asker.mac;
  std::string token;
  try {
    token = new_coin_token();
    baseline = coin_event_count();
    id = store_session({.kind = PURCHASE_KIND,
                        .client_ip = client,
                        .mac = mac,
                        .baseline_event_count = baseline,
                        .started_at = clock::span_now(),
                        .token_hash = coin_token_hash(token)});
  } catch (const std::exception& e) {
    if (database_busy(e)) {
      logging::warning("insert-coin/start by {} met a busy database ({}); nothing changed", client, e.what());
      return answer_box_busy(response);
    }
    logging::error("db error: {}", e.what());
    return web::send_json(response, refusal("db unavailable"), 500);
  }
  try {
    coin_link::slot_on();
  } catch (const coin_link::CoinLinkError& e) {
    logging::error("coin link slot_on failed: {}", e.what());
    try {
      drop_stored_session(id);
    } catch (const std::exception& drop) {
      // The slot may yet come on: the watchdog ends the session.
      logging::warning("paying session {} of {} left to the watchdog: {}", id, client, drop.what());
      coin_sessions().open_purchase(client, baseline, id, mac, coin_token_hash(token), {.slot_off = true});
    }
    return web::send_json(response, refusal("coin daemon unreachable"), 503);
  }
  coin_sessions().open_purchase(client, baseline, id, mac, coin_token_hash(token));
  coin_sessions().release_hold(device);
  logging::info("paying session START for {} (baseline={} events)", client, baseline);
  Json body = started(baseline, id, token);
  if (const auto left = _abuse_tries_left(client)) body["tries_left"] = *left;
  web::send_json(response, body);
}

void insert_coin_done(const web::Request& request, web::Response& response) {
  const std::string client = _purchase_client(request);
  const Asker asker = asker_of(request, client);
  // Without a session of its own there is nothing to wait for and no slot
  // to touch.
  const auto read = coin_sessions().poll_purchase(client, asker);
  if (!read) {
    if (done_waits_for_stored("insert-coin/done", client, asker, response)) return;
    return done_without_session(client, asker, response);
  }
  std::lock_guard steps(slot_steps());
  // Only the session read above: one ended meanwhile is not this page's.
  const auto session = coin_sessions().poll_purchase(client, asker);
  if (!session || session->id != read->id) return done_without_session(client, asker, response);
  coin_sessions().purchase_slot_off(client, session->id);
  // Coins paid may still be on their way to coin_events: the page asks again.
  if (!slot_off_recorded("coin link slot_off failed on done"))
    return web::send_json(response, refusal(COINS_NOT_RECORDED), 503);
  try {
    finish_purchase(client, *session, response);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("voucher generation failed: {}", e.what()), e);
    web::send_json(response, refusal("internal error"), 500);
  }
}

void insert_coin_cancel(const web::Request& request, web::Response& response) {
  const std::string client = _purchase_client(request);
  Json body;
  body["ok"] = true;
  body["note"] = "no active session";
  const Asker asker = asker_of(request, client);
  const auto read = coin_sessions().poll_purchase(client, asker);
  if (!read) return no_session(asker, body, 200, response);
  std::lock_guard steps(slot_steps());
  const auto session = coin_sessions().poll_purchase(client, asker);
  if (!session || session->id != read->id) return no_session(asker, body, 200, response);
  coin_sessions().purchase_slot_off(client, session->id);
  // Like done, cancel acts only on recorded coins: a coin still on its way
  // would be counted by nobody, or by the next customer's session.
  if (!slot_off_recorded("coin link slot_off failed on cancel"))
    return web::send_json(response, refusal(COINS_NOT_RECORDED), 503);
  std::int64_t coins = 0;
  try {
    coins = coin_event_count() - session->baseline_event_count;
  } catch (const std::exception& e) {
    logging::warning("cancel: coin count read failed ({}); counting as empty", e.what());
  }
  try {
    drop_stored_session(session->id);
  } catch (const std::exception& e) {
    // Still stored: the watchdog ends it on its next pass.
    logging::error("cancel of {} not stored: {}", client, e.what());
    return web::send_json(response, refusal("internal error"), 500);
  }
  coin_sessions().take_purchase(client, session->id);
  if (coins <= 0) {
    _abuse_record_empty(client);
    coin_sessions().held_empty(slot_device(purchase_mac(client, *session), client), clock::span_now());
  } else {
    _abuse_reset(client);
  }
  logging::info("paying session CANCELED for {} ({} coins forfeited)", client, std::max<std::int64_t>(coins, 0));
  web::send_json(response, Json{{"ok", true}});
}

void _finish_stale_purchases(std::int64_t cutoff) {
  std::lock_guard steps(slot_steps());
  const auto stale = coin_sessions().stale_purchases(cutoff);
  if (stale.empty()) return;
  std::vector<std::string> quiet;
  for (const auto& [client, session] : stale) {
    if (!session.ending.restored && !session.ending.countdown_over) quiet.push_back(client);
    // Switched off from here on: no poll keeps the session, it is finished.
    coin_sessions().purchase_slot_off(client, session.id);
  }
  if (!quiet.empty())
    logging::warning("stuck paying session(s) pruned by watchdog after {}s no-poll: {} — powering slot off",
                     WATCHDOG_TIMEOUT_SECS, fmt::join(quiet, ", "));
  // Until the coins are counted in full, the sessions stay for the next pass.
  if (!slot_off_recorded("watchdog slot_off failed")) return;
  std::int64_t count = 0;
  try {
    count = coin_event_count();
  } catch (const std::exception& e) {
    logging::warning("watchdog: coin count failed ({}); sessions kept for the next pass", e.what());
    return;
  }
  const std::int64_t now = clock::span_now();
  for (const auto& [client, session] : stale) {
    if (!finish_left_purchase(client, session, count)) continue;
    // The customer may still be at the slot with coins in hand: one who was
    // paying, or anyone a restart cut short. A quiet page that paid nothing
    // gets no hold, so no empty holder keeps the slot past its turn.
    const bool paying = session.ending.restored || count > session.baseline_event_count;
    if (!session.ending.countdown_over && paying)
      _hold_slot_for_countdown(slot_device(purchase_mac(client, session), client), session.started_at,
                               session.baseline_event_count, now);
  }
}

}  // namespace quillet::quillet_portal
