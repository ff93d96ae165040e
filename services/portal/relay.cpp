/*
 * Relays a customer's coin-button call over HTTP to the unit on the customer's own segment and
 * returns its answer. Each route handler just picks a unit path and a method and calls _sub_proxy.
 * That function resolves the peer address to a VLAN and a unit address, runs one blocking exchange
 * through _esp_relay, and copies status, content type and body into the response. A failed
 * exchange travels up as an exception and becomes a 502 with a log line. Nothing is remembered
 * between calls, so the unit's address is looked up each time.
 */
#include "portal/relay.h"

#include <httplib.h>

#include <exception>
#include <string_view>

#include "client_shaping/client_shaping.h"
#include "platform/logging.h"
#include "portal/client_address.h"
#include "remote_units/remote_units.h"

namespace quillet::quillet_portal {
namespace {

constexpr const char* JSON_TYPE = "application/json";

// The ordered JSON type keeps "ok" ahead of "error" in the text; the tests compare these bodies
// byte for byte.
void refuse_relay(web::Response& response, int status, const char* error) {
  web::send_json(response, nlohmann::ordered_json{{"ok", false}, {"error", error}}, status);
}

// Form encoding: as percent encoding, but a space is "+".
std::string form_encode(std::string_view value) {
  std::string out;
  // Works byte by byte, so a multi-byte character becomes several escapes: "a+b é" gives
  // "a%2Bb+%C3%A9".
  for (std::size_t i = 0; i < value.size(); ++i)
    out += value[i] == ' ' ? std::string("+") : web::percent_encode(value.substr(i, 1));
  return out;
}

// The client's failure kinds, worded for the operator's log.
std::string describe(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "connection failed";
    case httplib::Error::ConnectionTimeout:
      return "connection timed out";
    case httplib::Error::Write:
      return "request not sent";
    case httplib::Error::Read:
      return "no complete HTTP answer";
    default:
      return httplib::to_string(error);
  }
}

// Only the customer's sid travels, and only where the route passes it.
std::string unit_query(const web::Request& request, bool pass_sid) {
  if (!pass_sid) return "";
  // The field arrives decoded, so sid=ab%20c and sid=ab+c both leave as sid=ab+c.
  const auto sid = web::query_field(request, "sid");
  if (!sid || sid->empty()) return "";
  return "sid=" + form_encode(*sid);
}

}  // namespace

ClientUnit _esp_for_client(const std::optional<std::string>& client_ip) {
  // Must come first: the next line dereferences client_ip.
  if (!client_shaping::has_address(client_ip)) return {};
  const auto vlan = remote_units::vlan_for_ip(*client_ip);
  if (!vlan) return {};
  return {vlan, remote_units::get_esp_ip(*vlan)};
}

RelayResult _esp_relay(const std::string& esp_ip, const std::string& path, const std::string& method,
                       const std::string& query, const std::optional<std::string>& body) {
  // A connection of its own per exchange, closed once the answer is read.
  httplib::Client client(esp_ip, ESP_API_PORT);
  client.set_connection_timeout(ESP_PROXY_TIMEOUT_S);
  client.set_read_timeout(ESP_PROXY_TIMEOUT_S);
  client.set_write_timeout(ESP_PROXY_TIMEOUT_S);
  // The query is already form-encoded; encoding it again would turn its
  // "+" into a literal plus.
  client.set_url_encode(false);

  // Built from nothing rather than from the customer's request, so cookies and forwarding headers
  // stop here.
  httplib::Request request;
  request.method = method;
  request.path = query.empty() ? path : path + "?" + query;
  if (body) {
    request.body = *body;
    request.set_header("Content-Type", JSON_TYPE);
  }
  const httplib::Result result = client.send(request);
  // Fails only when no HTTP answer came; a 409 or 500 from the unit is a result like any other.
  if (!result) throw RelayError(describe(result.error()));

  std::string content_type = result->get_header_value("Content-Type");
  if (content_type.empty()) content_type = JSON_TYPE;
  return {result->status, std::move(content_type), result->body};
}

void _sub_proxy(const web::Request& request, web::Response& response, const std::string& path,
                const std::string& method, bool pass_sid) {
  const std::string peer = web::peer_host(request);
  const ClientUnit unit = _esp_for_client(peer.empty() ? std::nullopt : std::optional<std::string>(peer));
  if (!unit.vlan) return refuse_relay(response, 400, "not on a sub-vendo");
  if (!unit.esp_ip || unit.esp_ip->empty())
    return refuse_relay(response, 503, "vendo not ready — the ESP hasn't checked in yet");

  // Stays unset for GET, which keeps _esp_relay from adding a Content-Type.
  std::optional<std::string> body;
  if (method == "POST") body = request.body;
  try {
    // The response is touched only after this returns, so a throw leaves no half-copied answer
    // beneath the 502.
    RelayResult answer = _esp_relay(*unit.esp_ip, path, method, unit_query(request, pass_sid), body);
    response.status = answer.status;
    response.set_content(std::move(answer.body), answer.content_type);
  } catch (const std::exception& e) {
    logging::warning("sub proxy {} vlan={} esp={} failed: {}", path, *unit.vlan, *unit.esp_ip, e.what());
    refuse_relay(response, 502, "vendo unreachable");
  }
}

void api_sub_status(const web::Request& request, web::Response& response) {
  _sub_proxy(request, response, "/api/status", "GET", true);
}

void api_sub_rates(const web::Request& request, web::Response& response) {
  _sub_proxy(request, response, "/api/rates", "GET");
}

void api_sub_insert_start(const web::Request& request, web::Response& response) {
  _sub_proxy(request, response, "/api/insert-coin/start", "POST");
}

void api_sub_insert_stop(const web::Request& request, web::Response& response) {
  _sub_proxy(request, response, "/api/insert-coin/stop", "POST");
}

void api_sub_done(const web::Request& request, web::Response& response) {
  _sub_proxy(request, response, "/api/done", "POST");
}

void api_sub_extend_start(const web::Request& request, web::Response& response) {
  _sub_proxy(request, response, "/api/extend/start", "POST");
}

}  // namespace quillet::quillet_portal
