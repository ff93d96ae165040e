#pragma once

// Taking a client whose access ended out of the data plane. Best effort:
// every failure is logged and the caller's status change still stands.

#include <optional>
#include <string>

namespace quillet::quillet_session {

// Takes mac out of authorized_macs; an empty MAC does nothing.
void remove_from_nft(const std::string& mac);

// Removes the client's mark rule, tether counters and HTB class, keyed by
// its address ("unknown" or empty: looked up by mac). The segment comes from
// the address alone.
void teardown_shaping(const std::optional<std::string>& client_ip, const std::string& mac = "");

// One client whose access a pass ended: cut_off also takes its MAC out of
// the set before the teardown.
struct Ending {
  std::string mac;
  std::optional<std::string> client_ip;
  bool cut_off = false;
};
void end_access(const Ending& ending);

}  // namespace quillet::quillet_session
