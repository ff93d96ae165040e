#pragma once

// The coin buttons of customers on a remote unit's segment: each call is
// carried to the unit on the customer's segment and the unit's answer is
// handed back unchanged. The relay keeps nothing and decides nothing.
//
// These handlers wait on the network for up to ESP_PROXY_TIMEOUT_S per
// wait, so they are registered outside the handler lock
// (web::Locking::Remote) and run on worker threads, all of them together
// within a share of the pool; they touch
// nothing the locked handlers share, only the segment registry and the unit.

#include <optional>
#include <stdexcept>
#include <string>

#include "web/web.h"

namespace quillet::quillet_portal {

// Every remote unit's HTTP API port.
inline constexpr int ESP_API_PORT = 80;
// Seconds for connecting to a unit and for each wait on it.
inline constexpr int ESP_PROXY_TIMEOUT_S = 6;

// GET /api/sub/status → the unit's GET /api/status, with the customer's sid.
void api_sub_status(const web::Request& request, web::Response& response);
// GET /api/sub/rates → GET /api/rates.
void api_sub_rates(const web::Request& request, web::Response& response);
// POST /api/sub/insert-coin/start → POST /api/insert-coin/start.
void api_sub_insert_start(const web::Request& request, web::Response& response);
// POST /api/sub/insert-coin/stop → POST /api/insert-coin/stop.
void api_sub_insert_stop(const web::Request& request, web::Response& response);
// POST /api/sub/done → POST /api/done.
void api_sub_done(const web::Request& request, web::Response& response);
// POST /api/sub/extend/start → POST /api/extend/start.
void api_sub_extend_start(const web::Request& request, web::Response& response);

// The segment of a client and its unit's recorded address: no VLAN for a
// client on no segment, no address for a unit that never checked in.
struct ClientUnit {
  std::optional<int> vlan;
  std::optional<std::string> esp_ip;
};
ClientUnit _esp_for_client(const std::optional<std::string>& client_ip);

// The unit's answer, whatever its status.
struct RelayResult {
  int status;
  std::string content_type;
  std::string body;
};

// An exchange with a unit that produced no HTTP answer (refused, timed
// out, cut short, not HTTP).
class RelayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One blocking exchange with the unit at esp_ip. A body, even an empty one,
// is sent as JSON; none sends neither body nor Content-Type. Throws
// RelayError when the unit gives no answer.
RelayResult _esp_relay(const std::string& esp_ip, const std::string& path, const std::string& method = "GET",
                       const std::string& query = "", const std::optional<std::string>& body = std::nullopt);

// The shared body of the six routes: finds the caller's unit, relays the
// call (POST with the customer's body as it came) and answers with the
// unit's reply, or with 400 / 503 / 502 of its own.
void _sub_proxy(const web::Request& request, web::Response& response, const std::string& path,
                const std::string& method, bool pass_sid = false);

}  // namespace quillet::quillet_portal
