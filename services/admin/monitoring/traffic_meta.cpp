// The slowly changing facts the traffic table joins, gathered at most every
// TRAFFIC_META_TTL_S, and the two labels computed from them.

#include <fstream>

#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/readers.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"

namespace quillet::quillet_admin {
namespace {

// The field is assigned only after source() has returned, so a source that throws leaves the
// earlier value in place, or the initial one if nothing has succeeded yet. The exception stops
// here and the caller goes on to its next source.
template <class T, class Source>
void refresh(T& field, const Source& source, const char* label) {
  try {
    field = source();
  } catch (const std::exception& e) {
    logging::debug("traffic meta: {} failed: {}", label, e.what());
  }
}


}  // namespace

TrafficMetaSources live_traffic_meta_sources() {
  // The lambda fills in the default root, which a plain pointer to the function could not do.
  return {device_census::list_devices, _ip_to_voucher_map, fw_rules::read_tether_counters,
          [] { return _conntrack_flows_by_ip(); }};
}

TrafficMeta TrafficMetaCache::get(bool force) {
  const double now = _monotonic_seconds();
  // The lock is held through all four reads, so unforced callers arriving during a refresh wait
  // and then reuse its result.
  std::lock_guard lock(lock_);
  if (!force && cache_.ts && now - *cache_.ts < TRAFFIC_META_TTL_S) return cache_;
  refresh(cache_.devices, sources_.devices, "device enumeration");
  refresh(cache_.voucher_map, sources_.voucher_map, "voucher map");
  refresh(cache_.tether, sources_.tether, "tether counters");
  refresh(cache_.flows, sources_.flows, "conntrack flows");
  // Stamped even when a source failed, so that source is not tried again until the TTL has passed
  // or a caller forces it.
  cache_.ts = now;
  return cache_;
}

TrafficMeta _traffic_meta(bool force) {
  static TrafficMetaCache cache(live_traffic_meta_sources());
  return cache.get(force);
}

FlowCounts _conntrack_flows_by_ip(const std::string& root) {
  FlowCounts counts;
  std::ifstream in(_under_root(root, _CONNTRACK_PROC));
  if (!in) {
    logging::debug("conntrack per-IP read failed: {}", "cannot open " + std::string(_CONNTRACK_PROC));
    return counts;
  }
  for (std::string line; std::getline(in, line);) {
    // The first src= on a line is the opening side; the reply's src= further on is ignored, so a
    // flow counts once.
    const auto at = line.find("src=");
    if (at == std::string::npos) continue;
    const auto start = at + 4;
    // With no space after the address, find gives npos and the oversized length makes substr take
    // the rest of the line.
    const std::string address = line.substr(start, line.find(' ', start) - start);
    if (address.starts_with("10.0.")) ++counts[address];
  }
  if (in.bad()) logging::debug("conntrack per-IP read failed: {}", "read error");
  return counts;
}

void to_json(json& out, const SharingVerdict& v) {
  out = json{{"state", v.state}, {"own_packets", v.own_packets}, {"hop_packets", v.hop_packets},
             {"flows", v.flows}, {"devices_min", v.devices_min}, {"busy", v.busy}};
}

SharingVerdict _sharing_status(const std::optional<fw_rules::TetherCounts>& tether, std::int64_t flows) {
  const auto own = static_cast<std::int64_t>(tether ? tether->own_packets : 0);
  const auto hop = static_cast<std::int64_t>(tether ? tether->hop_packets : 0);
  // Without hop packets the verdict is clean and not busy, however many flows there are: 3 own
  // packets, 0 hop packets and 500 flows still give clean.
  if (hop <= 0) return {"clean", own, 0, flows, 1, false};
  const bool confirmed = own > 0;
  return {confirmed ? "confirmed" : "suspected", own, hop, flows, confirmed ? 2 : 1, flows >= FLOWS_BUSY_HINT};
}

std::string _device_role_guess(const device_census::DeviceRecord& device) {
  const std::string ip = text::strip(device.ip);
  if (!ip.empty() && device.vlan) {
    try {
      // A unit with no recorded address yields "", which cannot equal ip because ip is not empty
      // here. A failed lookup falls through to the type below.
      if (remote_units::get_esp_ip(*device.vlan).value_or("") == ip) return "esp";
    } catch (const std::exception&) {
    }
  }
  return device.type == "reserved" ? "infra" : "unknown";
}

}  // namespace quillet::quillet_admin
