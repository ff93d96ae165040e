// WAN address validation and the WAN/LAN overlap the pages warn about.
#include "admin/system/system.h"
#include "ifmgr/ifmgr.h"
#include "lan_settings/lan_settings.h"
#include "remote_units/remote_units.h"
#include "settings_store/ipv4.h"
#include "platform/text.h"

namespace quillet::quillet_admin {
namespace {

namespace ipv4 = settings_store::ipv4;

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Ones then zeros, or zeros then ones.
bool is_mask(std::uint32_t m) {
  const std::uint32_t inverted = ~m;
  return (inverted & (inverted + 1)) == 0 || (m & (m + 1)) == 0;
}

std::uint32_t last_address(const ipv4::Network& n) { return n.address | ~n.netmask(); }

bool overlap(const ipv4::Network& a, const ipv4::Network& b) {
  return a.address <= last_address(b) && b.address <= last_address(a);
}

std::string mode_words(const ifmgr::WanState& wan) {
  if (wan.mode == "dhcp") return "DHCP";
  if (wan.mode == "static") return "Static address";
  if (wan.mode == "pppoe") return "PPPoE";
  if (wan.profile) return "Set up outside this admin (" + *wan.profile + ")";
  // An uplink that works without a profile of ours (an address given to
  // the port by other means) is not "not set up".
  return wan.link_up ? "Connected, type not chosen yet" : "Not set up";
}

// "100 (connected)" → "connected"; "unknown" when NetworkManager said nothing.
std::string link_words(const ifmgr::WanState& wan) {
  if (wan.link_up) return "connected";
  const auto open = wan.link_state.find('(');
  const auto close = wan.link_state.rfind(')');
  // At least one character must stand between the parentheses; otherwise the code falls through to
  // the state as it came.
  if (open != std::string::npos && close != std::string::npos && close > open + 1)
    return wan.link_state.substr(open + 1, close - open - 1);
  return wan.link_state == "unknown" || wan.link_state.empty() ? "state unknown" : wan.link_state;
}

// The uplink in one line: its mode and its link, the link left out where
// the mode's words already say it works.
std::string now_words(const ifmgr::WanState& wan) {
  const std::string mode = mode_words(wan);
  // Only an unchosen uplink with a working link has mode words that already cover the link; an
  // unchosen one that is down still gets both parts.
  const bool chosen = wan.mode == "dhcp" || wan.mode == "static" || wan.mode == "pppoe" || wan.profile;
  if (!chosen && wan.link_up) return mode;
  return mode + " · " + link_words(wan);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

}  // namespace

nlohmann::ordered_json wan_state_json(const ifmgr::WanState& wan) {
  return {{"profile", optional_text(wan.profile)}, {"mode", wan.mode},
          {"address", optional_text(wan.address)}, {"gateway", optional_text(wan.gateway)},
          {"dns", wan.dns},                        {"link_up", wan.link_up},
          {"link_state", wan.link_state},          {"mode_words", mode_words(wan)},
          {"link_words", link_words(wan)},         {"now_words", now_words(wan)},
          {"mode_is", {{wan.mode, true}}}};
}

bool _is_valid_ipv4(const std::string& s) { return ipv4::parse_address(s).has_value(); }

bool _is_valid_ipv4_cidr(const std::string& s) {
  const auto slash = s.find('/');
  if (slash == std::string::npos || s.find('/', slash + 1) != std::string::npos) return false;
  if (!_is_valid_ipv4(s.substr(0, slash))) return false;
  const std::string mask = s.substr(slash + 1);
  if (all_digits(mask)) {
    // Leading zeros are allowed: "024" is /24.
    const std::string digits = mask.substr(std::min(mask.find_first_not_of('0'), mask.size() - 1));
    // The length is tested first, so std::stoi never sees a number too long for an int. "000"
    // keeps its last zero and counts as /0.
    return digits.size() <= 2 && std::stoi(digits) <= 32;
  }
  const auto m = ipv4::parse_address(mask);
  return m && is_mask(*m);
}

std::vector<ifmgr::Ipv4Interface> _wan_addresses() {
  try {
    return ifmgr::wan_ipv4_interfaces();
  } catch (const std::exception&) {
    // An interface lookup that throws reads as no WAN address, which _wan_lan_collision reports as
    // no collision.
    return {};
  }
}

WanCollision _wan_lan_collision() { return _wan_lan_collision(_wan_addresses()); }

// Gathers the customer networks first, then tests each WAN network against each of them. The two
// sources have their own try blocks, so a failure in one leaves what the other gave, and segments
// added before a throw stay in the list.
WanCollision _wan_lan_collision(const std::vector<ifmgr::Ipv4Interface>& wans) {
  WanCollision record;
  if (wans.empty()) return record;

  std::vector<std::pair<std::string, ipv4::Network>> customers;
  try {
    customers.emplace_back("your customer network", lan_settings::network());
  } catch (const std::exception&) {
  }
  try {
    for (const auto& segment : remote_units::list_all()) {
      const auto subnet_it = segment.find("subnet");
      const std::string subnet =
          subnet_it == segment.end() ? "" : text::strip(subnet_it->second.as_text().value_or(""));
      if (subnet.empty()) continue;
      const auto net = ipv4::parse_network(subnet);
      if (!net) continue;
      customers.emplace_back("sub-vendo VLAN " + std::to_string(segment.at("vlan").as_int().value_or(0)), *net);
    }
  } catch (const std::exception&) {
  }

  for (const auto& wan : wans) {
    const ipv4::Network wnet{wan.address & ipv4::Network{0, wan.prefix_length}.netmask(), wan.prefix_length};
    for (const auto& [label, net] : customers) {
      if (!overlap(wnet, net)) continue;
      record.collision = true;
      record.wan_ip = wan.ip();
      record.wan_subnet = wnet.to_string();
      const std::string key = net.to_string();
      bool listed = false;
      // One entry per subnet text: the first label wins, so the customer network, added first,
      // keeps its name over a VLAN with the same subnet.
      for (const auto& c : record.conflicts) listed = listed || c.subnet == key;
      if (!listed) record.conflicts.push_back({label, key});
    }
  }
  return record;
}

}  // namespace quillet::quillet_admin
