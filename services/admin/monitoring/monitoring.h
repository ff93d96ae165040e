#pragma once

// The admin's live view of the box: host and CPU readings, the WAN
// throughput meter, the per-client traffic table with its metadata, the
// health summary and the dashboard's record. Readings never fail towards
// their callers: a failing source gives a neutral value (and, where noted,
// a debug line on the admin's logger). A malformed line or field of a
// kernel file or a tool's output is skipped; the rest is still read.
//
// Blocking: read_cpu_all() and read_cpu_usage_pct() sleep for their sample
// window, and so does the health summary when it has no recent CPU reading;
// get_client_throughput() runs, at most every TRAFFIC_META_TTL_S, the
// metadata sources; read_clock_status() runs timedatectl at most every
// CLOCK_STATUS_TTL_S. Call them outside the admin's handler lock.
//
// root: where the kernel's /proc and /sys files are read from, "/" on the
// box; tests point it at a fixture tree.

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <linux/netlink.h>
#include <nlohmann/json.hpp>

#include "device_census/device_census.h"
#include "fw_rules/fw_rules.h"
#include "traffic_samples/traffic_samples.h"

namespace quillet::quillet_admin {

using json = nlohmann::ordered_json;
inline constexpr const char* HOST_ROOT = "/";

// ---- display formatters ----

// "512 B", "2 KB", "37 MB", "1.5 GB" (units of 1024, ties to even).
std::string fmt_bytes(std::int64_t n);
// "5m", "3h 12m", "2d 4h"; seconds never shown.
std::string fmt_duration_short(double seconds);
// Local midnight of today in Unix seconds.
std::int64_t midnight_today_unix();

// ---- host resource readings (no log lines) ----

// 0.0 when unreadable.
double read_uptime_seconds(const std::string& root = HOST_ROOT);

struct MemInfo {
  std::int64_t total = 0;
  std::int64_t available = 0;
  bool operator==(const MemInfo&) const = default;
};
MemInfo read_meminfo(const std::string& root = HOST_ROOT);

struct DiskUsage {
  std::int64_t total = 0;
  std::int64_t free = 0;  // what unprivileged users may still use
  std::int64_t used = 0;
  bool operator==(const DiskUsage&) const = default;
};
// Zeros when the statistics of path cannot be had.
DiskUsage read_disk_usage(const std::string& path = "/");

// Degrees Celsius rounded to one decimal, from the first thermal zone (text
// order) with a positive reading; no value when none has one.
std::optional<double> read_cpu_temp_c(const std::string& root = HOST_ROOT);

struct Conntrack {
  std::int64_t count = 0;
  std::int64_t max = 0;
  std::int64_t pct = 0;  // rounded half to even, not capped
  bool operator==(const Conntrack&) const = default;
};
// No value when either sysctl file is missing or unreadable.
std::optional<Conntrack> read_conntrack(const std::string& root = HOST_ROOT);

// ---- CPU load ----

struct TickPair {
  std::int64_t idle = 0;  // idle + iowait
  std::int64_t total = 0;
  bool operator==(const TickPair&) const = default;
};
struct CpuSnapshot {
  std::optional<TickPair> overall;
  std::map<std::int64_t, TickPair> cores;  // by processor number
};
struct CpuAll {
  int overall = 0;
  std::vector<int> cores;  // processor-number order
  bool operator==(const CpuAll&) const = default;
};

// Busy percentage between an earlier and a later pair, 0..100.
int _busy(const TickPair& a, const TickPair& b);
// The "cpu" and "cpuN" lines at the top of /proc/stat; a malformed line is
// left out. No value (and a debug line) when the file cannot be read.
std::optional<CpuSnapshot> _snap_all(const std::string& root = HOST_ROOT);
// Cores present in both snapshots.
CpuAll _cpu_all_between(const CpuSnapshot& first, const CpuSnapshot& second);
// One sleep of sample_s between two reads; 0 / {0, []} on any failure.
int read_cpu_usage_pct(double sample_s = 0.1, const std::string& root = HOST_ROOT);
CpuAll read_cpu_all(double sample_s = 0.1, const std::string& root = HOST_ROOT);
// A previous reading of this process at most this old is a polled figure's
// first read (the dashboard polls every 10 s).
inline constexpr double CPU_READING_MAX_AGE_S = 30.0;
// read_cpu_all over the time since this process's previous reading when it
// is at most CPU_READING_MAX_AGE_S old, waiting only for what is left of
// sample_s; otherwise read_cpu_all's own two reads. Every call is the
// previous reading of the next.
CpuAll read_cpu_all_since_last(double sample_s = 0.1, const std::string& root = HOST_ROOT);

// ---- health summary and network status ----

struct SystemHealth {
  int cpu_used_pct = 0;
  std::vector<int> cpu_cores;
  std::optional<double> cpu_temp_c;
  std::string mem_total;
  std::string mem_available;
  std::int64_t mem_used_pct = 0;
  std::string disk_total;
  std::string disk_free;
  std::int64_t disk_used_pct = 0;
  bool operator==(const SystemHealth&) const = default;
};
void to_json(json& out, const SystemHealth& health);
SystemHealth _system_health(const std::string& root = HOST_ROOT);

// Elements of the firewall's authorized set, read without nft; 0 (and a
// debug line) when it cannot be read.
std::int64_t _count_connected_clients();

// Whether the wall clock is synchronised and what keeps it so: from
// `timedatectl show` where it answers, else from the kernel's adjtimex
// state ("kernel"); "unknown" with no verdict when neither answers.
struct ClockStatus {
  std::optional<bool> synchronized;
  std::string source;  // "ntp", "local", "kernel" or "unknown"
  bool operator==(const ClockStatus&) const = default;
};
void to_json(json& out, const ClockStatus& clock);
inline constexpr std::chrono::seconds CLOCK_TOOL_TIMEOUT{3};
ClockStatus _read_clock_status_now();
// The status is kept this long: timedatectl is a process and a bus call,
// and the verdict changes rarely.
inline constexpr double CLOCK_STATUS_TTL_S = 60.0;
// _read_clock_status_now, reused for CLOCK_STATUS_TTL_S.
ClockStatus read_clock_status();

struct NetworkStatus {
  std::int64_t connected_clients = 0;
  SystemHealth system;
  ClockStatus clock;
};
void to_json(json& out, const NetworkStatus& status);
NetworkStatus get_network_status();

// ---- WAN throughput meter ----

inline constexpr const char* _WAN_IFACE = device_census::WAN_IFACE;
inline constexpr std::int64_t DEFAULT_WAN_DOWN_CAP_KBPS = 50000;
inline constexpr std::int64_t DEFAULT_WAN_UP_CAP_KBPS = 20000;
// Rates are averaged over at most this many seconds between two readings.
inline constexpr double MAX_RATE_INTERVAL_S = 60.0;

struct WanThroughput {
  std::int64_t down_kbps = 0;
  std::int64_t up_kbps = 0;
  std::int64_t down_cap_kbps = 0;
  std::int64_t up_cap_kbps = 0;
  std::int64_t down_pct = 0;
  std::int64_t up_pct = 0;
  bool operator==(const WanThroughput&) const = default;
};
void to_json(json& out, const WanThroughput& wan);

// Whole kbps for a counter that moved from prev to now in elapsed seconds:
// 0 unless 0 < elapsed <= MAX_RATE_INTERVAL_S; a counter that went down
// counts as no growth.
std::int64_t _rate_kbps(std::uint64_t prev, std::uint64_t now, double elapsed);

// Each call is the baseline of the next, whoever makes it; the first reports 0.
WanThroughput get_wan_throughput();

// ---- shaper class statistics ----

// Class minor to the bytes the class has sent.
using ClassStats = std::map<std::int64_t, std::int64_t>;
inline constexpr std::int64_t _TRAFFIC_RESERVED_MINORS[] = {1, 0xffff};

bool _is_client_minor(std::int64_t minor);
// Adds the counter of one RTM_NEWTCLASS message when it is a client's HTB
// class; a message or attribute cut short leaves that class out.
void _add_class_stats(const nlmsghdr& message, ClassStats& stats);
// The client classes of iface over rtnetlink, as `tc -s class show dev
// iface` would print them; {} for an interface that does not exist, {} and a
// debug line when the kernel could not be asked.
ClassStats _parse_shaper_class_stats(const std::string& iface);

// "10.0.10." for the box's address 10.0.10.1; "10.0.10." on any failure.
std::string _primary_lan_prefix();
// No value for a minor whose host octet is 0.
std::optional<std::string> _class_minor_to_lan_ip(std::int64_t minor);

// ---- neighbours and the address-to-voucher map ----

// Keys in the order they were first set; setting a present key replaces
// its value in place.
template <class V>
class OrderedMap {
 public:
  void set(const std::string& key, V value) {
    const auto [at, added] = index_.try_emplace(key, items_.size());
    if (added)
      items_.emplace_back(key, std::move(value));
    else
      items_[at->second].second = std::move(value);
  }
  const V* find(const std::string& key) const {
    const auto at = index_.find(key);
    return at == index_.end() ? nullptr : &items_[at->second].second;
  }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool operator==(const OrderedMap& other) const { return items_ == other.items_; }

