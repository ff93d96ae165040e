#pragma once

// Live operations on the box's nftables table and lookups in the kernel's
// neighbour table. The nftables table goes through nft, the neighbours are
// read over rtnetlink; nothing is kept between calls, and every operation is
// safe to repeat.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::fw_rules {

inline constexpr std::string_view NFT_BIN = "/usr/sbin/nft";
inline constexpr std::string_view IP_BIN = "/usr/sbin/ip";
inline constexpr std::string_view TABLE_FAMILY = "inet";
inline constexpr std::string_view TABLE_NAME = "quillet";
inline constexpr std::string_view SET_NAME = "authorized_macs";
inline constexpr std::string_view VENDO_BYPASS_SET = "vendo_bypass";
inline constexpr std::string_view WALLED_GARDEN_SET = "walled_garden";
// The customer networks' known addresses, and each paired with its device's MAC.
inline constexpr std::string_view DEVICE_ADDRESSES_SET = "device_addresses";
inline constexpr std::string_view DEVICE_ADDRESS_MACS_SET = "device_address_macs";
inline constexpr std::string_view CLIENT_MARK_CHAIN = "client_mark";
// A marked connection's class: the map from a device's mark to its class,
// and the chain that sets a leaving packet's priority from it.
inline constexpr std::string_view CLIENT_CLASS_MAP = "client_classes";
inline constexpr std::string_view CLIENT_CLASS_CHAIN = "client_class";
inline constexpr std::string_view TETHER_CHAIN = "tether_watch";
// The presence lease callers give when they authorize or renew a client.
inline constexpr int PRESENCE_WINDOW_SECS = 30;
// Initial TTLs of packets sent by the client itself, and one router further.
inline constexpr std::array<int, 3> TTL_DIRECT = {64, 128, 255};
inline constexpr std::array<int, 3> TTL_ONE_HOP = {63, 127, 254};

// Whole-text patterns: a normalised MAC, the shape of a dotted IPv4
// address (range not checked), an interface name.
extern const std::regex MAC_RE;
extern const std::regex IPV4_LITE_RE;
extern const std::regex IFACE_RE;

