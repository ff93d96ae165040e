#pragma once

// The two readings from which the passes judge whether a client is there:
// the firewall's presence leases and the kernel's neighbour tables.

#include <optional>
#include <set>
#include <string>

namespace quillet::quillet_session {

// Lower-case MACs of authorized_macs; no value when the set could not be
// listed ("nft list failed: %s" when the listing raised).
std::optional<std::set<std::string>> read_authorized_macs();
// The same, empty when the set could not be listed.
std::set<std::string> fetch_authorized_macs();

// Neighbour MACs of the primary LAN and of every remote unit's interface;
// no value when the primary LAN's table could not be read. A unit whose
// table cannot be read adds nothing.
std::optional<std::set<std::string>> _all_arp_macs();

// Both readings of one pass. When either failed, known is false and the
// pass takes no decision on presence; set_unreadable tells that the
// authorized set was the one (a flushed ruleset takes it with it).
struct Presence {
  std::set<std::string> authorized;
  std::set<std::string> neighbours;
  bool known = true;
  bool set_unreadable = false;
  bool present(const std::string& mac) const { return authorized.count(mac) && neighbours.count(mac); }
};

// Reads the authorized set, then the neighbour tables; one warning naming
// the pass when a reading failed.
Presence read_presence(const char* pass);

}  // namespace quillet::quillet_session
