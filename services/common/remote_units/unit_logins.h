#pragma once

// What the box saw of each remote unit at its last successful router-API
// login: the address it came from and the MAC behind that address. One row
// per address, kept across restarts; the router API writes it, and the same
// record gives a unit its reserved waiting place at the router API and its
// way past the portal (both match address and MAC), and tells the admin
// which units log in with the factory password.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillet::remote_units {

inline constexpr const char* UNIT_LOGINS_SQL = R"sql(CREATE TABLE IF NOT EXISTS unit_logins (
    ip TEXT PRIMARY KEY,
    mac TEXT NOT NULL DEFAULT '',
    vlan INTEGER NOT NULL,
    logged_in_at INTEGER NOT NULL,
    factory_password INTEGER NOT NULL DEFAULT 0
);)sql";

struct UnitLogin {
  std::string ip;
  // Lower case with colons; empty when the box saw none (loopback, or no
  // neighbour entry), which never matches a device on the network.
  std::string mac;
  std::int64_t vlan = 0;
  std::int64_t logged_in_at = 0;
  // Whether the login used the password the box ships with.
  bool factory_password = false;
  bool operator==(const UnitLogin&) const = default;
};

// Stores a successful login as the record of its address. The same device
// (same MAC) recorded at another address of that VLAN is moved, not kept
// twice. Throws db::DbError when the database cannot be written.
void record_login(const UnitLogin& login);
// Every record, by VLAN then address; no value when the table cannot be
// read (a debug line says why).
std::optional<std::vector<UnitLogin>> read_logins();

}  // namespace quillet::remote_units
