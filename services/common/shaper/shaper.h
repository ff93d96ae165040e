#pragma once

// Client bandwidth shaping with the kernel's traffic control (HTB), driven
// through the tc tool. Download is shaped on each segment's own egress
// interface, upload on one shared tree on the WAN port, classified by the
// firewall mark (masquerading hides the client's address there). The kernel
// holds all state; every operation is safe to repeat, and the public ones
// log tc failures instead of raising them: shaping never withholds access.
//
// A client's class minor is (segment index << 8) | last octet of its
// address, segment index 0 for the box's own LAN and VLAN - 10 for a remote
// unit. It is the minor of the client's classes on both trees, the handle
// of its upload fw filter and the packet mark its firewall rule sets.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote_units/remote_units.h"

namespace quillet::shaper {

inline constexpr const char* TC_BIN = "/usr/sbin/tc";
inline constexpr const char* IP_BIN = "/usr/sbin/ip";
inline constexpr const char* LAN_IFACE = "eth1";
inline constexpr const char* WAN_IFACE = "eth0";
inline constexpr const char* ROOT_HANDLE = "1:";
inline constexpr const char* PARENT_CLASS_ID = "1:1";
inline constexpr const char* DEFAULT_MINOR_HEX = "ffff";
inline constexpr const char* DEFAULT_CLASS_ID = "1:ffff";
// What the box itself sends to a customer network, other than to a paying
// client: the firewall sets its priority to this class of every download
// tree, which HTB takes without a filter. A minor with a zero host octet is
// never a client's.
inline constexpr const char* BOX_CLASS_ID = "1:ff00";
// The box class's guaranteed rate is this part of the segment's total (at
// least the client floor): the portal's pages, DNS and DHCP answer while
// payers fill the segment, and a payer whose plan is the whole segment
// keeps 95 % of it.
inline constexpr std::int64_t BOX_SHARE_DIVISOR = 20;
// The box class's HTB priority: the payers' classes, at 0, borrow first.
inline constexpr const char* BOX_CLASS_PRIO = "1";
// The box class's own queue: an HTB of its own that keeps what a new
// customer needs to reach the portal and pay (DHCP answers, the portal's
// HTTP) apart from the rest (echo and DNS answers), the first served first
// and each guaranteed its part of the box class's rate; within each, one
// class per device (the last octet of the destination MAC, whatever
// address the device holds), served in turn, so that what one device makes
// the box send waits behind nobody else's. Minors: the top class, the two
// kinds, and each kind's device classes (kind << 8 | octet), which borrow
// all they send from their kind.
inline constexpr const char* BOX_QUEUE_HANDLE = "ff00:";
inline constexpr std::int64_t BOX_QUEUE_TOP_MINOR = 1;
inline constexpr std::int64_t BOX_NEEDS_MINOR = 2;
inline constexpr std::int64_t BOX_OTHER_MINOR = 3;
// The needs' part of the box class's guaranteed rate, in quarters.
inline constexpr std::int64_t BOX_NEEDS_QUARTERS = 3;
// The box's source ports whose answers a new customer needs: DHCP, the
// portal (and the redirected HTTPS that tells a phone of it).
inline constexpr std::array<std::pair<const char*, int>, 3> BOX_NEEDS_PORTS = {
    {{"17", 67}, {"6", 80}, {"6", 443}}};
// Bytes each device may send in its turn: one full frame.
inline constexpr const char* BOX_QUEUE_QUANTUM = "1514";
inline constexpr const char* CLIENT_RATE_FLOOR_KBIT = "8kbit";
inline constexpr std::int64_t CLIENT_RATE_FLOOR_KBPS = 8;
// How long a client class may have nothing to send and still catch up on
// its ceiling afterwards: a TCP download waits on its own acknowledgements,
// and with a ceiling bucket of one frame every such moment is lost to
// whoever else borrows (the box's answers to devices that do not pay).
inline constexpr std::int64_t CLIENT_CATCH_UP_MS = 50;
// The smallest ceiling bucket, the kernel's own default: one frame and a bit.
inline constexpr std::int64_t CLIENT_CBURST_FLOOR_BYTES = 1600;
// How long a client's download may wait in its class: a sender that slows
// down only on loss fills whatever queue it meets, and the kernel's own of
// 1,000 frames holds seconds at a plan's ceiling, which the client's next
// connection would wait behind.
inline constexpr std::int64_t CLIENT_QUEUE_MS = 200;
// The shortest queue, in frames, whatever the ceiling.
inline constexpr std::int64_t CLIENT_QUEUE_FLOOR_FRAMES = 10;
inline constexpr const char* IPV4_RE = R"(^(\d{1,3}\.){3}\d{1,3}$)";

class ShaperError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- tc runner and identifiers ---------------------------------------------

// Runs TC_BIN with args (5 s time-out) and returns its standard output.
// With ignore_existing, a failure saying that the object already exists, is
// already gone, names a missing device or is the kernel's undeletable
// default root returns empty text. Throws ShaperError "tc failed: <text>",
// "tc timed out" or "/usr/sbin/tc not found".
std::string _run_tc(const std::vector<std::string>& args, bool ignore_existing = false);
// Runs commands in one tc process (tc -force -batch, 5 s time-out): every
// command runs whatever an earlier one did. Returns, for each command in
// order, nothing when it succeeded (or failed as ignore_existing allows)
// or "tc failed: <text>". Throws ShaperError as _run_tc does, and
// "tc batch word not plain: '<word>'" before running anything when a word
// holds what tc's batch reader would split or strip (blanks, quotes, '#').
std::vector<std::optional<std::string>> _run_tc_batch(const std::vector<std::vector<std::string>>& commands,
                                                      bool ignore_existing = false);
// Whole kbps (fraction dropped, at least 1) followed by "kbit".
std::string _kbps_to_kbit(double kbps);
// A client class's ceiling bucket for ceil_kbps: CLIENT_CATCH_UP_MS of its
// ceiling, at least CLIENT_CBURST_FLOOR_BYTES, as tc reads bytes ("12500b").
std::string _client_cburst(std::int64_t ceil_kbps);
// A client class's queue length for ceil_kbps, in full frames:
// CLIENT_QUEUE_MS of its ceiling, at least CLIENT_QUEUE_FLOOR_FRAMES.
std::string _client_queue_frames(std::int64_t ceil_kbps);
// ip unchanged when it is a plain dotted quad; else ShaperError
// "invalid IPv4 address: '<ip>'".
std::string _validate_ip(std::string_view ip);
std::int64_t class_minor_for_ip(std::string_view ip, std::optional<std::int64_t> vlan = std::nullopt);
std::string _client_class_id(std::string_view ip, std::optional<std::int64_t> vlan = std::nullopt);
std::string _vendo_parent_id(std::int64_t vendo_index);
std::int64_t _vendo_index_for_vlan(std::optional<std::int64_t> vlan);
std::string _download_iface_for_vlan(std::optional<std::int64_t> vlan);
// The effective primary LAN interface, asked anew at every call.
std::string _primary_lan_iface();

// ---- HTB trees ---------------------------------------------------------------

// Brings the download tree of the primary LAN and of every remote unit, and
// the shared upload tree with one fair-share parent per remote unit, to the
// given totals. An existing tree is changed in place: its root stays, and so
// does every class that keeps its parent (with its queue and counters) and
// the client filters; a fair-share parent of a unit that is gone goes with
// its clients.
void setup_root_qdiscs(std::int64_t total_down_kbps, std::int64_t total_up_kbps);
void _build_download_tree(const std::string& iface, std::int64_t total_down_kbps);
void _build_upload_tree(std::int64_t total_up_kbps, const std::vector<remote_units::SegmentRecord>& subs);
// The box class's queue on iface, made or changed in place.
void _build_box_queue(const std::string& iface, std::int64_t total_down_kbps);
// Has the box's own TCP hand iface's queue one frame at a time (at most one
// segment per packet, the link's gso_max_segs): a segment of tens of KB
// would leave at once on the box class's credit and hold up every other
// device's answers behind it. A missing interface is no error; any other
// failure is logged.
void _segment_before_queueing(const std::string& iface);
// Leaves the LAN, WAN and every segment interface with the kernel's default root.
void tear_down_qdiscs();
// Whether iface (default: the primary LAN interface) carries our HTB root.
bool is_initialized(const std::optional<std::string>& iface = std::nullopt);

// ---- Per-client classes ------------------------------------------------------

struct ClientClassEntry {
  std::string class_id;
  std::int64_t minor = 0;
  std::string rate;
  std::string ceil;
  bool operator==(const ClientClassEntry&) const = default;
};

// Gives the client its download and upload classes and filters; a repeated
// add updates the ceilings and never stacks filters.
void add_client_class(std::string_view ip, std::int64_t down_kbps, std::int64_t up_kbps,
                      std::optional<std::int64_t> vlan = std::nullopt);
// vlan must be the one the add was given. Other clients' filters stay.
void remove_client_class(std::string_view ip, std::optional<std::int64_t> vlan = std::nullopt);
// The class minors of the client classes on the WAN and on every segment's
// download interface.
std::set<std::int64_t> installed_client_minors();
// Removes the classes and filters of the clients with these class minors
// (a rebuild leaves every client in place, also those no longer entitled).
void remove_clients_by_minor(const std::set<std::int64_t>& minors);
// A rebuild's classes for every paying device at once, in one tc batch:
// the classes and filters of the clients with the minors in gone removed,
// then each client's given as add_client_class gives them. Failures are
// logged.
struct ClientCaps {
  std::string ip;
  std::int64_t down_kbps = 0;
  std::int64_t up_kbps = 0;
  std::optional<std::int64_t> vlan;
};
void set_client_classes(const std::vector<ClientCaps>& clients, const std::set<std::int64_t>& gone);
// The per-client classes on iface (default: the primary LAN interface), in
// tc's order; empty when tc fails.
std::vector<ClientClassEntry> list_client_classes(const std::optional<std::string>& iface = std::nullopt);

// ---- PPPoE session interfaces ----------------------------------------------

// Caps in kbps, 0 (or less) leaves that direction unshaped. Download: an
// HTB root with one class; upload: policed on ingress. Only "ppp*" names.
void shape_ppp_iface(const std::string& iface, std::int64_t down_kbps, std::int64_t up_kbps);
void unshape_ppp_iface(const std::string& iface);

}  // namespace quillet::shaper
