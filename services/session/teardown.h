#pragma once

// Taking a client whose access ended out of the data plane. Best effort:
// every failure is logged and the caller's status change still stands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/db.h"
#include "session/presence.h"

namespace quillet::quillet_session {

// Takes mac out of authorized_macs, and ends the device's forwarded
// connections (client_ip among its addresses); an empty MAC does nothing.
void remove_from_nft(const std::string& mac, const std::optional<std::string>& client_ip = std::nullopt);

// Removes the client's mark rule, tether counters and HTB class, keyed by
// its address ("unknown" or empty: looked up by mac). The segment comes from
// the address alone.
void teardown_shaping(const std::optional<std::string>& client_ip, const std::string& mac = "");

// One client whose access a pass ended: cut_off also takes its MAC out of
// the set before the teardown; without it (the entry ran out by itself)
// only its forwarded connections end. keeps_shaping leaves its shaping in
// place (a pause for its absence). What another active voucher or grant
// holds is spared: its MAC (held_mac) stays in the set with its
// connections, and the address it is shaped under (held_address) keeps
// its shaping.
struct Ending {
  std::string mac;
  std::optional<std::string> client_ip;
  bool cut_off = false;
  bool keeps_shaping = false;
  bool held_mac = false;
  bool held_address = false;
};
void end_access(const Ending& ending);

// Marks the endings whose MAC or address another active voucher or grant
// holds; conn must be in the transaction that ended them.
void spare_held_access(db::Connection& conn, std::vector<Ending>& endings);

// The MACs of the set as presence read it that no active voucher or grant
// holds on conn: what a failed removal or a killed process left behind.
std::vector<std::string> unheld_entries(db::Connection& conn, const Presence& presence);

}  // namespace quillet::quillet_session
