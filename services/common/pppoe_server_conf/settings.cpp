// The PPPoE settings with their fallbacks, and the addressing derived from
// them.
#include <fmt/format.h>

#include "platform/command.h"
#include "platform/text.h"
#include "pppoe_server_conf/pppoe_server_conf.h"
#include "settings_store/settings_store.h"

namespace quillet::pppoe_server_conf {
namespace {

namespace ipv4 = settings_store::ipv4;

// The literal fallback addresses in server_ip and pool_start lie in this network, so all three
// have to change together.
const ipv4::Network DEFAULT_NETWORK{0x0A006400u, 24};  // 10.0.100.0/24

// Text counts when it reads as a whole number that fits: "4000" gives 4000, while "seven", a
// missing key or a value of another type gives the fallback.
std::int64_t whole_setting(std::string_view key, std::int64_t fallback) {
  const auto value = settings_store::get(key);
  if (!value) return fallback;
  if (value->is_int()) return value->integer();
  if (value->is_text()) {
    const auto read = text::read_int(value->text());
    if (read && read->fits) return read->value;
  }
  return fallback;
}

// A missing key gives the same empty text as a blank one, so callers need just one test.
std::string text_setting(std::string_view key) {
  const auto value = settings_store::get(key);
  return value ? value->to_text() : "";
}

// The network address plus offset, or fallback past 255.255.255.255.
std::string network_plus(std::uint64_t offset, const std::string& fallback) {
  const std::uint64_t address = _network().address + offset;
  return address > 0xFFFFFFFFu ? fallback : ipv4::format_address(static_cast<std::uint32_t>(address));
}

}  // namespace

const std::string& PPPOE_SERVER_BIN() {
  // Looked up on first use, so the PATH the process runs with is searched.
  static const std::string path = command::find_on_path("pppoe-server").value_or("/usr/sbin/pppoe-server");
  return path;
}

bool enabled() {
  const auto value = settings_store::get("pppoe_enabled");
  return value && value->is_bool() && value->boolean();
}

std::int64_t vlan_id() { return whole_setting("pppoe_vlan_id", 100); }

std::int64_t max_sessions() { return whole_setting("pppoe_max_sessions", 30); }

ipv4::Network _network() {
  std::string raw = text_setting("pppoe_subnet");
  if (raw.empty()) raw = DEFAULT_NETWORK.to_string();
  return ipv4::parse_network(raw).value_or(DEFAULT_NETWORK);
}

std::string subnet_str() { return _network().to_string(); }

std::string server_ip() { return network_plus(1, "10.0.100.1"); }

std::string pool_start() { return network_plus(POOL_FIRST_OCTET, "10.0.100.10"); }

std::string vlan_iface() { return fmt::format("{}.{}", TRUNK_IFACE, vlan_id()); }

std::vector<std::string> dns_servers() {
  const std::string raw = text::strip(text_setting("pppoe_dns"));
  std::vector<std::string> servers;
  std::size_t start = 0;
  // The limit counts servers kept, not pieces read, so blank entries do not use up a place. start
  // may equal the size after a trailing comma; that last piece is empty and skipped.
  while (start <= raw.size() && servers.size() < 3) {
    const auto comma = raw.find(',', start);
    // Without a further comma the length is npos - start, which substr cuts to the rest of the
    // text.
    const std::string server = text::strip(std::string_view(raw).substr(start, comma - start));
    if (!server.empty()) servers.push_back(server);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return servers.empty() ? _FALLBACK_DNS : servers;
}

}  // namespace quillet::pppoe_server_conf
