#pragma once

// Read-only views of the customer networks for the admin: dnsmasq's leases,
// the neighbour tables, the LAN segments, the physical ports and the byte
// counters. Nothing here raises to its caller or keeps state between calls;
// a failing source only shrinks the answer (debug lines on
// "common.device_census").
//
// Blocking: list_interfaces() runs `ip -j -4 addr show dev <port>` once per
// listed port, one after the other, each bounded by 5 s, so it can block for
// about 5 s per port when the tool hangs; keep it off the admin's handler
// lock. _neigh_by_ip() reads the kernel over rtnetlink (no process, no
// sleep). The lease reader, the segment list, the reservation check, the
// byte counters and the grant page only read files and the state database.
//
// sub_vendo_fleet() and _esp_status() call the remote units over HTTP, one
// unit after another on the calling thread: each silent unit costs up to
// _ESP_STATUS_TIMEOUT_S (2 s) to connect and up to 2 s more per read, so a
// unit that trickles its answer holds the call longer still. Never call them
// under the admin's handler lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_grants/client_grants.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fw_rules/fw_rules.h"
#include "lan_settings/lan_settings.h"

namespace quillet::device_census {

using Network = settings_store::ipv4::Network;

// ---- dnsmasq lease file and neighbour tables ----

inline constexpr const char* LEASE_FILE = dnsmasq_writer::LEASE_FILE;
// Neighbour states that mean the device is not there.
inline constexpr std::string_view _ABSENT_STATES[] = {"FAILED", "INCOMPLETE", "NOARP"};

struct LeaseRecord {
  std::string mac;  // lower case, 17 characters with ':'
  std::string ip;
  std::string hostname;  // empty for dnsmasq's "*"
  std::int64_t expiry = 0;
  bool operator==(const LeaseRecord&) const = default;
};

struct NeighbourRecord {
  std::string mac;    // lower case, never empty
  std::string state;  // upper case as ip names it, possibly empty
  bool operator==(const NeighbourRecord&) const = default;
};

// Leases in file order; a missing or unreadable file gives what was read
// (nothing for a missing file); lines that are not leases are skipped.
std::vector<LeaseRecord> _parse_leases(const std::string& path = LEASE_FILE);
// Present neighbours of iface as (destination address, record), IPv4 and
// IPv6, in the kernel's listing order: a device's first listed address is
// the one the device list shows.
using NeighbourMap = std::vector<std::pair<std::string, NeighbourRecord>>;
NeighbourMap _neigh_by_ip(const std::string& iface);
// Each customer network address the box knows a device for, with that
// device's MAC: its unexpired DHCP lease, else its segment's neighbour
// entry. An address with a lease never takes its neighbour entry's MAC.
std::vector<fw_rules::DeviceAddress> device_addresses(std::int64_t now);

// ---- LAN segments and the reservation address check ----

struct LanSegment {
  std::string iface;
  std::string label;
  Network network;
  std::string gateway;
  std::optional<std::uint32_t> pool_start;  // host order; both set or both absent
  std::optional<std::uint32_t> pool_end;
  std::optional<std::int64_t> vlan;  // absent for the primary LAN
  bool operator==(const LanSegment&) const = default;
};

// The primary LAN first, then one segment per remote unit by VLAN.
std::vector<LanSegment> lan_segments();
// No value when subnet_str is not an IPv4 network; a pool bound that is not
// an address leaves the segment without a pool.
std::optional<LanSegment> _segment(const std::string& iface, const std::string& label, const std::string& subnet_str,
                                   const std::string& gateway,
                                   const std::optional<std::pair<std::string, std::string>>& pool);
// The first segment holding the address, or no value.
std::optional<LanSegment> _segment_for_ip(std::string_view ip_str, const std::vector<LanSegment>& segments);
// (true, "") or (false, "res_invalid_ip" / "res_ip_is_sbc" / "res_ip_in_pool").
std::pair<bool, std::string> validate_reservation_ip(std::string_view ip_str, bool allow_in_pool = false);

// ---- interface inventory ----

inline constexpr const char* _SYS_NET = "/sys/class/net";
inline constexpr std::string_view _VIRTUAL_PREFIXES[] = {"lo",  "ppp", "ifb", "docker", "veth",
                                                         "br-", "tun", "tap", "dummy"};

struct InterfaceRecord {
  std::string name;
  std::string mac;
  std::string carrier;  // "up", "down", "unknown", or "missing" for an absent LAN port
  std::int64_t speed_mbps = 0;
  std::string driver;
  bool is_usb = false;
  std::string ipv4;  // "10.0.10.1/24" or ""
  std::string role;  // "wan", "lan", "lan-intent", "unassigned"
  std::string role_detail;
  std::vector<std::string> vlans;
  bool operator==(const InterfaceRecord&) const = default;
};

// The WAN port first, then the other physical ports by name, then a
// configured LAN port that is absent. Blocks up to 5 s per port (see above).
std::vector<InterfaceRecord> list_interfaces();
std::string _sys_read(const std::string& iface, const std::string& attr);
std::string _iface_driver(const std::string& iface);
bool _is_usb(const std::string& iface);
// Blocks up to 5 s.
std::string _ipv4_of(const std::string& iface);

// ---- byte counters ----

inline constexpr const char* WAN_IFACE = "eth0";

struct ByteCounters {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  bool operator==(const ByteCounters&) const = default;
};

// The kernel's cumulative totals of iface; (0, 0) on any failure.
ByteCounters read_iface_byte_counters(const std::string& iface = WAN_IFACE);
// The same, with no value when they cannot be read.
std::optional<ByteCounters> iface_byte_counters(const std::string& iface);
// WAN_IFACE's totals less those of every "eth0.*" VLAN riding on it, each at
// least 0: the traffic that really crossed the uplink.
ByteCounters read_wan_byte_counters();
// The same, with no value when WAN_IFACE's own totals cannot be read (a
// VLAN's unreadable totals count as 0).
std::optional<ByteCounters> wan_byte_counters();

// ---- remote-unit grant page ----

struct EspGrantRow {
  std::string code;
  std::string status;  // trimmed, lower case, "idle" when empty
  std::int64_t vlan = 0;
  std::string segment;  // "VLAN <vlan>"
  std::string mac;
  std::string ip;
  std::int64_t minutes_used = 0;
  std::int64_t minutes_total = 0;
  std::optional<std::int64_t> minutes_remaining;  // the nearer of uptime and validity left
  std::optional<std::int64_t> validity_left;
  std::int64_t created_at = 0;
  std::string created;  // local "%Y-%m-%d %H:%M", "—" for 0
  bool operator==(const EspGrantRow&) const = default;
};

struct EspGrantPage {
  std::vector<EspGrantRow> grants;
  client_grants::StatusCounts counts;
  std::int64_t total = 0;
  bool operator==(const EspGrantPage&) const = default;
};

// One page of the grant store, newest first; the counts ignore the status
// filter. A failing database gives an empty page with zero counts.
EspGrantPage esp_grants_page(std::string_view status = "all", std::string_view search = "",
                             std::int64_t offset = 0, std::int64_t limit = 50);
EspGrantRow _annotate_grant(const client_grants::GrantRecord& grant, std::int64_t now);

// ---- remote unit status ----

inline constexpr int ESP_API_PORT = 80;
inline constexpr int _ESP_STATUS_TIMEOUT_S = 2;

struct FleetGrant {
  std::string code;
  std::string mac;
  std::string ip;
  std::int64_t minutes_used = 0;
  std::int64_t minutes_remaining = 0;  // uptime limit only; 0 without a limit
  bool operator==(const FleetGrant&) const = default;
};

struct FleetEntry {
  std::int64_t vlan = 0;
  std::string subnet;
  std::string gateway;
  std::string esp_ip;  // trimmed; empty when none is recorded
  std::optional<std::int64_t> esp_seen_at;
  bool reachable = false;
  // vendoName, firmware, uptime, currentCoins, busy as the unit sent them;
  // absent unless the unit answered an object with members.
  std::optional<nlohmann::ordered_json> esp;
  std::vector<FleetGrant> grants;
  bool operator==(const FleetEntry&) const = default;
};

// One entry per registered segment in VLAN order, each unit asked live.
// Blocks (see above).
std::vector<FleetEntry> sub_vendo_fleet();
// GET http://<esp_ip>:80/api/status decoded (an empty body as {}); no value
// for an empty address, no answer, an error status or a body that is not
// JSON. Blocks (see above).
std::optional<nlohmann::json> _esp_status(const std::string& esp_ip);

// ---- device list ----

// One client device, keyed by MAC.
struct DeviceRecord {
  std::string mac;  // lower case with colons
  std::string ip;   // lease address, else reserved address, else a neighbour address
  std::string hostname;
  std::string label;  // static-lease label, else the host name
  std::string segment;
  std::string segment_iface;
  std::optional<std::int64_t> vlan;  // absent for the primary LAN
  std::string type = "seen";         // "reserved", "dynamic" or "seen"
  std::optional<std::int64_t> reservation_id;
  std::string reserved_ip;
  std::string current_ip;  // only from the lease file
  bool online = false;
  bool reserved_diff = false;
  bool can_pin = false;
  std::string voucher_code;
  std::string voucher_status;  // "active", "paused" or ""
  std::string grant_code;
  std::int64_t grant_minutes_remaining = 0;
  std::string status;  // "online" or "offline"
  bool operator==(const DeviceRecord&) const = default;
};

struct VoucherMark {
  std::string code;
  std::string status;
  bool operator==(const VoucherMark&) const = default;
};

struct GrantMark {
  std::string code;
  std::int64_t vlan = 0;
  std::int64_t minutes_used = 0;
  std::int64_t minutes_remaining = 0;  // 0 without an uptime limit
  bool operator==(const GrantMark&) const = default;
};

// (group, number) then the numeric IPv4 address (0 when ip is none).
using DeviceSortKey = std::pair<std::pair<int, std::int64_t>, std::uint32_t>;

// Static leases, dnsmasq's leases and the neighbour tables of every segment
// merged by MAC, annotated with vouchers and grants; the primary LAN first,
// then the segments by VLAN number, then devices outside every segment, by
// address within each group. Never fails because a source fails.
// Blocks: one neighbour read per segment over rtnetlink (no process; the
// kernel answers at once), the lease file, and the database reads of the
// segment list, the static leases, the vouchers and the grants, each of
// which waits up to db::BUSY_TIMEOUT_MS (5 s) while a writer holds the
// database. No process, no remote unit. Keep it off the admin's handler
// lock all the same: a busy database can hold it several times 5 s.
std::vector<DeviceRecord> list_devices();
// Active and paused vouchers by lower-case MAC; a failure gives what was read.
std::map<std::string, VoucherMark> _voucher_by_mac();
// Active grants by lower-case MAC; a failure gives what was read.
std::map<std::string, GrantMark> _active_grant_by_mac();
// lan_iface: the effective LAN interface, read once per listing.
DeviceSortKey _sort_key(const DeviceRecord& row, const std::string& lan_iface);

}  // namespace quillet::device_census
