#include "portal/voucher_connect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "client_grants/client_grants.h"
#include "fw_rules/fw_rules.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "portal/access_change.h"
#include "portal/activation.h"
#include "portal/access_state.h"
#include "portal/client_address.h"
#include "portal/paid_commit.h"
#include "portal/wrong_codes.h"
#include "remote_units/remote_units.h"
#include "voucher/voucher.h"

namespace quillet::quillet_portal {
namespace {

using Json = nlohmann::ordered_json;

// Grants of the box's own LAN are filed under its VLAN number.
constexpr int LAN_VLAN = 10;

using Reply = ChangeAnswer;

Reply refusal(int status, const std::string& error) { return {status, Json{{"ok", false}, {"error", error}}}; }

// Another process held the database past the wait: nothing was written.
Reply box_busy() {
  return {503, Json{{"ok", false}, {"error", "busy"}, {"message", BOX_BUSY}}, BOX_BUSY_RETRY_AFTER.count()};
}

Reply not_authorized(const std::string& detail) {
  return {500, Json{{"ok", false}, {"error", "could not authorize device"}, {"detail", detail}}};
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

Json voucher_json(const std::string& code, const VoucherFigures& v) {
  return Json{{"code", code},
              {"minutes_total", v.minutes_total},
              {"minutes_used", v.minutes_used},
              {"validity_minutes", v.validity_minutes},
              {"expires_at", v.expires_at}};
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

// The customer hears that the time running on the device was paused.
Reply with_paused_note(Reply reply, std::int64_t paused) {
  if (paused > 0) reply.body["paused_other"] = paused;
  return reply;
}

// The typed code is a voucher of the central pool when the pool is open to
// the client and has it (unknown codes are common: the search only reads),
// else a grant of the client's own segment's unit (the LAN's for the box's
// LAN).
NamedCode named_code(const Client& c, bool central_ok) {
  if (central_ok) {
    if (db::open_db(true)->execute("SELECT 1 FROM vouchers WHERE code = ?", {c.code}).fetchone())
      return NamedCode{c.code, std::nullopt};
  } else {
    const auto vlan = remote_units::vlan_for_ip(c.ip);
    logging::info("voucher_connect: skipping central pool — client {} on non-centralized sub-vendo VLAN {}", c.ip,
                  vlan ? std::to_string(*vlan) : "None");
  }
  return NamedCode{c.code, remote_units::vlan_for_ip(c.ip).value_or(LAN_VLAN)};
}

// Whether the segment's unit has a grant of that code. Most codes typed
// are none: they are judged by reading, and never wait for a write.
bool grant_known(std::int64_t vlan, const std::string& code) {
  return db::open_db(true)
      ->execute("SELECT 1 FROM client_grants WHERE vlan = ? AND lower(name) = lower(?) LIMIT 1", {vlan, code})
      .fetchone()
      .has_value();
}

Reply connect(const Client& c, bool central_ok, const std::function<void()>& once_written = {}) {
  const NamedCode named = named_code(c, central_ok);
  if (named.grant_vlan && !grant_known(*named.grant_vlan, c.code)) return refusal(404, "voucher not found");
  const Activation a = activate_code(Device{c.mac, c.ip}, named, once_written);
  switch (a.outcome) {
    case Activation::Outcome::REFUSED:
      return refusal(a.status, a.error);
    case Activation::Outcome::FIREWALL_REFUSED:
      if (a.refused_mark_rule_of)
        logging::error("nft mark add {}for {} failed: {}", named.grant_vlan ? "(grant) " : "", *a.refused_mark_rule_of,
                       a.error);
      else
        logging::error("nft add {}failed for {}: {}", named.grant_vlan ? "(grant) " : "", c.mac, a.error);
      return not_authorized(a.error);
    case Activation::Outcome::NOTHING_TO_START:
      break;
    case Activation::Outcome::STARTED:
      if (a.voucher) {
        logging::info("voucher {} → MAC {} authorized (presence window {}s, client_ip={}, {}min remaining)", c.code,
                      c.mac, fw_rules::PRESENCE_WINDOW_SECS, c.ip,
                      std::max<std::int64_t>(0, a.voucher->minutes_total - a.voucher->minutes_used));
        return with_paused_note(connected(c.mac, voucher_json(c.code, *a.voucher)), a.paused);
      }
      logging::info("grant {} (vlan {}) → MAC {} authorized (ESP-issued, presence {}s, client_ip={})", c.code,
                    *named.grant_vlan, c.mac, fw_rules::PRESENCE_WINDOW_SECS, c.ip);
      return with_paused_note(connected(c.mac, grant_json(c.code, *a.grant)), a.paused);
  }
  throw std::logic_error("a named code neither started nor was refused");
}

// The device's MAC into client; the refusal when it cannot be found.
std::optional<Reply> find_device(Client& client) {
  if (client.ip.empty()) return refusal(400, "could not determine client IP");
  const auto mac = _mac_for_ip_resolved(client.ip);
  if (!mac || mac->empty()) {
    logging::warning("could not resolve MAC for client IP {}", client.ip);
    return refusal(400, "could not determine your device's MAC — refresh and try again");
  }
  client.mac = *mac;
  return std::nullopt;
}

// The typed code on the device, in the device's turn.
Reply connect_typed(Client client) {
  const CodeTry code_try = _take_code_try(client.ip, client.mac);
  if (code_try.refused)
    return {code_try.refused->status, code_try.refused->body, code_try.refused->retry_after.count()};
  const bool central_ok = _can_use_central_pool(client.ip);
  // The verdict on the code is known once its rows are written: the box's
  // allowance of wrong codes gets its try back then, not after the firewall.
  bool settled = false;
  const auto not_wrong = [&] {
    if (!std::exchange(settled, true)) _code_not_wrong(code_try);
  };
  try {
    std::optional<Reply> reply;
    voucher::find_typed_code(client.code, [&](const std::string& code) {
      client.code = code;
      reply = connect(client, central_ok, not_wrong);
      return reply->status != 404;
    });
    if (reply->status == 404)
      _wrong_code(client.ip, client.mac, code_try);
    else
      not_wrong();
    return *reply;
  } catch (const std::exception& e) {
    not_wrong();
    if (database_busy(e)) {
      logging::warning("voucher connect for {}: {}", client.mac, e.what());
      return box_busy();
    }
    logging::error_with_trace(fmt::format("voucher connect failed: {}", e.what()), e);
    return refusal(500, "internal error");
  }
}

Reply handle(const web::Request& request) {
  Client client{.code = typed_code(request), .ip = web::peer_host(request)};
  if (client.code.empty()) return refusal(400, "voucher code required");
  if (auto refused = find_device(client)) return *refused;
  return device_change(request, client.mac, "connect " + client.code, [&] { return connect_typed(client); });
}

// The device's waiting code named by resume, in the device's turn.
Reply resume_in_turn(Client client, const std::string& resume) {
  try {
    const auto code = _resumable_code(client.ip, resume);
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
    if (database_busy(e)) {
      logging::warning("voucher resume for {}: {}", client.mac, e.what());
      return box_busy();
    }
    logging::error_with_trace(fmt::format("voucher resume failed: {}", e.what()), e);
    return refusal(500, "internal error");
  }
}

Reply handle_resume(const web::Request& request) {
  const auto body = web::json_body(request);
  const auto it = body.find("resume");
  if (it == body.end() || !it->is_string()) return refusal(400, "resume required");
  Client client{.ip = web::peer_host(request)};
  if (auto refused = find_device(client)) return *refused;
  const std::string resume = it->get<std::string>();
  return device_change(request, client.mac, "resume " + resume, [&] { return resume_in_turn(client, resume); });
}

}  // namespace

void voucher_resume(const web::Request& request, web::Response& response) {
  send_answer(response, handle_resume(request));
}

void voucher_connect(const web::Request& request, web::Response& response) {
  send_answer(response, handle(request));
}

}  // namespace quillet::quillet_portal
