#include "portal/pages.h"

#include "branding/branding.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "platform/version.h"
#include "portal/abuse_gate.h"
#include "portal/access_change.h"
#include "portal/access_state.h"
#include "portal/auto_reconnect.h"
#include "portal/client_address.h"
#include "portal/rate_card.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"
#include "web/same_site.h"

namespace quillet::quillet_portal {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* BANNER_URL = "/branding/banner";
constexpr const char* SERVER_WELCOME_MESSAGE = "Enter your voucher code";

Json setting(std::string_view key) {
  const auto value = settings_store::get(key);
  if (!value) return nullptr;
  if (value->is_int()) return value->integer();
  if (value->is_bool()) return value->boolean();
  return value->text();
}

// The operator's five colours, in the pages' order.
void add_colours(Json& context) {
  for (const char* key : {"theme_color", "bg_color", "card_color", "text_color", "card_border_color"})
    context[key] = setting(std::string("portal_") + key);
}

// A customer locked out of the slot: the flag, and how long the lock still
// lasts, in the words of the slot's own refusal.
void add_lock(Json& context, const std::optional<std::int64_t>& minutes) {
  context["coins_locked"] = minutes.has_value();
  context["coins_locked_for"] = minutes ? Json(std::to_string(*minutes) + " min") : Json(nullptr);
}

Json banner_url() { return branding::has_active_banner() ? Json(BANNER_URL) : Json(nullptr); }

std::optional<int> segment_vlan(const std::string& address) {
  if (address == "unknown") return std::nullopt;
  return remote_units::vlan_for_ip(db::Value(address));
}

// The welcome text above the box's own payment choices. The stock text
// speaks of coins, which a box in the server role (no slot of its own) does
// not take from the customers on its LAN; the operator's own text is theirs.
Json welcome_message(bool coins_taken) {
  const Json text = setting("portal_welcome_message");
  const auto& stock = settings_store::SETTINGS_BY_KEY().at("portal_welcome_message")->default_value;
  return !coins_taken && text == stock.text() ? Json(SERVER_WELCOME_MESSAGE) : text;
}

bool unit_address_known(std::optional<int> vlan) {
  if (!vlan) return false;
  const auto ip = remote_units::get_esp_ip(*vlan);
  return ip && !ip->empty();
}

}  // namespace

PageAnswer login(const std::optional<std::string>& peer) {
  const std::string address = peer.value_or("unknown");
  // The page's many small reads (settings, rows, segments) see one commit
  // on one handle; the device is looked up once for all of them.
  const db::ReadScope reads;
  const auto mac = address == "unknown" ? std::nullopt : _mac_for_ip(address);
  if (_has_active_voucher_for_client(address, mac)) {
    logging::debug("authorized client {} on /login → redirecting to /status", address);
    return {.redirect = "/status"};
  }
  // The page never waits behind the device's own change: while one runs,
  // it shows the device as it stands.
  if (mac && !mac->empty()) {
    const DeviceTurn turn(*mac);
    if (turn) {
      const Reconnect reconnect = _try_auto_reconnect_by_mac(*mac, address);
      if (reconnect.started || reconnect.running) return {.redirect = "/status"};
    }
  }
  const auto resumable =
      mac && !mac->empty() ? _resumable_sessions_for_client(address, mac) : std::vector<ResumableSession>{};
  const auto vlan = segment_vlan(address);
  const bool esp_ready = unit_address_known(vlan);
  logging::info("login page requested from {}", address);

  Json context;
  context["title"] = setting("portal_business_name");
  // Every paused or saved code of the device is offered, not only the
  // first, each by its row and its code's end.
  context["welcome_back"] = !resumable.empty();
  context["resumable"] = _resumable_json(resumable);
  context["is_sub_vendo"] = vlan.has_value();
  context["sub_esp_ready"] = esp_ready;
  const bool vendo = settings_store::is_vendo();
  context["show_own_coin"] = vendo;
  // A segment's customers buy at their own unit, never at the box's rates.
  context["rates"] = vlan ? Json::array() : _load_active_rates();
  context["banner_url"] = banner_url();
  context["welcome_message"] = welcome_message(vendo || vlan.has_value());
  add_colours(context);
  context["insert_coin_label"] = setting("portal_insert_coin_label");
  context["coin_countdown_secs"] = setting("portal_coin_countdown_secs");
  // A segment's unit keeps no lockout of ours.
  add_lock(context, !vlan && vendo ? _abuse_lock_minutes(address, mac) : std::nullopt);
  return {.template_name = "login.html", .context = std::move(context)};
}

