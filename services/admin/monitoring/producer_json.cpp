// The device census, the remote units' health and the traffic history as
// the admin's pages read them.

#include "admin/monitoring/monitoring.h"

namespace quillet::quillet_admin {
namespace {

// Both branches are built as json explicitly so that the conditional has one type. Only a missing
// value turns into null: a present 0 stays 0, so a reader can tell unknown from zero.
template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace

// Keys come out in the order written here, and producer_json_test.cpp compares that order as text.
// Only vlan and reservation_id go through or_null; an unset string is sent as "" and not as null.
json device_json(const device_census::DeviceRecord& d) {
  return {{"mac", d.mac},
          {"ip", d.ip},
          {"current_ip", d.current_ip},
          {"hostname", d.hostname},
          {"label", d.label},
          {"segment", d.segment},
          {"segment_iface", d.segment_iface},
          {"vlan", or_null(d.vlan)},
          {"type", d.type},
          {"reservation_id", or_null(d.reservation_id)},
          {"reserved_ip", d.reserved_ip},
          {"reserved_diff", d.reserved_diff},
          {"can_pin", d.can_pin},
          {"online", d.online},
          {"status", d.status},
          {"voucher_code", d.voucher_code},
          {"voucher_status", d.voucher_status},
          {"grant_code", d.grant_code},
          {"grant_minutes_remaining", d.grant_minutes_remaining}};
}

json fleet_json(const device_census::FleetEntry& e) {
  // Made an array from the start, so that a unit without grants gives [] and not null.
  json grants = json::array();
  for (const auto& g : e.grants)
    grants.push_back({{"code", g.code},
                      {"mac", g.mac},
                      {"ip", g.ip},
                      {"minutes_used", g.minutes_used},
                      {"minutes_remaining", g.minutes_remaining}});
  // esp embeds the unit's answer unchanged, or null when there is none. reachable is copied from
  // the entry, not worked out from esp.
  return {{"vlan", e.vlan},
          {"subnet", e.subnet},
          {"gateway", e.gateway},
          {"esp_ip", e.esp_ip},
          {"esp_seen_at", or_null(e.esp_seen_at)},
          {"reachable", e.reachable},
          {"esp", e.esp ? *e.esp : json(nullptr)},
          {"grants", std::move(grants)}};
}

// Bounds and totals are copied from the series, not summed from the points, so a series without
// points still gives a complete record.
json series_json(const traffic_samples::TrafficSeries& s) {
  json points = json::array();
  for (const auto& p : s.points)
    points.push_back({{"ts", p.ts},
                      {"down_kbps", p.down_kbps},
                      {"up_kbps", p.up_kbps},
                      {"clients", p.clients},
                      {"cpu_pct", p.cpu_pct},
                      {"temp_c", p.temp_c}});
  return {{"range", s.range},         {"resolution", s.resolution}, {"bucket_secs", s.bucket_secs},
          {"span_secs", s.span_secs}, {"from_ts", s.from_ts},       {"to_ts", s.to_ts},
          {"points", std::move(points)}, {"total_rx_bytes", s.total_rx_bytes}, {"total_tx_bytes", s.total_tx_bytes}};
}

}  // namespace quillet::quillet_admin
