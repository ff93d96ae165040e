#include "portal/voucher_connect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "client_grants/client_grants.h"
#include "client_shaping/client_shaping.h"
#include "fw_rules/fw_rules.h"
#include "platform/checked.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "portal/access_change.h"
#include "portal/access_state.h"
#include "portal/client_address.h"
#include "portal/wrong_codes.h"
#include "remote_units/remote_units.h"
#include "voucher/voucher.h"

namespace quillet::quillet_portal {
namespace {

using Json = nlohmann::ordered_json;

// Grants of the box's own LAN are filed under its VLAN number.
constexpr int LAN_VLAN = 10;

struct Reply {
  int status;
  Json body;
};

Reply refusal(int status, const std::string& error) { return {status, Json{{"ok", false}, {"error", error}}}; }

Reply not_authorized(const fw_rules::FwRulesError& e) {
  return {500, Json{{"ok", false}, {"error", "could not authorize device"}, {"detail", e.what()}}};
}

Reply connected(const std::string& mac, Json voucher) {
  return {200, Json{{"ok", true},
                    {"mac", mac},
                    {"timeout_seconds", fw_rules::PRESENCE_WINDOW_SECS},
                    {"voucher", std::move(voucher)}}};
}

struct Client {
  std::string code, ip, mac;
};

// The typed code, trimmed and upper-cased; empty when absent.
std::string typed_code(const web::Request& request) {
  const auto body = web::json_body(request);
  const auto it = body.find("code");
  if (it == body.end()) return "";
  if (!it->is_string()) throw web::HttpError(422, "code must be text");
  return text::to_upper(text::strip(it->get<std::string>()));
}

struct VoucherRow {
  std::string mac;
  std::int64_t minutes_total = 0;
  std::int64_t minutes_used = 0;
  std::int64_t validity_minutes = 0;
  std::string status;
  std::optional<std::int64_t> first_used_at;
  std::int64_t expires_at = 0;
};

std::optional<VoucherRow> read_voucher(db::Connection& conn, const std::string& code) {
  const auto row = conn.execute(
                           "SELECT mac, minutes_total, minutes_used, validity_minutes, status, first_used_at, "
                           "expires_at FROM vouchers WHERE code = ?",
                           {code})
                       .fetchone();
  if (!row) return std::nullopt;
  return VoucherRow{.mac = row->get_text("mac").value_or(""),
                    .minutes_total = row->get_int("minutes_total").value_or(0),
                    .minutes_used = row->get_int("minutes_used").value_or(0),
                    .validity_minutes = row->get_int("validity_minutes").value_or(0),
                    .status = row->get_text("status").value_or(""),
                    .first_used_at = row->get_int("first_used_at"),
                    .expires_at = row->get_int("expires_at").value_or(0)};
}

std::int64_t minutes_left(const VoucherRow& v) { return std::max<std::int64_t>(0, v.minutes_total - v.minutes_used); }

std::optional<Reply> voucher_refusal(const VoucherRow& v, const std::string& mac, std::int64_t now) {
  if (v.status == "expired" || v.status == "revoked") return refusal(403, "voucher is " + v.status);
  if (v.status == "active" && !v.mac.empty() && v.mac != mac)
    return refusal(409, "voucher is already in use on another device");
  // The validity must lie strictly in the future.
  if (minutes_left(v) == 0 || v.expires_at <= now) return refusal(403, "voucher has expired");
  return std::nullopt;
}

// The running minute begins when access was granted (granted_ms), less
// what a paused voucher had served of it; a voucher already active on this
// device goes on with its minute. The device counts as seen there now.
void write_connect(db::Connection& conn, const Client& c, std::int64_t now, std::int64_t expires_at,
                   std::int64_t granted_ms) {
  conn.execute("UPDATE vouchers SET status='active', manual_pause=0, mac=?, client_ip=?, present_at_ms=?, "
               "first_used_at=COALESCE(first_used_at, ?), expires_at=?, " +
                   std::string(voucher::RESUMED_MINUTE_SQL) + " WHERE code=?",
               {c.mac, c.ip, granted_ms, now, expires_at, granted_ms, granted_ms, granted_ms, granted_ms, c.code});
}

// A device runs one code at a time: connecting another pauses what runs on
// it (as the customer's own pause, each keeping what it served), so the
// customer resumes it later from the login page. Returns how many it paused.
std::int64_t pause_other_codes(db::Connection& conn, const Client& c, std::int64_t keep_grant_id = 0) {
  const std::int64_t now_ms = clock::now_ms();
  // One whose time is up (still active until the next pass sees it) ends
  // rather than waiting as a paused code with nothing left.
  conn.execute("UPDATE vouchers SET status='expired' WHERE mac=? AND status='active' AND code<>? "
               "AND (minutes_used >= minutes_total OR expires_at <= ?)",
               {c.mac, c.code, now_ms / 1000});
  const std::int64_t vouchers =
      conn.execute("UPDATE vouchers SET status='paused', manual_pause=1, last_seen_at=?, " +
                       std::string(voucher::PAUSED_MINUTE_SQL) + " WHERE mac=? AND status='active' AND code<>?",
                   {now_ms / 1000, now_ms, now_ms, c.mac, c.code})
          .rowcount();
  voucher::bill_served_minutes(conn, c.mac, voucher::billed_minute_s(conn) * 1000);
  return vouchers + client_grants::manual_pause_grant(conn, c.mac, keep_grant_id);
}

Json voucher_json(const std::string& code, const VoucherRow& v, std::int64_t expires_at) {
  return Json{{"code", code},
              {"minutes_total", v.minutes_total},
              {"minutes_used", v.minutes_used},
              {"validity_minutes", v.validity_minutes},
              {"expires_at", expires_at}};
}

// The customer hears that the time running on the device was paused.
Reply with_paused_note(Reply reply, std::int64_t paused) {
  if (paused > 0) reply.body["paused_other"] = paused;
  return reply;
}

// The voucher is judged and its row written in one short write
// transaction; the device is let through after the commit, with no
// transaction open. A session pass that read the row before the commit
// leaves it to its next pass; one that reads it after finds the device in
// a neighbour table and keeps or puts back its entry.
Reply connect_voucher(db::Connection& conn, const Client& c) {
  const std::int64_t now = clock::now();
  begin_row_change(conn);
  const auto v = read_voucher(conn, c.code);
  if (!v) return refusal(404, "voucher not found");
  if (auto refused = voucher_refusal(*v, c.mac, now)) return *refused;
  const auto prior = voucher_before_activation(conn, c.code);
  const bool was_running = v->status == "active";
  // The first connect starts the validity; later ones keep its end. A
  // voucher sold without a validity window keeps its use-by deadline.
  const bool keeps_deadline = v->first_used_at || v->validity_minutes == 0;
  const std::int64_t expires_at = keeps_deadline ? v->expires_at : checked::minutes_after(now, v->validity_minutes);
  const std::int64_t granted_ms = clock::now_ms();
  const std::int64_t paused = pause_other_codes(conn, c);
  write_connect(conn, c, now, expires_at, granted_ms);
  conn.commit();
  try {
    fw_rules::add_authorized_mac(c.mac, fw_rules::PRESENCE_WINDOW_SECS);
  } catch (const fw_rules::FwRulesError& e) {
    logging::error("nft add failed for {}: {}", c.mac, e.what());
    if (!was_running) undo_voucher_activation(c.code, *prior, granted_ms);
    return not_authorized(e);
  }
  if (!was_running) voucher::start_minute_when_admitted(c.code, granted_ms, clock::now_ms());
  client_shaping::_apply_shaping(c.ip);
  logging::info("voucher {} → MAC {} authorized (presence window {}s, client_ip={}, {}min remaining)", c.code, c.mac,
                fw_rules::PRESENCE_WINDOW_SECS, c.ip, minutes_left(*v));
  return with_paused_note(connected(c.mac, voucher_json(c.code, *v, expires_at)), paused);
}

Json grant_json(const std::string& code, const client_grants::GrantRecord& g) {
  const bool dated = g.expires_at && *g.expires_at != 0 && g.created_at != 0;
  return Json{
      {"code", code},
      {"minutes_total", g.limit_uptime_s > 0 ? g.limit_uptime_s / 60 : 0},
      {"minutes_used", g.used_s / 60},
      {"validity_minutes", dated ? std::max<std::int64_t>(0, *g.expires_at - g.created_at) / 60 : 0},
      {"expires_at", g.expires_at ? Json(*g.expires_at) : Json(nullptr)}};
}

// A code of the client's own segment's unit (the LAN's for the box's LAN).
// Activated and committed first, then let through, as a voucher.
Reply connect_grant(db::Connection& conn, const Client& c) {
  const int vlan = remote_units::vlan_for_ip(c.ip).value_or(LAN_VLAN);
  begin_row_change(conn);
  client_grants::GrantRecord prior;
  const auto grant = client_grants::activate_grant(conn, vlan, c.code, c.mac, c.ip, &prior);
  if (!grant) return refusal(404, "voucher not found");
  const std::int64_t paused = pause_other_codes(conn, Client{.code = "", .ip = c.ip, .mac = c.mac}, grant->id);
  conn.commit();
  try {
    fw_rules::add_authorized_mac(c.mac, fw_rules::PRESENCE_WINDOW_SECS);
  } catch (const fw_rules::FwRulesError& e) {
    logging::error("nft add (grant) failed for {}: {}", c.mac, e.what());
    if (prior.status != client_grants::STATUS_ACTIVE) {
      begin_row_change(conn);
      client_grants::undo_activation(conn, prior, *grant);
      conn.commit();
    }
    return not_authorized(e);
  }
  client_shaping::_apply_shaping(c.ip);
  const Json voucher = grant_json(c.code, *grant);
  logging::info("grant {} (vlan {}) → MAC {} authorized (ESP-issued, presence {}s, client_ip={})", c.code, vlan,
                c.mac, fw_rules::PRESENCE_WINDOW_SECS, c.ip);
  return with_paused_note(connected(c.mac, voucher), paused);
}

Reply connect(const Client& c, bool central_ok) {
  std::optional<VoucherRow> row;
  if (central_ok) {
    // Unknown codes are common: the search only reads.
    row = read_voucher(*db::open_db(true), c.code);
  } else {
    const auto vlan = remote_units::vlan_for_ip(c.ip);
    logging::info("voucher_connect: skipping central pool — client {} on non-centralized sub-vendo VLAN {}", c.ip,
                  vlan ? std::to_string(*vlan) : "None");
  }
  auto conn = db::open_db(false);
  if (!row) return connect_grant(*conn, c);
  return connect_voucher(*conn, c);
}

// The device's MAC into client; the refusal when it cannot be found.
std::optional<Reply> find_device(Client& client) {
  if (client.ip.empty()) return refusal(400, "could not determine client IP");
  const auto mac = _mac_for_ip(client.ip);
  if (!mac || mac->empty()) {
    logging::warning("could not resolve MAC for client IP {}", client.ip);
    return refusal(400, "could not determine your device's MAC — refresh and try again");
  }
  client.mac = *mac;
  return std::nullopt;
}

Reply handle(const web::Request& request) {
  Client client{.code = typed_code(request), .ip = web::peer_host(request)};
  if (client.code.empty()) return refusal(400, "voucher code required");
  if (auto refused = find_device(client)) return *refused;
  const DeviceTurn turn(client.mac);
  const CodeTry code_try = _take_code_try(client.mac);
  if (code_try.refused) return {code_try.refused->status, code_try.refused->body};
  const bool central_ok = _can_use_central_pool(client.ip);
  try {
    std::optional<Reply> reply;
    voucher::find_typed_code(client.code, [&](const std::string& code) {
      client.code = code;
      reply = connect(client, central_ok);
      return reply->status != 404;
    });
    if (reply->status == 404)
      _wrong_code(client.ip, client.mac, code_try);
    else
      _code_not_wrong(code_try);
    return *reply;
  } catch (const std::exception& e) {
    _code_not_wrong(code_try);
    logging::error_with_trace(fmt::format("voucher connect failed: {}", e.what()), e);
    return refusal(500, "internal error");
  }
}

Reply handle_resume(const web::Request& request) {
  const auto body = web::json_body(request);
  const auto it = body.find("resume");
  if (it == body.end() || !it->is_string()) return refusal(400, "resume required");
  Client client{.ip = web::peer_host(request)};
  if (auto refused = find_device(client)) return *refused;
  const DeviceTurn turn(client.mac);
  try {
    const auto code = _resumable_code(client.ip, it->get<std::string>());
    if (!code) return refusal(404, "no such paused time on this device");
    client.code = *code;
    Reply reply = connect(client, _can_use_central_pool(client.ip));
    // Whoever resumes by the row knows only the code's end.
    if (auto v = reply.body.find("voucher"); v != reply.body.end() && v->is_object()) {
      v->erase("code");
      (*v)["code_end"] = _code_end(client.code);
    }
    return reply;
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("voucher resume failed: {}", e.what()), e);
    return refusal(500, "internal error");
  }
}

}  // namespace

void voucher_resume(const web::Request& request, web::Response& response) {
  const Reply reply = handle_resume(request);
  web::send_json(response, reply.body, reply.status);
}

void voucher_connect(const web::Request& request, web::Response& response) {
  const Reply reply = handle(request);
  web::send_json(response, reply.body, reply.status);
}

}  // namespace quillet::quillet_portal
