// The merged list of client devices: static leases, dnsmasq's leases and
// the neighbour tables, keyed by MAC, with vouchers and grants attached.

#include <algorithm>
#include <exception>
#include <set>

#include "client_grants/client_grants.h"
#include "device_census/device_census.h"
#include "device_census/log.h"
#include "device_census/minutes.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "static_leases/static_leases.h"

namespace quillet::device_census {
namespace {

namespace ipv4 = settings_store::ipv4;

// The rows of one listing in the order their MACs first appeared.
class Listing {
 public:
  explicit Listing(std::vector<LanSegment> segments) : segments_(std::move(segments)) {}

  const std::vector<LanSegment>& segments() const { return segments_; }

  // Finds the row for a MAC or appends a blank one. The index entry is made before the push, so
  // rows_.size() is already the position the new row will take. The MAC is compared as given, so
  // spellings that differ in case would become two rows. The returned reference points into a
  // vector and must not be kept across another call, which may reallocate it.
  DeviceRecord& row(const std::string& mac) {
    const auto [it, inserted] = index_.emplace(mac, rows_.size());
    if (inserted) rows_.push_back(DeviceRecord{.mac = mac});
    return rows_[it->second];
  }

  // A row keeps its segment fields when the address lies in no segment.
  void apply_segment(DeviceRecord& row, const std::string& address) const {
    const auto segment = _segment_for_ip(address, segments_);
    if (!segment) return;
    row.segment = segment->label;
    row.segment_iface = segment->iface;
    row.vlan = segment->vlan;
  }

  // Hands out the rows for finishing and sorting in place. Once they are sorted, index_ no longer
  // matches their positions, so row() must not be called after that.
  std::vector<DeviceRecord>& rows() { return rows_; }

