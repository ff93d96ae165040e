// The values the dnsmasq file takes from the settings. Each falls back to a
// value dnsmasq accepts: a bad pool, lease time or empty upstream list would
// keep dnsmasq from starting and take DHCP and DNS down everywhere. A
// setting that cannot be read throws settings_store::ReadError instead: the
// file in place stays.

#include <algorithm>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "platform/text.h"
#include "settings_store/settings_store.h"

namespace quillet::dnsmasq_writer {
namespace {

// Read without a default: a setting that cannot be read fails the render.
std::string setting_text(std::string_view key) { return text::strip(settings_store::read(key).to_text()); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_host_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Optional sign and decimal digits, surrounding white space allowed.
std::optional<long long> whole_hours(const std::string& raw) {
  const std::string s = text::strip(raw);
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  long long value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = std::min<long long>(value * 10 + (s[i] - '0'), 1'000'000);  // far beyond any valid value
  }
  return s[0] == '-' ? -value : value;
}

std::vector<std::string> fallback_dns() { return {FALLBACK_DNS.begin(), FALLBACK_DNS.end()}; }

}  // namespace

std::string _pool_start() {
  std::string value = setting_text("lan_dhcp_pool_start");
  return value.empty() ? FALLBACK_POOL_START : value;
}

std::string _pool_end() {
  std::string value = setting_text("lan_dhcp_pool_end");
  return value.empty() ? FALLBACK_POOL_END : value;
}

std::string _lease_time() {
  const settings_store::Value value = settings_store::read("lan_dhcp_lease_hours");
  std::optional<long long> hours;
  if (value.is_int())
    hours = value.integer();
  else if (value.is_text())
    hours = whole_hours(value.text());
  if (!hours || *hours < 1 || *hours > 168) return LAN_DHCP_LEASE;
  return std::to_string(*hours) + "h";
}

std::vector<std::string> _parse_dns_upstream() {
  const std::string raw = setting_text("lan_dns_upstream");
  if (raw.empty()) return fallback_dns();
  std::vector<std::string> servers;
  std::size_t start = 0;
  while (start <= raw.size()) {
    const std::size_t comma = std::min(raw.find(',', start), raw.size());
    std::string piece = text::strip(std::string_view(raw).substr(start, comma - start));
    if (!piece.empty()) servers.push_back(std::move(piece));
    start = comma + 1;
  }
  return servers.empty() ? fallback_dns() : servers;
}

std::vector<std::string> _walled_garden_domains() {
  const settings_store::Value enabled = settings_store::read("walled_garden_enabled");
  const bool on =
      enabled.is_bool() ? enabled.boolean() : text::to_lower(text::strip(enabled.to_text())) == "true";
  if (!on) return {};
  std::string raw = setting_text("walled_garden_domains");
  if (raw.empty()) raw = FALLBACK_WALLED_GARDEN;

  std::vector<std::string> domains;
  std::string piece;
  auto take = [&] {
    std::string d = text::to_lower(text::strip(piece));
    piece.clear();
    d.erase(0, d.find_first_not_of('*') == std::string::npos ? d.size() : d.find_first_not_of('*'));
    d.erase(0, d.find_first_not_of('.') == std::string::npos ? d.size() : d.find_first_not_of('.'));
    while (!d.empty() && d.back() == '.') d.pop_back();
    if (!settings_store::_is_walled_garden_domain(d)) return;
    if (std::find(domains.begin(), domains.end(), d) == domains.end()) domains.push_back(std::move(d));
  };
  for (char c : raw) {
    if (c == ',' || is_ascii_space(c))
      take();
    else
      piece += c;
  }
  take();
  return domains;
}

std::string _safe_dhcp_hostname(std::string_view label) {
  const std::string trimmed = text::strip(label);
  std::string name;
  for (char c : trimmed) {
    const char out = is_host_char(c) ? c : '-';
    if (out == '-' && !name.empty() && name.back() == '-') continue;  // one '-' per run
    name += out;
  }
  const auto first = name.find_first_not_of('-');
  if (first == std::string::npos) return {};
  name = name.substr(first, name.find_last_not_of('-') - first + 1);
  return name.substr(0, 63);
}

}  // namespace quillet::dnsmasq_writer
