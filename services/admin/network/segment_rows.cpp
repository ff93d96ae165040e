// The segment table of the Network page.
#include <fmt/format.h>

#include <map>

#include "admin/network/network.h"
#include "device_census/device_census.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

// Cap key to the setting of its global cap, in BW_KEYS order.
const std::pair<const char*, const char*> GLOBAL_CAP_SETTINGS[] = {
    {"per_client_down_kbps", "portal_bandwidth_per_client_down_kbps"},
    {"per_client_up_kbps", "portal_bandwidth_per_client_up_kbps"},
    {"total_down_kbps", "portal_bandwidth_total_wan_down_kbps"},
    {"total_up_kbps", "portal_bandwidth_total_wan_up_kbps"},
};

// The number after the last "." of address, or fallback.
std::int64_t last_octet(const std::string& address, std::int64_t fallback) {
  const auto dot = address.rfind('.');
  if (dot == std::string::npos) return fallback;
  return remote_units::whole_number(address.substr(dot + 1)).value_or(fallback);
}

// Online devices by VLAN; empty when the census or a record fails.
std::map<std::int64_t, std::int64_t> online_by_vlan() {
  // Devices without a VLAN are left out, and a VLAN with nothing online has no entry, so readers
  // must treat a missing key as zero.
  std::map<std::int64_t, std::int64_t> counts;
  try {
    for (const auto& device : device_census::list_devices())
      if (device.vlan && device.status == "online") ++counts[*device.vlan];
  } catch (const std::exception&) {
    // Drops the counts gathered before the failure, so the page never shows a partial census as if
    // it were complete.
    counts.clear();
  }
  return counts;
}

}  // namespace

nlohmann::ordered_json _kbps_display(const std::optional<std::int64_t>& kbps) {
  const std::int64_t n = kbps.value_or(0);
  // Only exact thousands switch to mbps, so no digits are lost: 5000 becomes 5 mbps, while 3100
  // stays 3100 kbps. No value is shown as 0 kbps.
  if (n >= 1000 && n % 1000 == 0) return {{"value", n / 1000}, {"unit", "mbps"}};
  return {{"value", n}, {"unit", "kbps"}};
}

std::string _cap_hint(std::int64_t kbps, bool mbps) {
  if (!mbps) return std::to_string(kbps) + " kbps";
  // The remainder is padded to three digits before trailing zeros are cut, which keeps its place
  // value: 3050 gives "050", then "05", and so "3.05 Mbps". For 5000 nothing is left and the point
  // is dropped too.
  std::string fraction = fmt::format("{:03}", kbps % 1000);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return std::to_string(kbps / 1000) + (fraction.empty() ? "" : "." + fraction) + " Mbps";
}

nlohmann::ordered_json _segment_rows() {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  std::vector<remote_units::SegmentRecord> records;
  try {
    records = remote_units::list_all();
  } catch (const std::exception&) {
    // An unreadable segment table gives an empty list, so the rest of the page can still be shown.
    return rows;
  }
  // Returns before the census, which runs external commands and has nothing to count here.
  if (records.empty()) return rows;
  const auto online = online_by_vlan();
  remote_units::CapDefaults defaults;
  for (const auto& [cap, key] : GLOBAL_CAP_SETTINGS) {
    const auto value = settings_store::get(key);
    // A whole-number setting is passed on as a number, any other as its text, and a missing one as
    // an empty text; bandwidth_for_vlan does the interpreting.
    defaults[cap] = value && value->is_int() ? db::Value(value->integer()) : db::Value(value ? value->to_text() : "");
  }
  for (const auto& record : records) {
    const auto vlan_it = record.find("vlan");
    // A record without a usable VLAN is skipped by itself, so one damaged row does not hide the
    // others.
    if (vlan_it == record.end()) continue;
    const auto vlan_number = remote_units::whole_number(vlan_it->second);
    // A VLAN that fits no address octet cannot be addressed.
    if (!vlan_number || vlan_it->second.type() == db::Value::Type::Real || *vlan_number < 0 || *vlan_number > 255)
      continue;
    const db::Value vlan(*vlan_number);
    std::string pool_start, pool_end;
    try {
      // Each record has its own catch: when the pool cannot be worked out, the row stays in the
      // table with blank addresses, and the octet fields below use the default range.
      std::tie(pool_start, pool_end) = remote_units::pool_for_vlan(vlan, record);
    } catch (const std::exception&) {
      pool_start.clear();
      pool_end.clear();
    }
    remote_units::SegmentCaps caps;
    try {
      caps = remote_units::bandwidth_for_vlan(vlan, defaults, record);
    } catch (const std::exception&) {
      // Without caps, each value in force below reads as 0.
      caps.clear();
    }
    nlohmann::ordered_json bw;
    for (const auto& [cap, column] : remote_units::BW_COLUMN) {
      const auto stored_it = record.find(column);
      // A column missing from the record is treated like a stored null, meaning that the segment
      // has no cap of its own.
      const db::Value stored = stored_it == record.end() ? db::Value() : stored_it->second;
      const auto effective = caps.find(cap);
      const std::int64_t in_force = effective == caps.end() ? 0 : effective->second;
      const auto shown = _kbps_display(in_force);
      // The override stays null when nothing is stored, which the unit choice below relies on. The
      // stored value is kept apart from the one in force, since the latter can come from the
      // global cap.
      const auto override = stored.is_null() ? nlohmann::ordered_json() : _kbps_display(remote_units::whole_number(stored));
      // The unit list starts at the stored value's unit, or else at the one
      // the value in force reads best in, and the hint is written in it.
      const bool mbps = (override.is_null() ? shown : override)["unit"] == "mbps";
      // For a stored 3100 kbps in force, both displays read 3100 kbps and the hint "3100 kbps".
      // With nothing stored and 5000 in force, the override is null, mbps is true and the hint is
      // "5 Mbps".
      bw[std::string(cap)] = {{"custom", !stored.is_null()},
                              {"effective", shown},
                              {"override", override},
                              {"mbps", mbps},
                              {"effective_kbps", in_force},
                              {"hint", _cap_hint(in_force, mbps)}};
    }
    const auto central = record.find("centralize_vouchers");
    const auto online_it = online.find(*vlan_number);
    // The octets are taken from the pool worked out above, so the form's fields open on the range
    // shown in the row. A missing or unreadable centralize_vouchers reads as off.
    rows.push_back({{"vlan", *vlan_number},
                    {"subnet", remote_units::subnet_for_vlan(vlan)},
                    {"gateway", remote_units::gateway_for_vlan(vlan)},
                    {"iface", remote_units::vlan_iface(vlan)},
                    {"pool_start", pool_start},
                    {"pool_end", pool_end},
                    {"pool_start_octet", last_octet(pool_start, remote_units::POOL_FIRST_OCTET)},
                    {"pool_end_octet", last_octet(pool_end, remote_units::POOL_LAST_OCTET)},
                    {"online", online_it == online.end() ? 0 : online_it->second},
                    {"bw", bw},
                    {"centralize_vouchers",
                     central != record.end() && remote_units::whole_number(central->second).value_or(0) != 0}});
  }
  return rows;
}

}  // namespace quillet::quillet_admin
