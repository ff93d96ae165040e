// The nmcli runner, the existence probe and the IPv4 helpers every other
// part of the library builds on.
#include "ifmgr/ifmgr.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <sstream>

#include "ifmgr/internal.h"
#include "ifmgr/log.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "settings_store/ipv4.h"

namespace quillet::ifmgr {
namespace {

namespace fs = std::filesystem;
namespace ipv4 = settings_store::ipv4;

// The arguments as the log lines show them: the PPPoE password never
// reaches a log.
std::string shown_args(const std::vector<std::string>& args) {
  std::string shown;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) shown += ' ';
    shown += (i > 0 && args[i - 1] == "pppoe.password") ? "********" : args[i];
  }
  return shown;
}

}  // namespace

const std::string& NMCLI() {
  // Looked up on first use rather than at static initialisation, so the
  // PATH the process actually runs with is the one searched.
  static const std::string path = command::find_on_path("nmcli").value_or("/usr/bin/nmcli");
  return path;
}

NmResult _nmcli(const std::vector<std::string>& args, int timeout) {
  command::Argv argv{NMCLI()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = command::run(argv, std::chrono::seconds(timeout));
  switch (r.outcome) {
    case command::Outcome::Exited:
      if (r.exit_code != 0)
        log.warning("nmcli {} -> rc={} stderr={}", shown_args(args), r.exit_code, text::strip(r.err));
      return {r.exit_code, r.out, r.err};
    case command::Outcome::TimedOut:
      log.warning("nmcli {} timed out after {}s", shown_args(args), timeout);
      return {1, "", "timeout"};
    case command::Outcome::NotFound:
      log.warning("nmcli not found at {}", NMCLI());
      return {1, "", "nmcli not found"};
    case command::Outcome::StartFailed:
      break;
  }
  throw IfmgrError("nmcli_start_failed", r.error);
}

bool _profile_exists(const std::string& profile) { return _nmcli({"connection", "show", profile}, 5).rc == 0; }

// ---- IPv4 values -----------------------------------------------------------

std::string Ipv4Interface::ip() const { return ipv4::format_address(address); }

std::string Ipv4Interface::network() const {
  ipv4::Network net{0, prefix_length};
  net.address = address & net.netmask();
  return net.to_string();
}

std::string Ipv4Interface::text() const { return fmt::format("{}/{}", ip(), prefix_length); }

namespace detail {

std::optional<Ipv4Interface> parse_ipv4_interface(const std::string& text) {
  const auto address = ipv4::parse_address(text.substr(0, text.find('/')));
  const auto network = ipv4::parse_network(text);
  if (!address || !network) return std::nullopt;
  return Ipv4Interface{*address, network->prefix_len};
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

}  // namespace detail
}  // namespace quillet::ifmgr
