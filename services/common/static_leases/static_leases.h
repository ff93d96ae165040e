#pragma once

// The operator's fixed MAC-to-address bindings (table static_leases). The
// store never touches dnsmasq: whoever writes leases renders the dnsmasq
// file again afterwards.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::static_leases {

inline constexpr const char* SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS static_leases (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    mac TEXT NOT NULL,\n"
    "    ip TEXT NOT NULL,\n"
    "    label TEXT NOT NULL DEFAULT '',\n"
    "    created_at INTEGER NOT NULL,\n"
    "    updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_dhcp_res_mac ON static_leases(mac);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_dhcp_res_ip ON static_leases(ip);\n";

inline constexpr std::size_t LABEL_MAX_CHARS = 50;

struct StaticLease {
  std::int64_t id = 0;
  std::string mac;
  std::string ip;
  std::string label;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const StaticLease&) const = default;
};

// A refused write. reason(): "mac_taken", "ip_taken", "not_found",
// "invalid_ip", or the database's own error text. A database failure is
// nested inside (std::throw_with_nested).
class ReservationError : public std::runtime_error {
 public:
  explicit ReservationError(const std::string& reason) : std::runtime_error(reason) {}
  std::string reason() const { return what(); }
};

// Never throws; a failure is logged.
void init();
// Lower-case colon form aa:bb:cc:dd:ee:ff. Every character other than a hex
// digit is dropped first; std::invalid_argument unless twelve remain.
std::string normalise_mac(std::string_view raw);
// Sorted by the last octet of ip (non-numeric last), then by id.
std::vector<StaticLease> list_all();
// The same, with no value when they cannot be read (a table not made yet
// holds none): what a render of the dnsmasq file reads.
std::optional<std::vector<StaticLease>> read_all();
std::optional<StaticLease> get(std::int64_t reservation_id);
std::int64_t count();
// The address must be a dotted IPv4 address; it is stored trimmed in its
// canonical form (ReservationError "invalid_ip" otherwise, nothing opened).
std::int64_t add(std::string_view mac, std::string_view ip, std::string_view label = {});
void update(std::int64_t reservation_id, std::string_view mac, std::string_view ip, std::string_view label = {});
bool delete_(std::int64_t reservation_id);

}  // namespace quillet::static_leases
