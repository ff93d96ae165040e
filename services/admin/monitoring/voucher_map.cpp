// Which voucher or grant holds each client address the box sees: the
// neighbour tables joined by MAC with the active and paused holders.

#include <linux/neighbour.h>

#include <unordered_set>

#include "client_grants/client_grants.h"
#include "lan_settings/lan_settings.h"
#include "admin/monitoring/monitoring.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"

namespace quillet::quillet_admin {
namespace {

// ip names a neighbour's states in bit order; the first one decides.
bool first_state_rejected(std::uint16_t state) {
  // ANDing a number with its negation leaves its lowest set bit. Stale and failed together, 0x24,
  // give 0x04 and the entry is kept; failed alone, 0x20, is rejected. A state of 0 has no first
  // bit and is kept.
  const std::uint16_t first = state & static_cast<std::uint16_t>(-state);
  return first == NUD_FAILED || first == NUD_INCOMPLETE;
}

// vlan is filled from grants only; holders that come from vouchers leave it empty.
struct Holder {
  std::string code;
  std::string status;
  std::optional<std::int64_t> vlan;
};

void merge_neighbours(OrderedMap<std::string>& into, const std::string& iface) {
  // An address already in the map takes the newer MAC but keeps its place in the order.
  for (const auto& [ip, mac] : _neigh_ip_to_mac(iface)) into.set(ip, mac);
}

}  // namespace

void to_json(json& out, const VoucherEntry& e) {
  out = json{{"ip", e.ip},
             {"mac", e.mac},
             {"code", e.code},
             {"status", e.status},
             {"vlan", e.vlan ? json(*e.vlan) : json(nullptr)}};
}

OrderedMap<std::string> _neigh_ip_to_mac(const std::string& iface) {
  OrderedMap<std::string> out;
  // Read over rtnetlink; an unreadable table is logged there and gives nothing.
  for (const auto& entry : fw_rules::read_neighbours(iface).value_or(std::vector<fw_rules::Neighbour>{})) {
    const std::string ip = text::strip(entry.dst);
    const std::string mac = text::to_lower(text::strip(entry.lladdr));
    if (ip.empty() || mac.empty() || first_state_rejected(entry.state)) continue;
    out.set(ip, mac);
  }
  return out;
}

VoucherMap _ip_to_voucher_map() {
  // The LAN is read first and the segments are merged over it, so an address seen on both ends up
  // with the segment's MAC.
  OrderedMap<std::string> ip_to_mac = _neigh_ip_to_mac(lan_settings::effective_lan_iface());
  try {
    for (const auto& unit : remote_units::list_all()) {
      const auto vlan = unit.find("vlan");
      if (vlan == unit.end() || vlan->second.is_null()) continue;
      merge_neighbours(ip_to_mac, remote_units::vlan_iface(vlan->second));
    }
  } catch (const std::exception& e) {
    // Neighbours merged before the failure stay in the map, and the LAN entries are there in any
    // case.
    logging::debug("sub-vendo neigh enumeration failed: {}", e.what());
  }

  OrderedMap<Holder> mac_to_holder;
  try {
    auto conn = db::open_db(true);
    const auto rows = conn->execute(
        "SELECT code, mac, status FROM vouchers WHERE status IN ('active', 'paused') AND mac IS NOT NULL AND mac != ''")
                          .fetchall();
    conn->close();
    // Lowercasing makes the MAC comparable with the neighbour keys, but separators are left alone,
    // so a MAC written with dashes does not match one with colons.
    for (const auto& row : rows)
      mac_to_holder.set(text::to_lower(row.get_text("mac").value_or("")),
                        {row.get_text("code").value_or(""), row.get_text("status").value_or(""), std::nullopt});
  } catch (const std::exception& e) {
    logging::debug("voucher lookup for /traffic failed: {}", e.what());
  }
  try {
    for (const auto& grant : client_grants::list_all_grants()) {
      const std::string status = text::to_lower(grant.status);
      const std::string mac = text::to_lower(grant.mac);
      // A MAC that already has a holder is skipped, so a voucher wins over a grant, and among
      // grants the first one listed wins. Reordering the two lookups would change the labels.
      if ((status != "active" && status != "paused") || mac.empty() || mac_to_holder.find(mac)) continue;
      mac_to_holder.set(mac, {grant.name, status, grant.vlan});
    }
  } catch (const std::exception& e) {
    logging::debug("grant lookup for /traffic failed: {}", e.what());
  }

  VoucherMap result;
  std::unordered_set<std::string> listed_macs;
  for (const auto& [ip, mac] : ip_to_mac) {
    const Holder* holder = mac_to_holder.find(mac);
    result.set(ip, holder ? VoucherEntry{ip, mac, holder->code, holder->status, holder->vlan} : VoucherEntry{ip, mac, "", "", std::nullopt});
    listed_macs.insert(mac);
  }
  for (const auto& [mac, holder] : mac_to_holder) {
    // insert reports false for a MAC that has an address entry above, so only holders without a
    // neighbour go on.
    if (!listed_macs.insert(mac).second) continue;
    // The prefix keeps these keys apart from the addresses, and the empty ip marks a holder with
    // no known address.
    result.set("mac:" + mac, {"", mac, holder.code, holder.status, holder.vlan});
  }
  return result;
}

}  // namespace quillet::quillet_admin
