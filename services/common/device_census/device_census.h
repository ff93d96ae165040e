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
// sleep). The lease reader, the segment list, the reservation check and the
// byte counters only read files and the state database.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dnsmasq_writer/dnsmasq_writer.h"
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
// Present neighbours of iface by destination address (IPv4 and IPv6).
std::map<std::string, NeighbourRecord> _neigh_by_ip(const std::string& iface);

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
// WAN_IFACE's totals less those of every "eth0.*" VLAN riding on it, each at
// least 0: the traffic that really crossed the uplink.
ByteCounters read_wan_byte_counters();

}  // namespace quillet::device_census
