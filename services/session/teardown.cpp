/*
 * Withdraws network access and shaping from clients whose access ended. spare_held_access first
 * marks, inside the transaction, what another voucher or grant still holds; end_access then acts
 * on those marks. unheld_entries works the other way round, from the authorized set back to the
 * database, to find entries that nobody holds.
 */
#include "session/teardown.h"

#include "client_shaping/client_shaping.h"
#include "fw_rules/fw_rules.h"
#include "platform/logging.h"
#include "remote_units/remote_units.h"
#include "session/client_lookup.h"
#include "shaper/shaper.h"
#include "voucher/voucher.h"

namespace quillet::quillet_session {

void remove_from_nft(const std::string& mac, const std::optional<std::string>& client_ip) {
  if (mac.empty()) return;
  try {
    fw_rules::remove_authorized_mac(mac, client_ip);
  } catch (const std::exception& e) {
    logging::warning("nft remove failed for {}: {}", mac, e.what());
  }
}

void teardown_shaping(const std::optional<std::string>& client_ip, const std::string& mac) {
  std::optional<std::string> ip;
  if (client_ip && !client_ip->empty() && *client_ip != "unknown") ip = client_ip;
  // The MAC lookup is only a fallback. When it finds no address either, there is no key to remove
  // shaping by, and nothing is done.
  if (!ip && !mac.empty()) ip = _ip_for_mac_any(mac);
  if (!ip) return;

  // An address without a segment gives no vlan: the class is removed with an empty one and the log
  // says None.
  const std::optional<int> vlan = remote_units::vlan_for_ip(*ip);
  const std::string vlan_text = vlan ? std::to_string(*vlan) : "None";
  client_shaping::remove_client_rules(*ip);
  try {
    shaper::remove_client_class(*ip, vlan ? std::optional<std::int64_t>(*vlan) : std::nullopt);
  } catch (const std::exception& e) {
    logging::warning("shaping teardown: remove_client_class({}, vlan={}) failed: {}", *ip, vlan_text, e.what());
  }
  logging::info("shaping torn down for {} (vlan={})", *ip, vlan_text);
}

// The MAC and the address are judged separately. A pause for absence (cut_off false, keeps_shaping
// true) only ends the forwarded flows; a cut-off whose address is held loses its set entry but
// leaves the shaping alone.
void end_access(const Ending& ending) {
  if (!ending.held_mac && ending.cut_off) remove_from_nft(ending.mac, ending.client_ip);
  if (!ending.held_mac && !ending.cut_off && !ending.mac.empty()) {
    try {
      fw_rules::end_forwarded_flows(ending.mac, ending.client_ip);
    } catch (const std::exception& e) {
      logging::warning("connections of {} not ended: {}", ending.mac, e.what());
    }
  }
  if (!ending.held_address && !ending.keeps_shaping) teardown_shaping(ending.client_ip, ending.mac);
}

void spare_held_access(db::Connection& conn, std::vector<Ending>& endings) {
  for (auto& ending : endings) {
    ending.held_mac = voucher::mac_held(conn, ending.mac);
    // A teardown without an address finds it by the MAC.
    ending.held_address = ending.held_mac || (client_shaping::has_address(ending.client_ip) &&
                                              voucher::address_held(conn, *ending.client_ip));
  }
}

std::vector<std::string> unheld_entries(db::Connection& conn, const Presence& presence) {
  std::vector<std::string> unheld;
  // Without a known reading of the set there is nothing to compare, so an empty result does not
  // prove that every entry is held.
  if (!presence.known) return unheld;
  for (const auto& mac : presence.authorized)
    if (!voucher::mac_held(conn, mac)) unheld.push_back(mac);
  return unheld;
}

}  // namespace quillet::quillet_session