 private:
  std::vector<std::pair<std::string, V>> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Present neighbours of iface: address to lower-case MAC.
OrderedMap<std::string> _neigh_ip_to_mac(const std::string& iface);

struct VoucherEntry {
  std::string ip;
  std::string mac;
  std::string code;
  std::string status;
  std::optional<std::int64_t> vlan;
  bool operator==(const VoucherEntry&) const = default;
};
// Neighbour address, or "mac:" + MAC for a holder seen at no address.
using VoucherMap = OrderedMap<VoucherEntry>;
void to_json(json& out, const VoucherEntry& entry);

VoucherMap _ip_to_voucher_map();

// ---- traffic metadata snapshot ----

inline constexpr double TRAFFIC_META_TTL_S = 5.0;
inline constexpr std::int64_t FLOWS_BUSY_HINT = 200;
inline constexpr const char* _CONNTRACK_PROC = "/proc/net/nf_conntrack";

using TetherCounts = std::map<std::string, fw_rules::TetherCounts>;
using FlowCounts = std::map<std::string, std::int64_t>;

struct TrafficMeta {
  std::optional<double> ts;  // monotonic seconds of the last refresh's start
  std::vector<device_census::DeviceRecord> devices;
  VoucherMap voucher_map;
  TetherCounts tether;
  FlowCounts flows;
};

// Where a snapshot's four fields come from, in refresh order.
struct TrafficMetaSources {
  std::function<std::vector<device_census::DeviceRecord>()> devices;
  std::function<VoucherMap()> voucher_map;
  std::function<TetherCounts()> tether;
  std::function<FlowCounts()> flows;
};
TrafficMetaSources live_traffic_meta_sources();

// The snapshot behind one lock: reused for TRAFFIC_META_TTL_S, a failing
// source keeps its field's previous value.
class TrafficMetaCache {
 public:
  explicit TrafficMetaCache(TrafficMetaSources sources) : sources_(std::move(sources)) {}
  // A copy, safe to read after the lock is released.
  TrafficMeta get(bool force = false);