class FwRulesError : public std::runtime_error {
 public:
  explicit FwRulesError(const std::string& message, std::string cause = {})
      : std::runtime_error(message), cause_(std::move(cause)) {}
  // The lower failure this error replaces (the tool's own words), if any.
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// Runs NFT_BIN with args (5 s). Returns standard output unchanged. Throws
// FwRulesError on a non-zero exit, a time-out or a missing tool; any other
// failure to start the tool throws std::runtime_error.
std::string _run_nft(const std::vector<std::string>& args, const std::string& input = {});
// Trimmed and lower-cased MAC; FwRulesError when it is not six hex pairs.
std::string _normalize_mac(std::string_view mac);

// ---- authorized_macs: the presence lease ----

struct AuthorizedMac {
  std::optional<std::string> mac;
  std::optional<std::int64_t> timeout_s;
  std::optional<std::int64_t> expires_s;
};

void add_authorized_mac(std::string_view mac, std::int64_t timeout_seconds);
// An absent MAC is not an error. Once the MAC is out of the set, the
// device's forwarded connections end too (end_forwarded_flows, client_ip
// among its addresses): access ends in both directions.
void remove_authorized_mac(std::string_view mac, const std::optional<std::string>& client_ip = std::nullopt);
// Renews the lease in full, in one nft transaction: the entry is never
// briefly absent. Adds a MAC that is not there.
void refresh_authorized_mac(std::string_view mac, std::int64_t timeout_seconds);
// The same for many MACs in one nft transaction: every lease is renewed or,
// on FwRulesError, none is.
void refresh_authorized_macs(const std::vector<std::string>& macs, std::int64_t timeout_seconds);
// Whether the set holds the MAC now (an expired entry is none), asked of
// the kernel without a process. No value when it could not be asked;
// FwRulesError for a MAC that is not six hex pairs.
std::optional<bool> authorized_mac_present(std::string_view mac);
// Empty on any failure.
std::vector<AuthorizedMac> list_authorized_macs();
// No value when the set could not be listed, so that a caller can tell a
// failed reading from an empty set.
std::optional<std::vector<AuthorizedMac>> read_authorized_macs();

// ---- vendo_bypass, walled_garden, WAN-admin probe ----

// A remote unit let past the portal: its address, from its own MAC only.
struct BypassEntry {
  std::string ip;
  std::string mac;
};
// Replaces the set's members with the valid address-and-MAC pairs in one
// transaction (an entry without a real address or a MAC is skipped with a
// warning). False when nft failed (the old members then stay).
bool reset_vendo_bypass(const std::vector<BypassEntry>& units);
bool flush_walled_garden();
// One address of the walled garden, with its time-out and the time left of
// it when the element has one (milliseconds).
struct WalledGardenElement {
  std::string ip;
  std::optional<std::int64_t> timeout_ms;
  std::optional<std::int64_t> expires_ms;
};
// The set's elements, asked of the kernel without a process; no value when
// it could not be asked (no such set among others).
std::optional<std::vector<WalledGardenElement>> read_walled_garden();
// Whether the running set vendo_bypass holds addresses alone, as a rule file
// from before the units' MACs declared it; false when it pairs them with
// MACs, is missing or cannot be read.
bool vendo_bypass_is_address_only();
// Declares vendo_bypass again as address-and-MAC pairs (empty) and turns
// every rule that matches it by address alone into one that matches the
// pair, each where it stood, in one transaction: every other set, element
// and rule stays as it runs. False when nft refused (nothing changed then).
bool pair_vendo_bypass_with_macs();

// ---- device_addresses: whose address is whose ----

struct DeviceAddress {
  std::string ip;
  std::string mac;
  bool operator==(const DeviceAddress&) const = default;
};
// Makes the two sets hold exactly these addresses and pairs, in one
// transaction (a pair without a real address or a MAC is skipped). False
// when nft failed (the sets then keep what they held).
bool reset_device_addresses(const std::vector<DeviceAddress>& devices);
// The pairs the kernel holds; no value when they could not be listed.
std::optional<std::vector<DeviceAddress>> read_device_addresses();

struct WanAdminRuleState {
  bool present = false;
  std::string subnet;
  // False only when the running rule set could not be read.
  bool known = false;
};
WanAdminRuleState wan_admin_rule_present();

// ---- the tables ----

// Every nftables table the kernel holds, of every family, as `nft list
// tables` names it ("table inet quillet"), with its comment (empty when it
// has none); asked of the kernel without a process. No value when it could
// not be asked.
std::optional<std::map<std::string, std::string>> table_comments();

// What a rule file makes in one table: the chains and the named sets it
// declares there.
struct DeclaredTable {
  std::string family;  // as nft names it: "inet", "arp"
  std::string name;
  std::set<std::string> chains;
  std::set<std::string> sets;
};
// How the kernel runs what the tables declare, as bytes that compare equal
// while nothing of it changed: each table's handle and flags, each declared
// chain's hook, type and policy and its rules (handles, expressions and
// comments), each declared set's definition. Not what changes while the
// rules run: the sets' elements, what the counters counted, any chain or
// set the tables do not declare. Read without a process; no value when the
// kernel could not be asked.
std::optional<std::string> running_definition(const std::vector<DeclaredTable>& tables);

// ---- neighbour table ----

struct Neighbour {
  // As ip prints it (IPv6 compressed); empty when the entry has none.
  std::string dst;
  // Lower case; empty when the entry has none.
  std::string lladdr;
  // NUD_* bits of <linux/neighbour.h>.
  std::uint16_t state = 0;
  // Who made the entry, as `ip neigh ... protocol` gives it; 0 when unsaid.
  std::uint8_t protocol = 0;
  bool operator==(const Neighbour&) const = default;
};

// The entries of interface that `ip -j neigh show dev <interface>` prints,
// IPv4 and IPv6, in its order. Empty when there are none, when the
// interface does not exist or when the table could not be read (a debug
// line says why).
std::vector<Neighbour> neighbours(const std::string& interface);
// The same, with no value when the interface does not exist or its table
// could not be read.
std::optional<std::vector<Neighbour>> read_neighbours(const std::string& interface);
// The entry of interface whose dst is ip (the text compared as it is), as
// neighbours() would list it: one question to the kernel instead of the
// table. No value when there is none, or when the interface does not exist
// or the table could not be read (a debug line says why).
std::optional<Neighbour> neighbour(const std::string& ip, const std::string& interface);
// The MAC of the first usable entry on interface whose dst is ip (the text
// compared as it is); no value when none (entries FAILED, INCOMPLETE or
// without lladdr are never used) or on failure.
std::optional<std::string> lookup_mac_for_ip(const std::string& ip, const std::string& interface = "eth1");
// Makes the kernel resolve ip on interface as it does before it sends
// there (an ARP request, a neighbour solicitation), making an entry when it
// holds none and trying a failed one again. False when it could not be
// asked (a debug line says why).
bool solicit_neighbour(const std::string& ip, const std::string& interface);
// lookup_mac_for_ip, and when that finds no usable entry, the kernel asked
// to resolve the address (solicit_neighbour) and its entry awaited for up
// to wait: a device whose entry was flushed, answering late.
std::optional<std::string> resolve_mac_for_ip(const std::string& ip, const std::string& interface,
                                              std::chrono::milliseconds wait);
// MACs of the usable entries on interface, IPv4 and IPv6.
std::set<std::string> get_arp_macs(const std::string& interface = "eth1");
// No value when the table could not be read (see read_neighbours).
std::optional<std::set<std::string>> read_arp_macs(const std::string& interface);
// The MAC of each IPv4 address in the neighbour table of every interface,
// address first (one address may be known on several interfaces); entries
// without a MAC (failed, incomplete) are left out. No value when the
// tables could not be read.
std::optional<std::multimap<std::string, std::string>> ipv4_neighbour_macs();
// The protocol this box's own pins carry, so that they are told apart from
// every other permanent entry (an operator's pinned controller or printer).
inline constexpr std::uint8_t PIN_PROTOCOL = 250;
// Makes this box's pins on interface exactly pinned (IPv4 address to
// lower-case MAC): each one missing, naming another MAC or not marked as
// the box's is written as a permanent entry marked with PIN_PROTOCOL, each
// other entry so marked removed; permanent entries without the mark at
// other addresses are never touched. Failures are logged; the next call
// tries again.
void pin_neighbours(const std::string& interface, const std::map<std::string, std::string>& pinned);
// Whether each device is there: an ARP request for its address sent
// straight to its MAC out of its interface, from the box's own address in
// that subnet, which only that device receives, and one to everyone; it is
// heard when an ARP reply naming that MAC and address arrives within wait,
// sent to the box's MAC and address in a frame from that same MAC (what a
// customer forges in its own frames, or sends to others, counts for
// nothing). A reply of that kind from another MAC names the device that
// holds the address now. The kernel never moves a permanent entry and
// keeps no time of frames from its MAC, so this asks the device itself.
// Waits only until every device asked has answered.
struct NeighbourProbe {
  std::string interface, ip, mac;
};
enum class ProbeAnswer { Heard, Silent, NotAsked };
struct ProbeReply {
  ProbeAnswer answer;
  // Another MAC that answered for the address (lower case), if any.
  std::optional<std::string> other_mac;
};
// One reply per probe, in order; NotAsked when the request could not be
// sent (no such interface, no address of the box in the device's subnet
// there, no socket), which tells nothing.
std::vector<ProbeReply> probe_neighbours(const std::vector<NeighbourProbe>& probes, std::chrono::milliseconds wait);

// Whether the set of the box's table holds the element (its key's bytes as
// the kernel keeps them: an address in network order, a MAC's six bytes),
// asked of the kernel without a process. No value when it could not be
// asked; a set or table not loaded holds nothing.
std::optional<bool> set_holds(std::string_view set, const std::vector<char>& element);

// ---- a device's forwarded connections ----

// Ends the connections that the device with mac opened through the box to
// elsewhere, from client_ip and from every address any neighbour table
// holds for mac (an address it holds for another MAC is not the device's):
// their connection-tracking entries go, so nothing more passes to the
// device or from it on them. What a far end sends on one afterwards comes
// to the box itself, which refuses it; what the device sends is judged as
// a new connection. Its connections to the box itself and to the walled
// garden (let through for every device) stay. Asked of the kernel without
// a process; failures are logged. Returns how many ended.
std::size_t end_forwarded_flows(std::string_view mac, const std::optional<std::string>& client_ip = std::nullopt);

// ---- client_mark: a paying device's classes ----

// Creates (or empties) the mark chain, the class map and the class chain.
void reset_client_mark_chain();
// The device's mark rule, put in for the address it connected from: its
// frames from any address carry mark (a class minor, 1..65535), and so do
// their connections, whose packets leaving the box go to class 1:mark.
void add_client_mark(const std::string& ip, const std::string& mac, std::int64_t mark,
                     const std::string& iface = "eth1");
// The mark rules put in for the address, with their classes' map entries.
void remove_client_mark(const std::string& ip);

// ---- tether_watch: shared-connection counters ----

struct TetherCounts {
  std::uint64_t own_packets = 0;
  std::uint64_t hop_packets = 0;
};

void reset_tether_chain();
void add_client_tether_counters(const std::string& ip, const std::string& iface = "eth1");
void remove_client_tether_counters(const std::string& ip);
std::map<std::string, TetherCounts> read_tether_counters();

// ---- one client's mark rule and tether counters together ----

// Replaces the address's mark rule and both tether counters after one
// listing of the table, in one nft transaction: two processes where the
// steps one by one take six. Checks as add_client_mark; throws
// FwRulesError when nft refuses (nothing changed then), so that the caller
// can take the steps one by one.
void set_client_rules(const std::string& ip, const std::string& mac, std::int64_t mark, const std::string& iface);
// Removes them the same way; nothing to remove runs no transaction.
void clear_client_rules(const std::string& ip);

// ---- one client's whole firewall change, in one nft run ----

// A connect or a logout waits on each nft process of its change, and a
// crowd's changes on each other's: each of these is one process where the
// steps one by one take three or more.
struct ClientRules {
  std::string ip;
  std::int64_t mark = 0;
  std::string iface;
};
// add_authorized_mac and, with rules, set_client_rules in one transaction.
// Checks as they do; throws FwRulesError when nft refuses (nothing changed
// then), so that the caller can take the steps one by one.
void admit_client(std::string_view mac, std::int64_t timeout_seconds, const std::optional<ClientRules>& rules);
// A rebuild's firewall part for every paying device at once, in one nft
// transaction: the mark chain, the class map, the class chain and the
// tether chain made when missing and emptied, each client's rules put in
// (the mark chain's last rule after them), and each MAC of admit added to
// the authorized set for timeout_seconds (an entry there keeps its lease).
// Checks as admit_client does before anything runs; throws FwRulesError
// when nft refuses (nothing changed then).
struct ClientOfRebuild {
  std::string mac;
  ClientRules rules;
};
void reset_clients(const std::vector<ClientOfRebuild>& clients, const std::vector<std::string>& admit,
                   std::int64_t timeout_seconds);
// remove_authorized_mac and, with an address, clear_client_rules in one
// transaction (an absent MAC costs a second run for the rules), then the
// device's forwarded connections end as there. Throws as admit_client.
void dismiss_client(std::string_view mac, const std::optional<std::string>& ip);

}  // namespace quillet::fw_rules
