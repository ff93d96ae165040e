#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/reply.h"
#include "api/request.h"

namespace quillet::quillet_api {

// The box's own LAN (and loopback) as a segment number.
inline constexpr std::int64_t VLAN_SERVER = 10;
inline constexpr const char* ROUTER_BOARD_NAME = "Quillet SBC";

// One connection's state, owned by its thread.
struct ConnState {
  explicit ConnState(std::int64_t vlan_, std::string peer_ = {}) : vlan(vlan_), peer(std::move(peer_)) {}
  std::int64_t vlan;
  // The peer's address, whose failed logins are counted.
  std::string peer;
  bool authed = false;
  // Whether the login used the password the box ships with.
  bool factory_password = false;
  bool quit = false;
  // The challenge of the latest bare "/login", until a response uses it.
  std::optional<std::string> login_challenge;
};

// The reply to one request. Only "/login" passes before the login. Errors of
// the handlers pass through to the caller.
Reply dispatch(ConnState& state, const std::string& command, const Attrs& attrs, const Attrs& queries,
               const std::vector<std::string>& proplist);

}  // namespace quillet::quillet_api
