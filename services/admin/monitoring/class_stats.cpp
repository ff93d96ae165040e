// Byte counters of the shaper's per-client HTB classes, and the client
// address a class minor stands for.

#include <charconv>

#include "lan_settings/lan_settings.h"
#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/readers.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"

namespace quillet::quillet_admin {
namespace {

std::optional<std::int64_t> hex_minor(std::string_view class_id) {
  const auto colon = class_id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view minor = class_id.substr(colon + 1);
  minor = minor.substr(0, minor.find(':'));
  std::int64_t value = 0;
  const char* end = minor.data() + minor.size();
  const auto [ptr, ec] = std::from_chars(minor.data(), end, value, 16);
  if (minor.empty() || ec != std::errc() || ptr != end || value < 0) return std::nullopt;
  return value;
}

}  // namespace

bool _is_client_minor(std::int64_t minor) {
  for (const std::int64_t reserved : _TRAFFIC_RESERVED_MINORS)
    if (minor == reserved) return false;
  return (minor & 0xff) != 0;
}

ClassStats _parse_class_stats_text(std::string_view output) {
  ClassStats stats;
  constexpr std::int64_t NONE = -1;  // no client class line above
  std::int64_t current = NONE;
  std::size_t start = 0;
  while (start < output.size()) {
    const auto newline = output.find('\n', start);
    const std::string line =
        text::strip(output.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start));
    start = newline == std::string_view::npos ? output.size() : newline + 1;
    if (line.starts_with("class htb ")) {
      const auto fields = _fields(line);
      const auto minor = fields.size() >= 3 ? hex_minor(fields[2]) : std::nullopt;
      current = minor && _is_client_minor(*minor) ? *minor : NONE;
    } else if (line.starts_with("Sent ") && current != NONE) {
      const auto fields = _fields(line);
      if (const auto bytes = fields.size() >= 2 ? _parse_int(fields[1]) : std::nullopt) stats[current] = *bytes;
      current = NONE;
    }
  }
  return stats;
}

ClassStats _parse_shaper_class_stats(const std::string& iface) {
  const auto result = command::run({"tc", "-s", "class", "show", "dev", iface}, TRAFFIC_TOOL_TIMEOUT);
  if (result.outcome != command::Outcome::Exited) {
    const std::string why = result.outcome == command::Outcome::TimedOut ? "timed out" : result.error;
    logging::debug("tc parse for {} failed: {}", iface, why);
    return {};
  }
  if (result.exit_code != 0) return {};
  return _parse_class_stats_text(result.out);
}

std::string _primary_lan_prefix() {
  try {
    const std::string ip = lan_settings::sbc_ip();
    const auto dot = ip.rfind('.');
    return (dot == std::string::npos ? ip : ip.substr(0, dot)) + ".";
  } catch (const std::exception&) {
    return "10.0.10.";
  }
}

std::optional<std::string> _class_minor_to_lan_ip(std::int64_t minor) {
  const std::int64_t index = minor >> 8;
  const std::int64_t octet = minor & 0xff;
  if (octet == 0) return std::nullopt;
  const std::string prefix =
      index == 0 ? _primary_lan_prefix() : "10.0." + std::to_string(remote_units::VLAN_BASE + index) + ".";
  return prefix + std::to_string(octet);
}

}  // namespace quillet::quillet_admin