 private:
  std::mutex lock_;
  TrafficMetaSources sources_;
  TrafficMeta cache_;
};

// The admin's one snapshot over the live sources.
TrafficMeta _traffic_meta(bool force = false);

// Open flows per opening address under 10.0.0.0/16.
FlowCounts _conntrack_flows_by_ip(const std::string& root = HOST_ROOT);

struct SharingVerdict {
  std::string state;  // "clean", "suspected" or "confirmed"
  std::int64_t own_packets = 0;
  std::int64_t hop_packets = 0;
  std::int64_t flows = 0;
  std::int64_t devices_min = 1;
  bool busy = false;
  bool operator==(const SharingVerdict&) const = default;
};
void to_json(json& out, const SharingVerdict& verdict);
// tether: the client's counters, no value when it has none.
SharingVerdict _sharing_status(const std::optional<fw_rules::TetherCounts>& tether, std::int64_t flows);
// "esp", "infra" or "unknown".
std::string _device_role_guess(const device_census::DeviceRecord& device);

// ---- per-client throughput table ----

struct ClientSample {
  std::int64_t down_bytes = 0;
  std::int64_t up_bytes = 0;
  double ts_monotonic = 0;
};

struct ClientTrafficRow {
  enum class Kind { Class, Holder, Device };
  Kind kind = Kind::Class;
  std::string ip;
  std::string mac;
  std::string code;
  std::string status;
  std::optional<std::int64_t> vlan;
  std::int64_t down_kbps = 0;
  std::int64_t up_kbps = 0;
  std::int64_t down_bytes = 0;
  std::int64_t up_bytes = 0;
  // Class rows: the firewall's class map sends the client's upload into its
  // class on the WAN, so up_kbps and up_bytes are its own; without that
  // class they stay 0 and say nothing.
  bool up_counted = false;
  SharingVerdict sharing;  // class rows
  // Device rows:
  std::string hostname;
  std::string segment;
  std::string segment_iface;
  bool online = false;
  std::string role;
  bool operator==(const ClientTrafficRow&) const = default;
};
void to_json(json& out, const ClientTrafficRow& row);

// Every client with a class, every holder without an address, every other
// device; active and heavy first. Moves the per-client samples.
std::vector<ClientTrafficRow> get_client_throughput();
// The same from class counters read at now (monotonic seconds); a direction
// whose read failed is an empty map.
std::vector<ClientTrafficRow> _client_rows(const ClassStats& down, const ClassStats& up, double now,
                                           const TrafficMeta& meta);

// ---- dashboard ----

struct RecentVoucher {
  std::string code;
  std::string mac;
  std::string status;
  std::int64_t minutes_total = 0;
  std::int64_t paid_pesos = 0;
  std::int64_t paid_coins = 0;
  std::string created;  // local "YYYY-MM-DD HH:MM:SS"
  bool operator==(const RecentVoucher&) const = default;
};

// The sales and voucher figures of the dashboard; what the state database
// could not give keeps its initial value.
struct DashboardSales {
  std::int64_t sales_today_count = 0;
  std::int64_t sales_today_pesos = 0;
  std::int64_t sales_lifetime_count = 0;
  std::int64_t sales_lifetime_pesos = 0;
  std::int64_t active_sessions = 0;
  std::int64_t paused_sessions = 0;
  std::vector<RecentVoucher> recent;
  bool operator==(const DashboardSales&) const = default;
};
DashboardSales _load_dashboard_sales();

// ---- JSON of the other producers the endpoints answer with ----

json device_json(const device_census::DeviceRecord& device);
json fleet_json(const device_census::FleetEntry& entry);
json series_json(const traffic_samples::TrafficSeries& series);

}  // namespace quillet::quillet_admin
