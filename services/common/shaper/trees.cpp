// The HTB trees: one download tree per segment interface and the shared
// upload tree on the WAN port.
#include <fmt/format.h>

#include <algorithm>

#include "platform/logging.h"
#include "shaper/log.h"
#include "shaper/shaper.h"

namespace quillet::shaper {
namespace {

const db::Value& vlan_of(const remote_units::SegmentRecord& rec) {
  static const db::Value none;
  const auto it = rec.find("vlan");
  return it == rec.end() ? none : it->second;
}

std::string shown(const db::Value& v) { return v.as_text().value_or("None"); }

// The segment's own cap for key (its stored override when valid), else total.
std::int64_t segment_cap(const remote_units::SegmentRecord& rec, const std::string& key, std::int64_t total) {
  const remote_units::CapDefaults defaults{{key, db::Value(total)}};
  return remote_units::bandwidth_for_vlan(vlan_of(rec), defaults, rec).at(key);
}

}  // namespace

void _build_download_tree(const std::string& iface, std::int64_t total_down_kbps) {
  const std::string rate = _kbps_to_kbit(static_cast<double>(total_down_kbps));
  // Delete and add, never replace: HTB refuses a change of an existing root.
  _run_tc({"qdisc", "del", "dev", iface, "root"}, true);
  _run_tc({"qdisc", "add", "dev", iface, "root", "handle", "1:", "htb", "default", DEFAULT_MINOR_HEX});
  _run_tc({"class", "add", "dev", iface, "parent", "1:", "classid", PARENT_CLASS_ID, "htb", "rate", rate, "ceil",
           rate});
  _run_tc({"class", "add", "dev", iface, "parent", PARENT_CLASS_ID, "classid", DEFAULT_CLASS_ID, "htb", "rate", rate,
           "ceil", rate});
}

void _build_upload_tree(std::int64_t total_up_kbps, const std::vector<remote_units::SegmentRecord>& subs) {
  _build_download_tree(WAN_IFACE, total_up_kbps);
  const auto num_vendos = static_cast<std::int64_t>(subs.size()) + 1;
  const std::int64_t share = std::max(total_up_kbps / num_vendos, CLIENT_RATE_FLOOR_KBPS);
  for (const auto& rec : subs) {
    const std::int64_t idx = remote_units::vendo_index_for_vlan(vlan_of(rec));
    const std::string parent_id = _vendo_parent_id(idx);
    const std::int64_t seg_up = segment_cap(rec, "total_up_kbps", total_up_kbps);
    const std::int64_t parent_ceil = std::min(seg_up, total_up_kbps);
    const std::int64_t parent_rate = std::min(share, parent_ceil);
    try {
      _run_tc({"class", "add", "dev", WAN_IFACE, "parent", PARENT_CLASS_ID, "classid", parent_id, "htb", "rate",
               _kbps_to_kbit(static_cast<double>(parent_rate)), "ceil",
               _kbps_to_kbit(static_cast<double>(parent_ceil))},
              true);
    } catch (const ShaperError& e) {
      log.warning("tc upload parent for vendo {} (vlan {}) failed: {}", idx, shown(vlan_of(rec)), e.what());
    }
  }
}

void setup_root_qdiscs(std::int64_t total_down_kbps, std::int64_t total_up_kbps) {
  std::vector<remote_units::SegmentRecord> subs;
  try {
    subs = remote_units::list_all();
  } catch (const std::exception& e) {
    log.warning("tc setup: sub-vendo read failed (continuing with none): {}", e.what());
  }

  const std::string lan_if = _primary_lan_iface();
  try {
    _build_download_tree(lan_if, total_down_kbps);
    log.info("tc download tree on {}: total_down={} kbps", lan_if, total_down_kbps);
  } catch (const ShaperError& e) {
    log.error("tc download setup on {} failed: {}", lan_if, e.what());
  }

  for (const auto& rec : subs) {
    const std::string iface = remote_units::vlan_iface(vlan_of(rec));
    const std::int64_t seg_down = segment_cap(rec, "total_down_kbps", total_down_kbps);
    try {
      _build_download_tree(iface, seg_down);
      log.info("tc download tree on {} (vlan {}): total_down={} kbps", iface, shown(vlan_of(rec)), seg_down);
    } catch (const ShaperError& e) {
      log.error("tc download setup on {} (vlan {}) failed: {}", iface, shown(vlan_of(rec)), e.what());
    }
  }

  try {
    _build_upload_tree(total_up_kbps, subs);
    log.info("tc upload tree on {}: total_up={} kbps, remote_units={}", WAN_IFACE, total_up_kbps, subs.size());
  } catch (const ShaperError& e) {
    log.error("tc upload setup on {} failed: {}", WAN_IFACE, e.what());
  }
}

void tear_down_qdiscs() {
  std::vector<std::string> ifaces;
  const auto add = [&ifaces](const std::string& iface) {
    if (std::find(ifaces.begin(), ifaces.end(), iface) == ifaces.end()) ifaces.push_back(iface);
  };
  add(LAN_IFACE);
  add(_primary_lan_iface());
  add(WAN_IFACE);
  try {
    for (const auto& rec : remote_units::list_all()) add(remote_units::vlan_iface(vlan_of(rec)));
  } catch (const std::exception& e) {
    log.warning("tc teardown: sub-vendo read failed: {}", e.what());
  }
  for (const auto& iface : ifaces) {
    try {
      _run_tc({"qdisc", "del", "dev", iface, "root"}, true);
    } catch (const ShaperError& e) {
      log.warning("tc teardown on {} failed: {}", iface, e.what());
    }
  }
}

bool is_initialized(const std::optional<std::string>& iface) {
  const std::string dev = iface ? *iface : _primary_lan_iface();
  try {
    return _run_tc({"qdisc", "show", "dev", dev}).find("htb 1:") != std::string::npos;
  } catch (const ShaperError&) {
    return false;
  }
}

}  // namespace quillet::shaper