 private:
  std::vector<LanSegment> segments_;
  std::vector<DeviceRecord> rows_;
  // Holds positions rather than pointers, so entries stay valid when rows_ grows.
  std::map<std::string, std::size_t> index_;
};

}  // namespace

// Keys are lower-cased to match the row MACs. When several vouchers share a MAC, the last one read
// stays, and the query sets no order. On an exception the map is returned with whatever it held by
// then.
std::map<std::string, VoucherMark> _voucher_by_mac() {
  std::map<std::string, VoucherMark> vouchers;
  try {
    auto conn = db::open_db(true);
    for (const auto& row : conn->execute("SELECT code, mac, status FROM vouchers WHERE status IN ('active', 'paused') "
                                         "AND mac IS NOT NULL AND mac != ''")
                               .fetchall())
      vouchers[text::to_lower(row.get_text("mac").value_or(""))] =
          VoucherMark{row.get_text("code").value_or(""), row.get_text("status").value_or("")};
  } catch (const std::exception& e) {
    log.debug("voucher map for /network failed: {}", e.what());
  }
  return vouchers;
}

std::map<std::string, GrantMark> _active_grant_by_mac() {
  std::map<std::string, GrantMark> grants;
  try {
    for (const auto& grant : client_grants::list_active_grants()) {
      const std::string mac = text::to_lower(grant.mac);
      if (mac.empty()) continue;
      const std::int64_t used = grant.used_s;
      const std::int64_t limit = grant.limit_uptime_s;
      // With 1250 s used of 3600 the mark gets 20 minutes used and 39 left. An overspent grant,
      // such as 900 of 600, is clamped to 0 left, and a grant without a limit also reports 0.
      grants[mac] = GrantMark{grant.name, grant.vlan, floor_minutes(used),
                              limit <= 0 ? 0 : std::max<std::int64_t>(floor_minutes(limit - used), 0)};
    }
  } catch (const std::exception& e) {
    log.debug("grant map for /network failed: {}", e.what());
  }
  return grants;
}

// Sorts by group first, then by numeric address: 0 is the LAN, 1 a numbered trunk port ordered by
// its number, 2 a trunk port whose number can't be read, 3 everything else. The LAN test must come
// first, because the LAN may itself sit on a trunk port such as eth0.10.
DeviceSortKey _sort_key(const DeviceRecord& row, const std::string& lan_iface) {
  static constexpr std::string_view TRUNK_PREFIX = "eth0.";
  const std::string& iface = row.segment_iface;
  std::pair<int, std::int64_t> group{3, 0};
  if (iface == lan_iface) {
    group = {0, 0};
  } else if (iface.starts_with(TRUNK_PREFIX)) {
    const std::string_view rest = std::string_view(iface).substr(TRUNK_PREFIX.size());
    // Takes the digits up to the next dot, so "eth0.11.3" gives 11. Without a second dot, find
    // returns npos and substr keeps the whole rest.
    const auto vlan = text::read_int(rest.substr(0, rest.find('.')));
    group = vlan ? std::pair<int, std::int64_t>{1, vlan->value} : std::pair<int, std::int64_t>{2, 0};
  }
  // An address that doesn't parse as IPv4, including an empty one, counts as 0 and leads its
  // group.
  return {group, ipv4::parse_address(row.ip).value_or(0)};
}

std::vector<DeviceRecord> list_devices() {
  Listing listing(lan_segments());
  const std::vector<LeaseRecord> leases = _parse_leases();
  std::vector<static_leases::StaticLease> reserved;
  try {
    reserved = static_leases::list_all();
  } catch (const std::exception& e) {
    log.debug("reservation list for /network failed: {}", e.what());
  }
  const auto vouchers = _voucher_by_mac();
  const auto grants = _active_grant_by_mac();

  std::vector<NeighbourMap> neighbours;
  std::set<std::string> online;
  for (const auto& segment : listing.segments()) {
    neighbours.push_back(_neigh_by_ip(segment.iface));
    for (const auto& [address, record] : neighbours.back()) online.insert(record.mac);
  }

  // Reservations go first, because the lease loop checks for the "reserved" type and then
  // overwrites the address set here.
  for (const auto& lease : reserved) {
    const std::string mac = text::to_lower(lease.mac);
    if (mac.empty()) continue;
    DeviceRecord& row = listing.row(mac);
    row.type = "reserved";
    row.reservation_id = lease.id;
    row.reserved_ip = lease.ip;
    row.label = text::strip(lease.label);
    listing.apply_segment(row, row.reserved_ip);
    if (row.ip.empty()) row.ip = row.reserved_ip;
  }

  for (const auto& lease : leases) {
    DeviceRecord& row = listing.row(lease.mac);
    row.current_ip = lease.ip;
    // The first non-empty host name stays, while the address follows the last lease line for the
    // MAC.
    if (!lease.hostname.empty() && row.hostname.empty()) row.hostname = lease.hostname;
    if (row.type != "reserved") row.type = "dynamic";
    row.ip = lease.ip;
    listing.apply_segment(row, lease.ip);
  }

  for (const auto& table : neighbours)
    for (const auto& [address, record] : table) {
      DeviceRecord& row = listing.row(record.mac);
      // A neighbour address only fills a gap, so the first one met wins and reservation or lease
      // addresses stay.
      if (!row.ip.empty()) continue;
      row.ip = address;
      listing.apply_segment(row, address);
    }

  std::vector<DeviceRecord>& rows = listing.rows();
  // Runs after all merging, since the flags below depend on the final type and current_ip.
  for (DeviceRecord& row : rows) {
    row.online = online.contains(row.mac);
    if (const auto v = vouchers.find(row.mac); v != vouchers.end()) {
      row.voucher_code = v->second.code;
      row.voucher_status = v->second.status;
    }
    if (const auto g = grants.find(row.mac); g != grants.end()) {
      row.grant_code = g->second.code;
      row.grant_minutes_remaining = g->second.minutes_remaining;
    }
    if (row.label.empty()) row.label = row.hostname;
    row.can_pin = row.type == "dynamic" && !row.current_ip.empty() &&
                  _segment_for_ip(row.current_ip, listing.segments()).has_value();
    row.reserved_diff = row.type == "reserved" && !row.current_ip.empty() && row.current_ip != row.reserved_ip;
    row.status = row.online ? "online" : "offline";
  }

  const std::string lan_iface = lan_settings::effective_lan_iface();
  // The stable sort keeps rows with equal keys in the order their MACs first appeared.
  std::stable_sort(rows.begin(), rows.end(), [&](const DeviceRecord& a, const DeviceRecord& b) {
    return _sort_key(a, lan_iface) < _sort_key(b, lan_iface);
  });
  // rows is a reference to the listing's member, so a plain return would copy the vector.
  return std::move(rows);
}

}  // namespace quillet::device_census
