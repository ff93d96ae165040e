// The PPPoE segment's VLAN profile, through NetworkManager's nmcli.
#include "ifmgr/ifmgr.h"
#include "platform/text.h"
#include "pppoe_server_conf/internal.h"
#include "pppoe_server_conf/pppoe_server_conf.h"

namespace quillet::pppoe_server_conf {

std::optional<std::string> _profile_vlan_id() {
  // -g prints the bare value, so stripping the line end leaves just the id.
  const auto r = ifmgr::_nmcli({"-g", "vlan.id", "connection", "show", PROFILE_NAME}, 5);
  if (r.rc != 0) return std::nullopt;
  std::string id = text::strip(r.out);
  if (id.empty()) return std::nullopt;
  return id;
}

// never-default keeps the segment from becoming the host's default route, and autoconnect lets
// NetworkManager bring it up by itself.
OpResult _create_vlan_profile(const std::string& addr) {
  const auto r = ifmgr::_nmcli({"connection", "add", "type", "vlan", "con-name", PROFILE_NAME, "dev", TRUNK_IFACE,
                                "id", std::to_string(vlan_id()), "ipv4.method", "manual", "ipv4.addresses", addr,
                                "ipv4.never-default", "yes", "connection.autoconnect", "yes"},
                               10);
  return {r.rc == 0, r.err};
}

// Chooses between add, recreate and modify: a missing profile is added, a known different id leads
// to a new profile, and the same or an unreadable id is modified in place, so a failed id query
// does not tear down the link.
OpResult ensure_vlan_profile() {
  const std::string addr = server_ip() + "/24";
  const std::string wanted = std::to_string(vlan_id());
  if (!ifmgr::_profile_exists(PROFILE_NAME)) return _create_vlan_profile(addr);
  const auto current = _profile_vlan_id();
  if (current && *current != wanted) {
    log.info("PPPoE VLAN id changed {} -> {}; recreating profile {}", *current, wanted, PROFILE_NAME);
    remove_vlan_profile();
    return _create_vlan_profile(addr);
  }
  // The VLAN id and parent stay; the address, gateway and autoconnect follow
  // the settings.
  const auto r = ifmgr::_nmcli({"connection", "modify", PROFILE_NAME, "ipv4.method", "manual", "ipv4.addresses", addr,
                                "ipv4.gateway", "", "ipv4.never-default", "yes", "connection.autoconnect", "yes"},
                               10);
  return {r.rc == 0, r.err};
}

OpResult remove_vlan_profile() {
  if (!ifmgr::_profile_exists(PROFILE_NAME)) return OpResult::success();
  // The result is ignored, since a profile that is not active cannot be taken down but must still
  // be deleted.
  ifmgr::_nmcli({"connection", "down", PROFILE_NAME}, 15);
  const auto r = ifmgr::_nmcli({"connection", "delete", PROFILE_NAME}, 10);
  if (r.rc == 0) log.info("removed PPPoE VLAN profile {}", PROFILE_NAME);
  return {r.rc == 0, r.err};
}

// Modifying a profile changes just what is stored; the up call makes the running interface take
// the new address, so it follows even when nothing was recreated.
OpResult apply_vlan() {
  const OpResult ensured = ensure_vlan_profile();
  if (!ensured.ok) return {false, ensured.error};
  const auto up = ifmgr::_nmcli({"connection", "up", PROFILE_NAME}, 30);
  if (up.rc != 0) return {false, up.err};
  log.info("PPPoE VLAN up on {} ({})", vlan_iface(), server_ip());
  return {true, up.err};
}

}  // namespace quillet::pppoe_server_conf
