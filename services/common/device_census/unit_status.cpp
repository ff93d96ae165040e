// Health of the remote units: registry, live status answer, active grants.

#include <httplib.h>

#include <algorithm>
#include <exception>

#include "device_census/device_census.h"
#include "device_census/log.h"
#include "device_census/minutes.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"

namespace quillet::device_census {
namespace {

// Used minutes round down below zero too: -30 s gives -1. Remaining time is clamped at 0 before
// the division, so a limit of 3600 s with 100 used gives 58 and with 4000 used gives 0. A limit of
// 0 or less also shows 0 remaining.
FleetGrant fleet_grant(const client_grants::GrantRecord& grant) {
  const std::int64_t used = grant.used_s;
  const std::int64_t limit = grant.limit_uptime_s;
  return FleetGrant{
      .code = grant.name,
      .mac = grant.mac,
      .ip = grant.client_ip,
      .minutes_used = floor_minutes(used),
      .minutes_remaining = limit > 0 ? std::max<std::int64_t>(limit - used, 0) / 60 : 0,
  };
}

// Only a non-empty object yields a summary. The defaults stand in for absent keys alone: a key
// sent as null stays null, even for the two text fields. The ordered type keeps the keys in the
// order they are set here.
std::optional<nlohmann::ordered_json> summary(const std::optional<nlohmann::json>& status) {
  if (!status || !status->is_object() || status->empty()) return std::nullopt;
  nlohmann::ordered_json esp = nlohmann::ordered_json::object();
  for (const char* key : {"vendoName", "firmware"}) esp[key] = status->value(key, nlohmann::json(""));
  for (const char* key : {"uptime", "currentCoins", "busy"}) esp[key] = status->value(key, nlohmann::json());
  return esp;
}

}  // namespace

// nullopt means no usable answer: no address, failed transport, a status outside 2xx or a body
// that is not JSON. A body holding the literal null is returned as a JSON null, which the caller
// must tell apart.
std::optional<nlohmann::json> _esp_status(const std::string& esp_ip) {
  if (esp_ip.empty()) return std::nullopt;
  try {
    httplib::Client client(esp_ip, ESP_API_PORT);
    client.set_connection_timeout(_ESP_STATUS_TIMEOUT_S);
    client.set_read_timeout(_ESP_STATUS_TIMEOUT_S);
    client.set_write_timeout(_ESP_STATUS_TIMEOUT_S);
    const httplib::Result result = client.Get("/api/status");
    if (!result || result->status < 200 || result->status >= 300) return std::nullopt;
    // An empty body would fail to parse, so it is turned into an empty object and the unit still
    // counts as reachable.
    if (result->body.empty()) return nlohmann::json::object();
    nlohmann::json decoded = nlohmann::json::parse(result->body, nullptr, /*allow_exceptions=*/false);
    if (decoded.is_discarded()) return std::nullopt;
    return decoded;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<FleetEntry> sub_vendo_fleet() {
  const auto segments = remote_units::list_all();
  // Without units, neither the grants nor the network are touched.
  if (segments.empty()) return {};

  std::map<std::int64_t, std::vector<FleetGrant>> buckets;
  // Grouped once up front, so each unit needs just a map lookup. Grants whose VLAN has no row in
  // the registry never reach the result.
  for (const auto& grant : client_grants::list_active_grants()) buckets[grant.vlan].push_back(fleet_grant(grant));

  std::vector<FleetEntry> fleet;
  for (const auto& row : segments) {
    const auto found = row.find("vlan");
    if (found == row.end()) continue;
    const auto vlan = remote_units::whole_number(found->second);
    if (!vlan) continue;
    FleetEntry entry;
    try {
      entry.subnet = remote_units::subnet_for_vlan(*vlan);
      entry.gateway = remote_units::gateway_for_vlan(*vlan);
    } catch (const std::exception& e) {
      // Only a VLAN that no registry writer accepts gets here.
      log.debug("fleet segment {} skipped: {}", *vlan, e.what());
      continue;
    }
    entry.vlan = *vlan;
    entry.esp_ip = text::strip(remote_units::get_esp_ip(*vlan).value_or(""));
    if (const auto seen = row.find("esp_seen_at"); seen != row.end())
      entry.esp_seen_at = remote_units::whole_number(seen->second);
    // Units are asked one after another, so the waits for silent ones add up.
    const auto status = entry.esp_ip.empty() ? std::nullopt : _esp_status(entry.esp_ip);
    // An answer such as an array makes the unit reachable although summary gives nothing for it.
    entry.reachable = status && !status->is_null();
    entry.esp = summary(status);
    if (const auto bucket = buckets.find(*vlan); bucket != buckets.end()) entry.grants = bucket->second;
    fleet.push_back(std::move(entry));
  }
  return fleet;
}

}  // namespace quillet::device_census
