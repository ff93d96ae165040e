/*
 * Answers where the LAN is: its subnet, the box's own address in it and the interface that serves
 * it. Stored values are stripped and parsed, and empty or bad ones are replaced by the fallback
 * constants; the interface is then checked against /sys/class/net. The single-value functions and
 * read_lan share the same helpers and differ in how they read: get for the former, read for the
 * latter.
 */
#include "lan_settings/lan_settings.h"

#include <filesystem>
#include <system_error>

#include "lan_settings/log.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "settings_store/settings_store.h"

namespace quillet::lan_settings {
namespace {

std::string text_of(const settings_store::Value& value) { return value.is_text() ? value.text() : value.to_text(); }

std::string setting_text(const char* key) {
  const auto value = settings_store::get(key);
  return value ? text_of(*value) : std::string();
}

std::string sbc_ip_in(const Network& net) {
  if (net.address == 0xFFFFFFFFu) return FALLBACK_SBC_IP;
  return settings_store::ipv4::format_address(net.address + 1);
}

std::string iface_or_fallback(const std::string& stored) {
  const std::string name = text::strip(stored);
  return name.empty() ? FALLBACK_LAN_IFACE : name;
}

// The fallback is named without checking that it exists, so a degraded state may point at an
// interface that is missing too.
LanState state_of(const std::string& intent) {
  if (iface_exists(intent)) return {intent, intent, false, ""};
  const std::string fallback = fallback_lan_iface();
  return {intent, fallback, true, intent == fallback ? "configured_iface_missing" : "iface_missing"};
}

}  // namespace

// An empty or absent value falls back silently, as nothing was configured; only text that does not
// parse is worth a warning.
Network _network_or_fallback(const std::optional<std::string>& raw) {
  const std::string s = text::strip(raw.value_or(""));
  if (!s.empty()) {
    if (const auto net = settings_store::ipv4::parse_network(s)) return *net;
    log.warning("lan_settings: bad lan_subnet {}, using fallback {}", text::quote(s), FALLBACK_SUBNET);
  }
  return *settings_store::ipv4::parse_network(FALLBACK_SUBNET);
}

Network network() { return _network_or_fallback(setting_text("lan_subnet")); }

std::string subnet_str() { return network().to_string(); }

std::string sbc_ip() { return sbc_ip_in(network()); }

std::string lan_iface() {
  try {
    return iface_or_fallback(setting_text("lan_iface"));
  } catch (...) {
    return FALLBACK_LAN_IFACE;
  }
}

bool iface_exists(std::string_view name) {
  const std::string n = text::strip(name);
  // "." and ".." would name /sys/class/net itself or its parent.
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) return false;
  // The error_code overload turns a failed lookup into false instead of an exception.
  std::error_code ec;
  return std::filesystem::exists("/sys/class/net/" + n, ec);
}

std::string fallback_lan_iface() { return std::string(TRUNK_IFACE) + "." + std::to_string(MGMT_VLAN_ID); }

std::string effective_lan_iface() {
  const std::string intent = lan_iface();
  return iface_exists(intent) ? intent : fallback_lan_iface();
}

LanState lan_state() { return state_of(lan_iface()); }

Lan read_lan() {
  const Network net = _network_or_fallback(text_of(settings_store::read("lan_subnet")));
  return {net, sbc_ip_in(net), state_of(iface_or_fallback(text_of(settings_store::read("lan_iface"))))};
}

// The settings are read only once ip has parsed. The network and broadcast addresses count as
// inside.
bool host_in_subnet(std::string_view ip) {
  const auto address = settings_store::ipv4::parse_address(text::strip(ip));
  return address && network().contains(*address);
}

std::string translate_host(std::string_view ip, std::string_view target_subnet) {
  const std::string ip_text = text::strip(ip);
  std::string reason;
  const auto address = settings_store::ipv4::parse_address(ip_text, &reason);
  if (!address) throw settings_store::ValueError("invalid address " + text::quote(ip_text) + ": " + reason);
  const std::string target_text = text::strip(target_subnet);
  const auto target = settings_store::ipv4::parse_network(target_text);
  if (!target) throw settings_store::ValueError("invalid subnet " + text::quote(target_text));
  const std::uint64_t moved = std::uint64_t{target->address} + (*address & 0xFFu);
  if (moved > 0xFFFFFFFFu)
    throw settings_store::ValueError("translated address beyond 255.255.255.255 for " + text::quote(target_text));
  return settings_store::ipv4::format_address(static_cast<std::uint32_t>(moved));
}

}  // namespace quillet::lan_settings
