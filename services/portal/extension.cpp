#include "portal/extension.h"


#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "coin_link/coin_link.h"
#include "fw_rules/fw_rules.h"
#include "platform/checked.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "portal/abuse_gate.h"
#include "portal/client_address.h"
#include "portal/coin_countdown.h"
#include "portal/coin_sessions.h"
#include "portal/coin_token.h"
#include "portal/paid_commit.h"
#include "portal/purchase_rates.h"
#include "portal/stored_sessions.h"
#include "voucher/voucher.h"

namespace quillet::quillet_portal {
namespace {

using Json = nlohmann::ordered_json;

struct Answer {
  int status;
  Json body;
};

Json extension_refusal(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

std::int64_t coins_since(std::int64_t baseline) {
  auto conn = db::open_db(true);
  return db::count_coin_events_total(*conn) - baseline;
}

std::optional<db::Row> read_voucher(const std::string& code) {
  auto conn = db::open_db(true);
  return conn
      ->execute(
          "SELECT code, mac, minutes_total, minutes_used, validity_minutes, created_at, expires_at, status, "
          "paid_pesos, paid_coins FROM vouchers WHERE code = ?",
          {code})
      .fetchone();
}

std::int64_t required(const db::Row& voucher, std::string_view column) {
  if (auto value = voucher.get_int(column)) return *value;
  throw db::DbError("vouchers." + std::string(column) + " has no value");
}

// Coins no voucher took stay counted in coin_events only: this line is what
// the operator refunds from.
Answer not_credited(const std::string& code, std::int64_t coins, int status, const std::string& error,
                    std::string_view when = {}) {
  logging::warning("extend for {}: {} coins not credited ({}{})", code, coins, when, error);
  return {status, extension_refusal(error)};
}

Answer voucher_unusable(const std::string& code, std::int64_t coins, const std::optional<db::Row>& voucher,
                        std::string_view when = {}) {
  if (!voucher) return not_credited(code, coins, 404, "voucher no longer exists", when);
  const std::string status = voucher->get_text("status").value_or("");
  return not_credited(code, coins, 409, "voucher is " + status + ", cannot extend", when);
}

struct Totals {
  std::int64_t minutes_total;
  std::int64_t minutes_remaining;
  std::int64_t validity_minutes;
  std::int64_t expires_at;
  std::int64_t paid_pesos;
  std::int64_t paid_coins;
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

Totals extended(const db::Row& voucher, const voucher::RateCombo& combo, std::int64_t coins, std::int64_t now) {
  Totals t;
  t.minutes_total = checked::add(required(voucher, "minutes_total"), combo.total_minutes);
  t.validity_minutes = checked::add(required(voucher, "validity_minutes"), combo.total_validity_minutes);
  t.expires_at = checked::minutes_after(required(voucher, "expires_at"), combo.total_validity_minutes);
  t.minutes_remaining = std::max<std::int64_t>(checked::sub(t.minutes_total, required(voucher, "minutes_used")), 0);
  // The validity would end before the minutes are used up: it moves out,
  // counted from the voucher's creation.
  const std::int64_t fitting_end = checked::minutes_after(now, t.minutes_remaining);
  if (t.expires_at < fitting_end) {
    t.expires_at = fitting_end;
    t.validity_minutes = floor_div(checked::add(checked::sub(t.expires_at, required(voucher, "created_at")), 59), 60);
  }
  t.paid_pesos = checked::add(voucher.get_int("paid_pesos").value_or(0), coins);
  t.paid_coins = checked::add(voucher.get_int("paid_coins").value_or(0), coins);
  return t;
}

std::string local_time(std::int64_t unix_seconds) {
  const std::time_t t = unix_seconds;
  std::tm tm{};
  char text[32] = "";
  if (localtime_r(&t, &tm)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// The device's presence lease after an extension: the time-out given, 0
// when none is due.
std::int64_t presence_due(const std::string& mac, const Totals& t, std::int64_t now) {
  if (mac.empty() || t.minutes_remaining <= 0 || t.expires_at - now <= 0) return 0;
  return fw_rules::PRESENCE_WINDOW_SECS;
}

// The voucher is already paid for, so a failure here is only logged.
void refresh_presence(const std::string& mac, std::int64_t timeout) {
  if (timeout == 0) return;
  try {
    fw_rules::refresh_authorized_mac(mac, timeout);
    logging::info("refreshed nftables presence window for {} after extend: {}s", mac, timeout);
  } catch (const std::exception& e) {
    logging::warning("nft refresh failed (DB updated, firewall may lag): {}", e.what());
  }
}

Answer extended_answer(const std::string& code, const voucher::RateCombo& combo, std::int64_t coins, const Totals& t,
                       std::int64_t now, std::int64_t timeout) {
  const std::int64_t effective_end =
      now + std::min(std::max<std::int64_t>(t.expires_at - now, 0), t.minutes_remaining * 60);
  Json result;
  result["code"] = code;
  result["coins_used"] = coins;
  result["added_minutes"] = combo.total_minutes;
  result["added_validity_minutes"] = combo.total_validity_minutes;
  result["new_minutes_total"] = t.minutes_total;
  result["new_minutes_remaining"] = t.minutes_remaining;
  result["new_validity_minutes"] = t.validity_minutes;
  result["new_expires_at"] = t.expires_at;
  result["new_effective_ends_at_unix"] = effective_end;
  result["new_timeout_seconds"] = timeout;
  result["summary"] = combo.summary.empty() ? "+" + std::to_string(combo.total_minutes) + " min" : combo.summary;
  return {200, Json{{"ok", true}, {"voucher", std::move(result)}}};
}

// A page whose Done outlived its wait, or came back after a restart or a
// power cut, asks again naming its session, and is told its coins were
// added: each client's last credit is stored with its answer, in the
// credit's own transaction. A day later nobody asks any more.
constexpr std::int64_t CREDIT_KEPT_S = 24 * 3600;

void remember_credit(db::Connection& conn, const std::string& client, const ExtendSession& session,
                     const Json& answer, std::int64_t now) {
  conn.execute("DELETE FROM credited_extensions WHERE credited_at < ?", {now - CREDIT_KEPT_S});
  conn.execute(
      "INSERT OR REPLACE INTO credited_extensions (client_ip, session_id, token_hash, answer, credited_at) "
      "VALUES (?, ?, ?, ?, ?)",
      {client, session.id, session.token_hash, answer.dump(), now});
}

// Only to the page that started the session: it holds the token.
std::optional<Json> credited_answer(const std::string& client, std::int64_t id, const std::string& token) {
  const auto row = db::open_db(true)
                       ->execute("SELECT token_hash, answer FROM credited_extensions WHERE client_ip = ? AND "
                                 "session_id = ?",
                                 {client, id})
                       .fetchone();
  if (!row || !coin_token_matches(row->get_text("token_hash").value_or(""), token)) return std::nullopt;
  return Json::parse(row->get_text("answer").value_or(""));
}

// Turns the coins counted since the session's baseline into time on its
// voucher, removing the session's row in the same transaction. Every answer
// it returns is final; it throws when the coins could not be counted or the
// voucher not written, and then nothing was credited.
Answer credit(const std::string& client, const ExtendSession& session) {
  const std::string& code = session.voucher_code;
  const std::int64_t coins = coins_since(session.baseline_event_count);
  // A session a restart cut short leaves no abuse record.
  if (coins <= 0) {
    if (!session.ending.restored) {
      _abuse_record_empty(client);
      coin_sessions().held_empty(slot_device(session.mac, client), clock::span_now());
    }
    return {400, extension_refusal("no coins inserted")};
  }
  if (!session.ending.restored) _abuse_reset(client);
  const auto rates = _load_rates();
  if (rates.empty()) return not_credited(code, coins, 500, "no rates configured");
  const auto voucher = read_voucher(code);
  const std::string status = voucher ? voucher->get_text("status").value_or("") : "";
  if (status != "active") return voucher_unusable(code, coins, voucher);
  const std::int64_t now = clock::now();
  const auto combo = voucher::compute_extend(coins, rates);
  if (combo.total_minutes <= 0) {
    logging::warning("extend for {}: {} coins buy no combo on this ladder", code, coins);
    return {400, Json{{"ok", false}, {"error", "no rate combo possible"}, {"coins", coins}}};
  }
  const Totals t = extended(*voucher, combo, coins, now);
  const std::string mac = text::to_lower(voucher->get_text("mac").value_or(""));
  const std::int64_t timeout = presence_due(mac, t, now);
  const Answer answer = extended_answer(code, combo, coins, t, now, timeout);
  std::int64_t changed = 0;
  // Only the status read above is credited: a voucher revoked or paused
  // meanwhile is not brought back. The running minute goes on: what the
  // customer has served of it is billed with it.
  commit_paid([&](db::Connection& conn) {
    changed =
        conn.execute(
                "UPDATE vouchers SET minutes_total = ?, validity_minutes = ?, expires_at = ?, "
                "paid_pesos = ?, paid_coins = ? WHERE code = ? AND status = ?",
                {t.minutes_total, t.validity_minutes, t.expires_at, t.paid_pesos, t.paid_coins, code, status})
            .rowcount();
    if (changed == 0) return;
    delete_stored_session(conn, session.id);
    remember_credit(conn, client, session, answer.body, now);
  });
  if (changed == 0) return voucher_unusable(code, coins, read_voucher(code), "changed while crediting: ");
  const std::string forfeit =
      combo.coins_forfeited != 0 ? ", " + std::to_string(combo.coins_forfeited) + " forfeited" : "";
  logging::info("extended voucher {}: +{} min for {} coins ({}{}), totals now {} min total / valid until {}", code,
                combo.total_minutes, coins, combo.summary.empty() ? "no combo" : combo.summary, forfeit,
                t.minutes_total, local_time(t.expires_at));
  refresh_presence(mac, timeout);
  return answer;
}

// A final answer ends the session: a refusal drops its row (throwing when
// it stays), a credit removed it already.
Answer credit_extension(const std::string& client, const ExtendSession& session) {
  Answer answer = credit(client, session);
  if (answer.status != 200) drop_stored_session(session.id);
  return answer;
}

// The session a page's Done names, when it names one.
std::optional<std::int64_t> named_session(const web::Request& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("session") || !body["session"].is_number_integer()) return std::nullopt;
  return body["session"].get<std::int64_t>();
}

// Done without an open session: the answer of the credit it names, if that
// was the client's last; else there is nothing to finish.
void no_extend_session(const web::Request& request, const std::string& client, const Asker& asker,
                       web::Response& response) {
  if (const auto named = named_session(request)) {
    std::optional<Json> answer;
    try {
      answer = credited_answer(client, *named, asker.token);
    } catch (const std::exception& e) {
      // The page asks again.
      logging::error("extend done: credited extensions unreadable: {}", e.what());
      return web::send_json(response, extension_refusal("internal error"), 500);
    }
    if (answer) {
      (*answer)["already_credited"] = true;
      return web::send_json(response, *answer);
    }
  }
  web::send_json(response, extension_refusal("no extend session"), 400);
}

std::string joined(const Sessions<ExtendSession>& sessions) {
  std::string out;
  for (const auto& [client, session] : sessions) out += (out.empty() ? "" : ", ") + client;
  return out;
}

}  // namespace

void extend_start(const web::Request& request, web::Response& response) {
  const std::string client = web::peer_host(request);
  if (client.empty()) return web::send_json(response, extension_refusal("client IP unknown"), 400);
  if (refused_until_stored_finished("extend/start", client, response)) return;
  if (auto lockout = _abuse_lock_check(client)) return web::send_json(response, lockout->body, lockout->status);
  const Asker asker{_mac_for_ip_resolved(client).value_or(""), request_coin_token(request)};
  const std::string device = slot_device(asker.mac, client);
  std::lock_guard steps(slot_steps());
  const std::int64_t now = clock::span_now();
  // A device refused while the slot is taken waits in line for it, told
  // about how long.
  const auto in_line = [&] {
    Json in_use{{"ok", false}, {"error", "slot_busy"}, {"message", "Coinslot in use"}};
    if (const auto wait = _slot_free_in(now)) in_use["wait_seconds"] = *wait;
    web::send_json(response, in_use, 409);
  };
  const auto taken = [&] {
    coin_sessions().ask_for_slot(device, now);
    in_line();
  };
  if (auto holder = coin_sessions()._slot_holder_other_than(client)) {
    logging::info("extend/start by {} blocked: slot held by {}", client, *holder);
    return taken();
  }
  if (const auto held = coin_sessions().slot_held_for_other(device, now)) {
    logging::info("extend/start by {} blocked: slot held for {} until its countdown runs out", client, *held);
    return taken();
  }
  // One payment is one credit: coins counted by a purchase never count for
  // an extension too. A purchase of another device that had this address
  // holds the slot as any other customer's does.
  if (coin_sessions().holds_purchase(client)) {
    if (!coin_sessions().poll_purchase(client, asker)) {
      logging::info("extend/start by {} blocked: slot held by another device at that address", client);
      return taken();
    }
    return web::send_json(
        response, {{"ok", false}, {"error", "slot_busy"}, {"message", "finish or cancel your purchase first"}}, 409);
  }
  // The page that started the session, started again after a finish that
  // could not end it, goes on with the session and its coins.
  if (const auto open = coin_sessions().poll_extension(client, asker)) {
    try {
      coin_link::slot_on();
    } catch (const coin_link::CoinLinkError& e) {
      logging::error("coin link slot_on failed: {}", e.what());
      coin_sessions().extension_slot_off(client, open->id);
      return web::send_json(response, extension_refusal("coin daemon unreachable"), 503);
    }
    coin_sessions().extension_slot_on(client, open->id);
    logging::info("extend session {} CONTINUED for {} (voucher={}, baseline={} events)", open->id, client,
                  open->voucher_code, open->baseline_event_count);
    return web::send_json(
        response,
        {{"ok", true}, {"voucher_code", open->voucher_code}, {"session", open->id}, {"token", asker.token}});
  }
  // Another device at this address, or a page without the session's token.
  if (coin_sessions().holds_extension(client)) {
    logging::info("extend/start by {} blocked: slot held by another device at that address", client);
    return taken();
  }
  if (const auto first = coin_sessions().turn_before(device, now)) {
    logging::info("extend/start by {} blocked: {} is before it in line for the slot", client, *first);
    return in_line();
  }
  const auto mac = asker.mac.empty() ? std::nullopt : std::optional<std::string>(asker.mac);
  if (!mac) return web::send_json(response, extension_refusal("could not determine your device's MAC"), 400);

  std::optional<std::string> code;
  std::int64_t baseline = 0;
  try {
    auto conn = db::open_db(true);
    if (auto row = conn->execute("SELECT code FROM vouchers WHERE mac = ? AND status = 'active' "
                                 "ORDER BY created_at DESC LIMIT 1",
                                 {*mac})
                       .fetchone())
      code = row->get_text("code");
    baseline = db::count_coin_events_total(*conn);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("extend_start db error: {}", e.what()), e);
    return web::send_json(response, extension_refusal("db error"), 500);
  }
  if (!code) return web::send_json(response, extension_refusal("no active voucher to extend"), 404);

  std::int64_t id = 0;
  std::string token;
  try {
    token = new_coin_token();
    id = store_session({.kind = EXTENSION_KIND,
                        .client_ip = client,
                        .mac = *mac,
                        .voucher_code = *code,
                        .baseline_event_count = baseline,
                        .started_at = clock::span_now(),
                        .token_hash = coin_token_hash(token)});
  } catch (const std::exception& e) {
    if (database_busy(e)) {
      logging::warning("extend/start by {} met a busy database ({}); nothing changed", client, e.what());
      return answer_box_busy(response);
    }
    logging::error("extend_start db error: {}", e.what());
    return web::send_json(response, extension_refusal("db error"), 500);
  }
  try {
    coin_link::slot_on();
  } catch (const coin_link::CoinLinkError& e) {
    logging::error("coin link slot_on failed: {}", e.what());
    try {
      drop_stored_session(id);
    } catch (const std::exception& drop) {
      // The slot may yet come on: the watchdog ends the session.
      logging::warning("extend session {} of {} left to the watchdog: {}", id, client, drop.what());
      coin_sessions().open_extension(client, *code, baseline, id, *mac, coin_token_hash(token), {.slot_off = true});
    }
    return web::send_json(response, extension_refusal("coin daemon unreachable"), 503);
  }
  coin_sessions().open_extension(client, *code, baseline, id, *mac, coin_token_hash(token));
  coin_sessions().release_hold(device);
  logging::info("extend session START for {} (voucher={}, baseline={} events)", client, *code, baseline);
  Json body{{"ok", true}, {"voucher_code", *code}, {"session", id}, {"token", token}};
  if (const auto left = _abuse_tries_left(client)) body["tries_left"] = *left;
  web::send_json(response, body);
}

void extend_done(const web::Request& request, web::Response& response) {
  const std::string client = web::peer_host(request);
  const Asker asker = asker_of(request, client);
  // Without a session of its own there is nothing to wait for and no slot
  // to touch.
  const auto read = coin_sessions().poll_extension(client, asker);
  if (!read) {
    if (done_waits_for_stored("extend/done", client, asker, response)) return;
    return no_extend_session(request, client, asker, response);
  }
  std::lock_guard steps(slot_steps());
  // Only the session read above: one ended meanwhile is not this page's.
  const auto session = coin_sessions().poll_extension(client, asker);
  if (!session || session->id != read->id) return no_extend_session(request, client, asker, response);
  coin_sessions().extension_slot_off(client, session->id);
  // Coins paid may still be on their way to coin_events: the page asks again.
  if (!slot_off_recorded("coin link slot_off failed on extend done"))
    return web::send_json(response, extension_refusal(COINS_NOT_RECORDED), 503);
  try {
    const Answer answer = credit_extension(client, *session);
    coin_sessions().take_extension(client, session->id);
    web::send_json(response, answer.body, answer.status);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("extend_done failed: {}", e.what()), e);
    web::send_json(response, extension_refusal("internal error"), 500);
  }
}

void extend_cancel(const web::Request& request, web::Response& response) {
  const std::string client = web::peer_host(request);
  const Json none{{"ok", true}, {"note", "no active extend session"}};
  const Asker asker = asker_of(request, client);
  const auto read = coin_sessions().poll_extension(client, asker);
  if (!read) return web::send_json(response, none);
  std::lock_guard steps(slot_steps());
  const auto session = coin_sessions().poll_extension(client, asker);
  if (!session || session->id != read->id) return web::send_json(response, none);
  coin_sessions().extension_slot_off(client, session->id);
  // Like done, cancel acts only on recorded coins.
  if (!slot_off_recorded("coin link slot_off failed on extend cancel"))
    return web::send_json(response, extension_refusal(COINS_NOT_RECORDED), 503);
  std::int64_t coins = 0;
  try {
    coins = coins_since(session->baseline_event_count);
  } catch (const std::exception&) {
    // An unreadable count is a session without coins.
  }
  try {
    drop_stored_session(session->id);
  } catch (const std::exception& e) {
    // Still stored: the watchdog ends it on its next pass.
    logging::error("extend cancel of {} not stored: {}", client, e.what());
    return web::send_json(response, extension_refusal("internal error"), 500);
  }
  coin_sessions().take_extension(client, session->id);
  if (coins <= 0) {
    _abuse_record_empty(client);
    coin_sessions().held_empty(slot_device(session->mac, client), clock::span_now());
  } else {
    _abuse_reset(client);
  }
  logging::info("extend session CANCELED for {} ({} coins forfeited)", client, std::max<std::int64_t>(coins, 0));
  web::send_json(response, {{"ok", true}});
}

void _prune_stale_extensions(std::int64_t cutoff) {
  try {
    std::lock_guard steps(slot_steps());
    const auto stale = coin_sessions().stale_extensions(cutoff);
    if (stale.empty()) return;
    Sessions<ExtendSession> quiet;
    for (const auto& entry : stale)
      if (!entry.second.ending.restored && !entry.second.ending.countdown_over) quiet.push_back(entry);
    if (!quiet.empty())
      logging::warning("stale extension session(s) pruned by watchdog after {}s no-poll: {} — powering slot off",
                       WATCHDOG_TIMEOUT_SECS, joined(quiet));
    // The sessions hold the slot until their coins are counted in full;
    // until then they stay for the next pass. A session of another customer
    // keeps its slot.
    if (!coin_sessions()._slot_holder_other_than(stale.front().first)) {
      for (const auto& [client, session] : stale) coin_sessions().extension_slot_off(client, session.id);
      if (!slot_off_recorded("watchdog extension slot_off failed")) return;
    }
    // The customer paid and the voucher is known: credited as a finish
    // would. One that cannot be stored stays for the next pass.
    for (const auto& [client, session] : stale) {
      try {
        const Answer answer = credit_extension(client, session);
        coin_sessions().take_extension(client, session.id);
        // The customer may still be at the slot with coins in hand: one who
        // paid, or anyone a restart cut short.
        if (!session.ending.countdown_over && (session.ending.restored || answer.status == 200))
          _hold_slot_for_countdown(slot_device(session.mac, client), session.started_at,
                                   session.baseline_event_count, clock::span_now());
        if (session.ending.restored)
          logging::info("stored extension session {} of {} for voucher {} finished: {}", session.id, client,
                        session.voucher_code, answer.status == 200 ? "credited" : answer.body.value("error", ""));
      } catch (const std::exception& e) {
        logging::error_with_trace(fmt::format("stale extension of {} for {} not credited yet (baseline={} events), "
                                              "kept for the next pass: {}",
                                              session.voucher_code, client, session.baseline_event_count, e.what()),
                                  e);
      }
    }
  } catch (const std::exception& e) {
    logging::error("extension watchdog pass failed: {}", e.what());
  }
}

}  // namespace quillet::quillet_portal
