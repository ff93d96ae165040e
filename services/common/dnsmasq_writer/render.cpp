// The text of the managed dnsmasq file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "dnsmasq_writer/log.h"
#include "lan_settings/lan_settings.h"
#include "platform/clock.h"
#include "platform/interfaces.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "platform/version.h"
#include "remote_units/remote_units.h"
#include "settings_store/ipv4.h"
#include "static_leases/static_leases.h"

namespace quillet::dnsmasq_writer {
namespace {

constexpr const char* SHAPER_SOURCE = "services/common/shaper/shaper.cpp";

// Addresses that reach the box itself whatever its settings: the loopback,
// the unspecified address (which Linux takes as its own), link-local ones
// and IPv4 addresses written in IPv6 form.
constexpr const char* BOX_RANGES[] = {"127.0.0.0/8", "0.0.0.0/8", "169.254.0.0/16",   "::1/128",
                                      "::/128",      "fe80::/10", "::ffff:0.0.0.0/96"};
constexpr std::string_view BOGUS = "bogus-nxdomain=";

bool has_control(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool is_ipv4(const std::string& value) { return settings_store::ipv4::parse_address(value).has_value(); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Six pairs of hex digits joined by colons.
bool is_mac(const std::string& value) {
  if (value.size() != 17) return false;
  for (std::size_t i = 0; i < value.size(); ++i)
    if (i % 3 == 2 ? value[i] != ':' : !is_hex(value[i])) return false;
  return true;
}

// An interface name as one dnsmasq field: no blank, separator or comment.
bool is_safe_iface(const std::string& value) {
  if (value.empty() || has_control(value)) return false;
  for (char c : value)
    if (c == ' ' || c == ',' || c == '#' || c == '/') return false;
  return true;
}

std::string pool_bound(std::string value, const char* which, const char* fallback) {
  if (is_ipv4(value)) return value;
  log.warning("dnsmasq render: invalid DHCP pool {} {}; using {}", which, text::quote(value), fallback);
  return fallback;
}

// Whether address lies in network ("address/prefix", or one address), both
// of one family.
bool within(const std::string& network, const std::string& address) {
  const auto slash = network.find('/');
  const std::string base = network.substr(0, slash);
  const int family = base.find(':') == std::string::npos ? AF_INET : AF_INET6;
  const int bits = family == AF_INET ? 32 : 128;
  const int prefix = slash == std::string::npos ? bits : std::atoi(network.c_str() + slash + 1);
  unsigned char a[16] = {}, b[16] = {};
  if (inet_pton(family, base.c_str(), a) != 1 || inet_pton(family, address.c_str(), b) != 1) return false;
  for (int bit = 0; bit < std::min(prefix, bits); ++bit)
    if ((a[bit / 8] ^ b[bit / 8]) & (0x80 >> (bit % 8))) return false;
  return true;
}

// A bogus-nxdomain line for each address of the box that no such line of
// lines covers yet.
std::vector<std::string> own_address_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> networks;
  for (const auto& line : lines)
    if (line.starts_with(BOGUS)) networks.push_back(line.substr(BOGUS.size()));
  std::vector<std::string> out;
  // The addresses the box's interfaces hold now, the WAN's among them.
  for (const auto& address : interfaces::addresses().value_or(std::vector<std::string>{})) {
    if (std::none_of(networks.begin(), networks.end(), [&](const auto& n) { return within(n, address); })) {
      out.push_back(std::string(BOGUS) + address);
      networks.push_back(address);
    }
  }
  return out;
}

std::string render_time() {
  const time_t now = static_cast<time_t>(clock::now());
  struct tm local {};
  localtime_r(&now, &local);
  char buf[64];
  const std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &local);
  return std::string(buf, n);
}

std::vector<std::string> lease_lines() {
  const auto leases = static_leases::read_all();
  if (!leases) throw std::runtime_error("the DHCP reservations could not be read");
  std::vector<std::string> lines;
  for (const auto& lease : *leases) {
    const std::string mac = text::strip(lease.mac);
    const std::string ip = text::strip(lease.ip);
    if (mac.empty() || ip.empty()) continue;
    if (!is_mac(mac) || !is_ipv4(ip)) {
      log.warning("dnsmasq render: skipping reservation id={} with invalid MAC {} or address {}", lease.id,
                  text::quote(mac), text::quote(ip));
      continue;
    }
    const std::string name = _safe_dhcp_hostname(lease.label);
    lines.push_back("dhcp-host=" + mac + "," + ip + (name.empty() ? "" : "," + name));
  }
  return lines;
}

std::vector<std::string> segment_lines(const std::vector<remote_units::SegmentRecord>& rows, int& stanzas) {
  std::vector<std::string> lines;
  stanzas = 0;
  for (const auto& row : rows) {
    const auto it = row.find("vlan");
    if (it == row.end() || it->second.is_null()) continue;
    const db::Value& vlan = it->second;
    const std::string v = std::to_string(remote_units::whole_number(vlan).value_or(-1));
    const std::string iface = remote_units::vlan_iface(vlan);
    const std::string gw = remote_units::gateway_for_vlan(vlan);
    const auto [start, end] = remote_units::pool_for_vlan(vlan, row);
    const std::string subnet = remote_units::subnet_for_vlan(vlan);
    const std::string tag = "lan" + v;
    lines.push_back("");
    lines.push_back("# Sub-vendo VLAN " + v + " (" + iface + ") \u2014 " + subnet);
    lines.push_back("interface=" + iface);
    lines.push_back("dhcp-range=set:" + tag + "," + start + "," + end + "," + _lease_time());
    lines.push_back("dhcp-option=tag:" + tag + ",option:router," + gw);
    lines.push_back("dhcp-option=tag:" + tag + ",option:dns-server," + gw);
    lines.push_back(std::string(BOGUS) + subnet);
    ++stanzas;
  }
  return lines;
}

}  // namespace

std::string render() {
  std::vector<std::string> servers;
  for (auto& server : _parse_dns_upstream()) {
    if (is_ipv4(server))
      servers.push_back(std::move(server));
    else
      log.warning("dnsmasq render: skipping invalid DNS server {}", text::quote(server));
  }
  if (servers.empty()) servers.assign(FALLBACK_DNS.begin(), FALLBACK_DNS.end());

  // Read without a fallback: a file for the default LAN in place of a
  // setting that could not be read would serve another network.
  const lan_settings::Lan lan = lan_settings::read_lan();
  const std::string& sbc = lan.sbc_ip;
  if (!is_ipv4(sbc)) throw std::runtime_error("invalid LAN address " + text::quote(sbc));
  const std::string stamp = render_time();
  const std::string& iface = lan.state.effective;
  if (!is_safe_iface(iface)) throw std::runtime_error("invalid LAN interface name " + text::quote(iface));
  const std::string pool_start = pool_bound(_pool_start(), "start", FALLBACK_POOL_START);
  const std::string pool_end = pool_bound(_pool_end(), "end", FALLBACK_POOL_END);
  const std::string lease = _lease_time();

  std::vector<std::string> lines = {
      "# Quillet SBC \u2014 dnsmasq config (managed by quillet-admin)",
      "#",
      "# DO NOT EDIT BY HAND \u2014 this file is regenerated whenever the operator",
      "# changes LAN-side settings from the admin /system page. Any manual",
      "# edits will be lost on the next save.",
      "#",
      std::string("# Rendered by SBC v") + SBC_VERSION + " at " + stamp,
      "",
      "interface=" + iface,
      "bind-dynamic",
      "",
      "# DHCP pool \u2014 operator-configurable via /system \u2192 DHCP Pool (Bucket C.2).",
      std::string("# class_minor_for_ip() in ") + SHAPER_SOURCE + " derives a per-client",
      "# tc class minor from the last octet, so the pool range bounds the",
      "# tc class ID space.",
      "dhcp-range=" + pool_start + "," + pool_end + "," + lease,
      "",
      "# Answers to devices without an address go by broadcast: a unicast one would first write",
      "# the address beside whatever MAC the message names into the box's neighbour table.",
      "dhcp-broadcast",
      "",
      "# DHCP options handed to customers via their lease.",
      "dhcp-option=option:router," + sbc,
      "dhcp-option=option:dns-server," + sbc,
      "",
      "# Upstream DNS forwarders (Bucket C.4 \u2014 operator-configurable).",
      "# dnsmasq caches replies so this doubles as a local resolver cache.",
      "no-resolv",
  };
  for (const auto& server : servers) lines.push_back("server=" + server);
  // A name elsewhere answered with an address of the box's own could make
  // its page act on the box as if it were the box's own.
  lines.push_back("# No upstream name may point into the box's own networks, nor at the box itself.");
  lines.push_back(std::string(BOGUS) + lan.network.to_string());
  for (const char* range : BOX_RANGES) lines.push_back(std::string(BOGUS) + range);
  // The box's other addresses (the WAN's) join once the segments' networks
  // are known; those and the LAN's already cover theirs.
  const std::size_t own_addresses_at = lines.size();

  const auto domains = _walled_garden_domains();
  if (!domains.empty()) {
    lines.push_back("");
    lines.push_back("# Walled garden: " + std::to_string(domains.size()) +
                    " domain(s) reachable without a voucher (subdomains included).");
    for (const auto& domain : domains) lines.push_back("nftset=/" + domain + "/4#inet#quillet#walled_garden");
  }

  // Reservations or segments that cannot be read fail the render: a file
  // without them would hand their devices other addresses.
  const std::vector<std::string> leases = lease_lines();
  if (!leases.empty()) {
    lines.push_back("");
    lines.push_back("# Static DHCP reservations (" + std::to_string(leases.size()) + " configured).");
    lines.insert(lines.end(), leases.begin(), leases.end());
  }

  const auto segment_rows = remote_units::read_all();
  if (!segment_rows) throw std::runtime_error("the remote-unit segments could not be read");
  std::vector<std::string> segments;
  int stanzas = 0;
  try {
    segments = segment_lines(*segment_rows, stanzas);
  } catch (const std::exception& e) {
    log.warning("dnsmasq render: sub-vendo read failed (continuing with none): {}", e.what());
    segments.clear();
  }
  if (!segments.empty()) {
    lines.push_back("");
    lines.push_back("# === Sub-vendo customer VLANs (" + std::to_string(stanzas) +
                    " configured) \u2014 multi-vendo Topology B ===");
    lines.insert(lines.end(), segments.begin(), segments.end());
  }

  const auto own = own_address_lines(lines);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(own_addresses_at), own.begin(), own.end());

  lines.push_back("");
  lines.push_back("# Log dnsmasq via journald (its default).");
  lines.push_back("log-async");

  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace quillet::dnsmasq_writer
