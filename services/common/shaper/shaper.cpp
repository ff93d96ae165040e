// The tc runner and the class identifiers.
#include "shaper/shaper.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cmath>
#include <regex>

#include "lan_settings/lan_settings.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "settings_store/ipv4.h"
#include "shaper/log.h"

namespace quillet::shaper {
namespace {

// tc's answers to adding what exists, deleting what is gone, naming a
// missing interface, and deleting the kernel's default root (handle 0).
constexpr std::string_view TOLERATED[] = {"file exists", "no such file or directory", "cannot find device",
                                          "cannot delete qdisc with handle of zero"};

constexpr auto TC_TIMEOUT = std::chrono::seconds(5);

}  // namespace

std::string _run_tc(const std::vector<std::string>& args, bool ignore_existing) {
  command::Argv argv{TC_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  log.debug("tc: {}", fmt::join(argv, " "));
  const auto r = command::run(argv, TC_TIMEOUT);
  switch (r.outcome) {
    case command::Outcome::Exited: break;
    case command::Outcome::TimedOut: throw ShaperError("tc timed out");
    case command::Outcome::NotFound: throw ShaperError(std::string(TC_BIN) + " not found");
    case command::Outcome::StartFailed: throw std::runtime_error(r.error);
  }
  if (r.exit_code == 0) return r.out;
  const std::string message = text::strip(!r.err.empty() ? r.err : r.out);
  if (ignore_existing) {
    const std::string lower = text::to_lower(message);
    for (auto tolerated : TOLERATED)
      if (lower.find(tolerated) != std::string::npos) return {};
  }
  throw ShaperError("tc failed: " + message);
}

std::string _kbps_to_kbit(double kbps) {
  const double whole = std::trunc(kbps);
  return fmt::format("{:.0f}kbit", whole > 1 ? whole : 1.0);
}

std::string _validate_ip(std::string_view ip) {
  static const std::regex shape(IPV4_RE);
  if (ip.size() > 15 || !std::regex_match(ip.begin(), ip.end(), shape) || !settings_store::ipv4::parse_address(ip))
    throw ShaperError("invalid IPv4 address: " + text::quote(ip));
  return std::string(ip);
}

std::int64_t class_minor_for_ip(std::string_view ip, std::optional<std::int64_t> vlan) {
  _validate_ip(ip);
  const std::int64_t last_octet = *settings_store::ipv4::parse_address(ip) & 0xff;
  return (_vendo_index_for_vlan(vlan) << 8) | last_octet;
}

std::string _client_class_id(std::string_view ip, std::optional<std::int64_t> vlan) {
  return fmt::format("1:{:x}", class_minor_for_ip(ip, vlan));
}

std::string _vendo_parent_id(std::int64_t vendo_index) {
  if (vendo_index == 0) return PARENT_CLASS_ID;
  return fmt::format("1:{:x}", vendo_index << 8);
}

std::int64_t _vendo_index_for_vlan(std::optional<std::int64_t> vlan) {
  if (!vlan) return 0;
  return remote_units::vendo_index_for_vlan(db::Value(*vlan));
}

std::string _download_iface_for_vlan(std::optional<std::int64_t> vlan) {
  if (!vlan) return _primary_lan_iface();
  return remote_units::vlan_iface(db::Value(*vlan));
}

std::string _primary_lan_iface() { return lan_settings::effective_lan_iface(); }

}  // namespace quillet::shaper