std::string root(const std::optional<std::string>& peer) {
  return _has_active_voucher_for_client(peer) ? "/status" : "/login";
}

PageAnswer status_page(const std::optional<std::string>& peer) {
  const std::string address = peer.value_or("unknown");
  if (!_has_active_voucher_for_client(address)) {
    logging::debug("unauthorized client {} on /status → redirecting to /login", address);
    return {.redirect = "/login"};
  }
  logging::info("status page requested from {}", address);
  const bool sub = _client_on_sub_vendo(address);
  const auto vlan = segment_vlan(address);

  Json context;
  context["rates"] = sub ? Json::array() : _load_active_rates();
  context["is_sub_vendo"] = sub;
  context["sub_esp_ready"] = sub && unit_address_known(vlan);
  // Coins to add time are taken by the box's own slot, or a segment's unit.
  context["show_own_coin"] = settings_store::is_vendo();
  context["title"] = setting("portal_business_name");
  context["banner_url"] = banner_url();
  add_colours(context);
  context["coin_countdown_secs"] = setting("portal_coin_countdown_secs");
  add_lock(context, !sub ? _abuse_lock_minutes(address) : std::nullopt);
  return {.template_name = "status.html", .context = std::move(context)};
}

PageAnswer logout_page(const std::optional<std::string>& peer) {
  // The paused code and its minutes never travel in the address (browser
  // history, proxies): the page looks them up for the device.
  const auto session = _resumable_session_for_client(peer);
  Json context;
  // The code's end only: the page is anyone's who holds the device's MAC.
  context["resume"] = session ? Json(session->resume) : Json(nullptr);
  context["code_end"] = session ? Json(_code_end(session->code)) : Json(nullptr);
  context["minutes_used"] = session ? Json(session->minutes_used) : Json(nullptr);
  context["minutes_remaining"] = session ? Json(session->minutes_remaining) : Json(nullptr);
  context["minutes_total"] = session ? Json(session->minutes_total) : Json(nullptr);
  context["expires_at"] = session && session->expires_at ? Json(*session->expires_at) : Json(nullptr);
  // A code saved for the device and never started: its time is a deadline
  // to start it by, not a validity that runs while it is paused.
  context["saved"] = session && session->saved;
  add_colours(context);
  context["sbc_version"] = SBC_VERSION;
  return {.template_name = "logout.html", .context = std::move(context)};
}

void health(const web::Request&, web::Response& response) { web::send_json(response, {{"status", "ok"}}); }

void branding_banner(const web::Request&, web::Response& response) {
  const auto path = branding::active_banner_path();
  if (!path) {
    web::send_json(response, {{"ok", false}, {"error", "no banner set"}}, 404);
    return;
  }
  const std::string ext = text::to_lower(std::filesystem::path(*path).extension().string());
  if (!web::send_file(response, *path, ext == ".png" ? "image/png" : "image/jpeg"))
    throw std::runtime_error("banner unreadable: " + *path);
}

void captive_portal_catch_all(const web::Request& request, web::Response& response, const std::string& probe_path) {
  // Under the box's own address when the probe named another host, so
  // that the login page can act.
  web::redirect_to_own_site(response, request, "/login");
  logging::info("captive portal probe: GET /{} → 302 {}", probe_path, response.get_header_value("Location"));
}

}  // namespace quillet::quillet_portal
