// Moving the stored LAN addresses into another /24. lan_subnet is written
// last, so an interrupted move leaves it on the old subnet and running the
// move again finishes it.

#include "lan_settings/lan_settings.h"
#include "lan_settings/log.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "settings_store/settings_store.h"
#include "static_leases/static_leases.h"

namespace quillet::lan_settings {
namespace {

std::optional<std::string> move_pool_bound(const char* key, const std::string& target) {
  const auto stored = settings_store::get(key);
  const std::string value = stored ? text::strip(stored->to_text()) : std::string();
  if (value.empty()) return std::nullopt;
  try {
    const std::string moved = translate_host(value, target);
    settings_store::set_value(key, moved);
    return moved;
  } catch (const std::exception& e) {
    log.warning("retarget_db: pool {} translate failed ({}): {}", key, text::quote(value), e.what());
    return std::nullopt;
  }
}

}  // namespace

RetargetSummary retarget_db(std::string_view target_subnet) {
  // Refuse a target lan_subnet would refuse before anything moves.
  const std::string target = settings_store::_validate_lan_subnet(target_subnet);
  // Dereferenced below without a check, which relies on the validator returning only text that
  // parse_network accepts.
  const auto network = settings_store::ipv4::parse_network(target);

  RetargetSummary summary;
  summary.target = target;
  summary.sbc_ip = settings_store::ipv4::format_address(network->address + 1);
  summary.pool_start = move_pool_bound("lan_dhcp_pool_start", target);
  summary.pool_end = move_pool_bound("lan_dhcp_pool_end", target);

  // An address already in the target translates to itself, so a repeated run does no harm to
  // leases moved earlier. Leases without an address count as neither moved nor failed, and a
  // failing one does not stop those after it.
  for (const auto& lease : static_leases::list_all()) {
    const std::string ip = text::strip(lease.ip);
    if (ip.empty()) continue;
    try {
      static_leases::update(lease.id, lease.mac, translate_host(ip, target), lease.label);
      ++summary.reservations_moved;
    } catch (const std::exception& e) {
      log.warning("retarget_db: reservation id={} ip={} translate/update failed: {}", lease.id, text::quote(ip),
                  e.what());
      ++summary.reservations_failed;
    }
  }

  // Unlike the moves above this failure reaches the caller: with lan_subnet still on the old value
  // the move is not complete, and no summary is returned.
  try {
    settings_store::set_value("lan_subnet", target);
  } catch (const std::exception& e) {
    log.error("retarget_db: failed to set lan_subnet={}: {}", target, e.what());
    throw;
  }
  log.info("retarget_db -> {} (sbc={}, pool={}..{}, reservations moved={} failed={})", target, summary.sbc_ip,
           summary.pool_start.value_or("None"), summary.pool_end.value_or("None"), summary.reservations_moved,
           summary.reservations_failed);
  return summary;
}

}  // namespace quillet::lan_settings
