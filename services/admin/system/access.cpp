// What the System page shows about admin access from the WAN and from the
// remote-unit segments.
#include "admin/system/system.h"
#include "ifmgr/ifmgr.h"
#include "remote_units/remote_units.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

// A boolean setting; false when unset or unreadable.
bool flag(const char* key) {
  try {
    const auto value = settings_store::get(key);
    return value && value->is_bool() && value->boolean();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

WanAdminSummary _wan_admin_summary(const std::vector<ifmgr::Ipv4Interface>& wans) {
  WanAdminSummary summary;
  summary.enabled = flag("wan_admin_enabled");
  ifmgr::WanAdminState state;
  try {
    state = ifmgr::wan_admin_open();
  } catch (const std::exception&) {
    state = {};
  }
  if (!wans.empty()) summary.wan_ip = wans.front().ip();
  summary.active = state.active;
  summary.reason = state.reason;
  summary.url = state.url;
  summary.blocked = summary.enabled && !state.active;
  return summary;
}

SubVendoAdminSummary _sub_vendo_admin_summary() {
  SubVendoAdminSummary summary;
  summary.allowed = flag("sub_vendo_admin_access");
  try {
    summary.has_segments = !remote_units::list_all().empty();
  } catch (const std::exception&) {
  }
  if (!summary.has_segments) summary.has_segments = flag("pppoe_enabled");
  return summary;
}

}  // namespace quillet::quillet_admin
