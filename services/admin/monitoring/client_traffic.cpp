// The traffic page's table: every client's live rates from the growth of
// its shaping classes' byte counters, labelled from the metadata snapshot.

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

#include "lan_settings/lan_settings.h"
#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/readers.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"

namespace quillet::quillet_admin {
namespace {

// Held from reading a client's last sample until the new one is stored and stale ones are dropped,
// so two simultaneous calls cannot measure growth from a half-updated map.
std::mutex _traffic_lock;
// Byte totals and time from the latest call, keyed by client address. It outlives the calls, since
// a rate needs the call before it.
std::map<std::string, ClientSample> _traffic_last_samples;

json optional_int(const std::optional<std::int64_t>& value) { return value ? json(*value) : json(nullptr); }

// Starts with the LAN interface's classes and merges in those of each remote unit's VLAN
// interface; for a repeated minor the interface read last wins. An exception midway keeps whatever
// was merged so far.
ClassStats download_stats() {
  ClassStats down = _parse_shaper_class_stats(lan_settings::effective_lan_iface());
  try {
    for (const auto& unit : remote_units::list_all()) {
      const auto vlan = unit.find("vlan");
      if (vlan == unit.end() || vlan->second.is_null()) continue;
      for (const auto& [minor, bytes] : _parse_shaper_class_stats(remote_units::vlan_iface(vlan->second)))
        down[minor] = bytes;
    }
  } catch (const std::exception& e) {
    logging::debug("sub-vendo download stats poll failed: {}", e.what());
  }
  return down;
}

// A holder row has no address, so the sort falls back to its MAC, and to_json writes only the
// common keys for it.
ClientTrafficRow holder_row(const VoucherEntry& entry) {
  ClientTrafficRow row;
  row.kind = ClientTrafficRow::Kind::Holder;
  row.mac = entry.mac;
  row.code = entry.code;
  row.status = entry.status;
  row.vlan = entry.vlan;
  return row;
}

ClientTrafficRow device_row(const device_census::DeviceRecord& device) {
  ClientTrafficRow row;
  row.kind = ClientTrafficRow::Kind::Device;
  row.ip = device.ip;
  row.mac = device.mac;
  row.status = "no-voucher";
  row.vlan = device.vlan;
  row.hostname = !device.hostname.empty() ? device.hostname : device.label;
  row.segment = device.segment;
  row.segment_iface = device.segment_iface;
  row.online = device.status == "online";
  row.role = _device_role_guess(device);
  return row;
}

auto sort_key(const ClientTrafficRow& row) {
  return std::make_tuple(row.kind == ClientTrafficRow::Kind::Device ? 1 : 0, row.status == "active" ? 0 : 1,
                         -row.down_kbps, -row.up_kbps, !row.ip.empty() ? row.ip : row.mac);
}

}  // namespace

// The keys depend on the row's kind: class rows add the upload flag and sharing state, device rows
// add the discovery fields, and holder rows keep the nine common keys.
void to_json(json& out, const ClientTrafficRow& row) {
  out = json{{"ip", row.ip},         {"mac", row.mac},           {"code", row.code},
             {"status", row.status}, {"vlan", optional_int(row.vlan)}, {"down_kbps", row.down_kbps},
             {"up_kbps", row.up_kbps}, {"down_bytes", row.down_bytes}, {"up_bytes", row.up_bytes}};
  if (row.kind == ClientTrafficRow::Kind::Class) {
    out["up_counted"] = row.up_counted;
    out["sharing"] = row.sharing;
  }
  if (row.kind != ClientTrafficRow::Kind::Device) return;
  out["unbound"] = true;
  out["hostname"] = row.hostname;
  out["segment"] = row.segment;
  out["segment_iface"] = row.segment_iface;
  out["online"] = row.online;
  out["role"] = row.role;
}

std::vector<ClientTrafficRow> get_client_throughput() {
  const ClassStats up = _parse_shaper_class_stats(_WAN_IFACE);
  const ClassStats down = download_stats();
  // One time serves all rows. It is taken right after the counters and before the metadata, so
  // slow metadata does not stretch the measured interval.
  const double now = _monotonic_seconds();
  return _client_rows(down, up, now, _traffic_meta());
}

std::vector<ClientTrafficRow> _client_rows(const ClassStats& down, const ClassStats& up, double now,
                                           const TrafficMeta& meta) {
  // address -> download, upload and whether its class is on the WAN; when
  // two minors decode to one address the later wins
  struct Totals {
    std::int64_t down = 0, up = 0;
    bool up_class = false;
  };
  std::map<std::string, Totals> totals;
  std::set<std::int64_t> minors;
  for (const auto& [minor, bytes] : down) minors.insert(minor);
  for (const auto& [minor, bytes] : up) minors.insert(minor);
  for (const std::int64_t minor : minors) {
    const auto ip = _class_minor_to_lan_ip(minor);
    if (!ip) continue;
    const auto d = down.find(minor);
    const auto u = up.find(minor);
    // A minor found on one side only still gets a row, with 0 for the other side. The flag
    // separates a WAN class that has counted nothing from no WAN class.
    totals[*ip] = {d == down.end() ? 0 : d->second, u == up.end() ? 0 : u->second, u != up.end()};
  }

  std::vector<ClientTrafficRow> rows;
  {
    std::lock_guard lock(_traffic_lock);
    for (const auto& [ip, total] : totals) {
      const auto [down_total, up_total, up_class] = total;
      ClientTrafficRow row;
      if (const auto prev = _traffic_last_samples.find(ip); prev != _traffic_last_samples.end()) {
        const double elapsed = now - prev->second.ts_monotonic;
        row.down_kbps = _rate_kbps(static_cast<std::uint64_t>(prev->second.down_bytes), static_cast<std::uint64_t>(down_total), elapsed);
        row.up_kbps = _rate_kbps(static_cast<std::uint64_t>(prev->second.up_bytes), static_cast<std::uint64_t>(up_total), elapsed);
      }
      // Replaced only after the rates are worked out. An upload missing from this read is stored
      // as 0, so the next call counts its whole counter as growth.
      _traffic_last_samples[ip] = {down_total, up_total, now};
      if (const VoucherEntry* entry = meta.voucher_map.find(ip)) {
        row.mac = entry->mac;
        row.code = entry->code;
        row.status = entry->status;
        row.vlan = entry->vlan;
      }
      row.ip = ip;
      row.down_bytes = down_total;
      row.up_bytes = up_total;
      row.up_counted = up_class;
      const auto tether = meta.tether.find(ip);
      const auto flows = meta.flows.find(ip);
      row.sharing = _sharing_status(tether == meta.tether.end() ? std::nullopt : std::optional(tether->second),
                                    flows == meta.flows.end() ? 0 : flows->second);
      rows.push_back(std::move(row));
    }
    // A client whose class has gone loses its sample, so if it returns it starts again without a
    // rate.
    std::erase_if(_traffic_last_samples, [&](const auto& sample) { return !totals.contains(sample.first); });
  }

  std::set<std::string> seen_ips, seen_macs;
  for (const auto& row : rows) {
    seen_ips.insert(row.ip);
    if (!row.mac.empty()) seen_macs.insert(text::to_lower(row.mac));
  }
  // Entries under a "mac:" key have no address to match a class by, so they become rows of their
  // own; their MACs also keep the device loop from listing them again.
  for (const auto& [key, entry] : meta.voucher_map) {
    if (!key.starts_with("mac:")) continue;
    seen_macs.insert(text::to_lower(entry.mac));
    rows.push_back(holder_row(entry));
  }
  try {
    for (const auto& device : meta.devices) {
      const std::string mac = text::to_lower(device.mac);
      // A match on either address or MAC is enough to skip the device. Empty values are left out
      // of the comparison, or unrelated devices would match each other.
      if ((!device.ip.empty() && seen_ips.contains(device.ip)) || (!mac.empty() && seen_macs.contains(mac))) continue;
      if (device.ip.empty() && mac.empty()) continue;
      rows.push_back(device_row(device));
    }
  } catch (const std::exception& e) {
    logging::debug("unbound device enumeration for /traffic failed: {}", e.what());
  }

  std::stable_sort(rows.begin(), rows.end(),
                   [](const ClientTrafficRow& a, const ClientTrafficRow& b) { return sort_key(a) < sort_key(b); });
  return rows;
}

}  // namespace quillet::quillet_admin
