/*
 * Routes one API request to its handler by exact command name and returns the reply that handler
 * builds. The login check sits ahead of the rest of the chain, so later branches can rely on an
 * authenticated connection. Handlers after it get the segment number rather than the connection
 * state.
 */
#include "api/dispatch.h"

#include "api/handlers.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "platform/version.h"

namespace quillet::quillet_api {

Reply dispatch(ConnState& state, const std::string& command, const Attrs& attrs, const Attrs& queries,
               const std::vector<std::string>& proplist) {
  // Trailing slashes are dropped from a copy, so "/login//" matches "/login", while the warning at
  // the end still shows the command as received.
  std::string cmd = command;
  while (!cmd.empty() && cmd.back() == '/') cmd.pop_back();

  if (cmd == "/login") return _do_login(state, attrs);
  if (!state.authed) return trap("not logged in");

  const std::int64_t vlan = state.vlan;
  if (cmd == "/ip/hotspot/user/add") return _user_add(vlan, attrs);
  if (cmd == "/ip/hotspot/user/print") return _user_print(vlan, queries, proplist);
  if (cmd == "/ip/hotspot/user/set") return _user_set(vlan, attrs);
  if (cmd == "/ip/hotspot/user/remove") return _user_remove(vlan, attrs);
  if (cmd == "/ip/hotspot/user/profile/print") return _profile_print(vlan, queries, proplist);
  if (cmd == "/ip/hotspot/user/profile/set") return _profile_set(vlan, attrs);
  // Housekeeping the firmware issues; the box has nothing to do for them.
  if (cmd == "/system/scheduler/print" || cmd == "/system/scheduler/remove" || cmd == "/ip/hotspot/active/print" ||
      cmd == "/ip/hotspot/active/remove")
    return done();
  if (cmd == "/system/scheduler/add") return done_ret("*0");
  if (cmd == "/system/routerboard/print") return {{"!re", "=routerboard=false"}, {"!done"}};
  if (cmd == "/system/resource/print")
    return {{"!re", std::string("=board-name=") + ROUTER_BOARD_NAME, std::string("=version=") + SBC_VERSION},
            {"!done"}};
  if (cmd == "/quit" || cmd == "/cancel") {
    // Only raises the flag; the reply is still returned. Before a login this is unreachable, so
    // "/quit" then gets the trap.
    state.quit = true;
    return done();
  }
  logging::warning("api: unknown command {} (vlan={}) -> empty !done", text::quote(command), vlan);
  return done();
}

}  // namespace quillet::quillet_api
