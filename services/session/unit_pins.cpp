/*
 * Probes the units in one batch, then turns the replies into a map of addresses to pin for each
 * interface, which goes to fw_rules::pin_neighbours. How long a MAC has been silent is carried
 * from one call to the next in _pin_heard.
 */
#include "session/unit_pins.h"

#include <vector>

#include "fw_rules/fw_rules.h"
#include "platform/clock.h"
#include "platform/logging.h"

namespace quillet::quillet_session {

OtherAnswers keep_unit_pins(const std::map<std::string, std::map<std::string, std::string>>& units) {
  std::vector<fw_rules::NeighbourProbe> probes;
  for (const auto& [interface, addresses] : units)
    for (const auto& [ip, mac] : addresses) probes.push_back({interface, ip, mac});
  // A probe that could not be sent tells nothing: the unit counts as heard.
  const auto replies = fw_rules::probe_neighbours(probes, PIN_PROBE_WAIT);
  const auto now = clock::monotonic();

  // Rebuilt from this pass's probes alone, so a unit left out of one pass loses its history and
  // starts as just heard when it returns.
  decltype(_pin_heard) heard;
  OtherAnswers others;
  std::map<std::string, std::map<std::string, std::string>> pinned;
  // replies is read by the index of its probe, so probes must keep its order.
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const auto& probe = probes[i];
    const auto key = std::make_tuple(probe.interface, probe.ip, probe.mac);
    const auto before = _pin_heard.find(key);
    PinHeard unit = before == _pin_heard.end() ? PinHeard{now} : before->second;
    if (replies[i].answer != fw_rules::ProbeAnswer::Silent) unit.at = now;
    if (replies[i].other_mac) others[{probe.interface, probe.ip}] = *replies[i].other_mac;
    // Last heard at 100 s, a unit is still pinned at 279 s and silent at 280 s.
    const bool silent = now - unit.at >= PIN_SILENCE;
    if (silent && !unit.released)
      logging::warning("vendo_bypass: the unit at {} on {} has not answered from its MAC {} for {} s; its address now "
                       "follows the device there",
                       probe.ip, probe.interface, probe.mac,
                       std::chrono::duration_cast<std::chrono::seconds>(now - unit.at).count());
    // An answer resets this, so a later silence is warned about again.
    unit.released = silent;
    heard.emplace(key, unit);
    pinned.try_emplace(probe.interface);
    if (!silent) pinned[probe.interface][probe.ip] = probe.mac;
  }
  _pin_heard = std::move(heard);
  for (const auto& [interface, addresses] : units) pinned.try_emplace(interface);
  for (const auto& [interface, addresses] : pinned) fw_rules::pin_neighbours(interface, addresses);
  return others;
}

}  // namespace quillet::quillet_session
