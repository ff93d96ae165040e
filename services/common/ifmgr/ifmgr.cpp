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
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::ifmgr {
namespace {

namespace fs = std::filesystem;

std::string find_nmcli() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / "nmcli";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "/usr/bin/nmcli";
}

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
  static const std::string path = find_nmcli();
  return path;
}

NmResult _nmcli(const std::vector<std::string>& args, int timeout) {
  command::Argv argv{NMCLI()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = command::run(argv, std::chrono::seconds(timeout));
  switch (r.outcome) {
    case command::Outcome::Exited:
      if (r.exit_code != 0)
        logging::warning("nmcli {} -> rc={} stderr={}", shown_args(args), r.exit_code, text::strip(r.err));
      return {r.exit_code, r.out, r.err};
    case command::Outcome::TimedOut:
      logging::warning("nmcli {} timed out after {}s", shown_args(args), timeout);
      return {1, "", "timeout"};
    case command::Outcome::NotFound:
      logging::warning("nmcli not found at {}", NMCLI());
      return {1, "", "nmcli not found"};
    case command::Outcome::StartFailed:
      break;
  }
  throw IfmgrError("nmcli_start_failed", r.error);
}

bool _profile_exists(const std::string& profile) { return _nmcli({"connection", "show", profile}, 5).rc == 0; }

// ---- IPv4 values -----------------------------------------------------------

std::string Ipv4Interface::ip() const { return detail::ipv4_text(address); }

std::string Ipv4Interface::network() const {
  const std::uint32_t mask = prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_length);
  return fmt::format("{}/{}", detail::ipv4_text(address & mask), prefix_length);
}

std::string Ipv4Interface::text() const { return fmt::format("{}/{}", ip(), prefix_length); }

bool Ipv4Interface::contains(std::uint32_t addr) const {
  const std::uint32_t mask = prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_length);
  return (addr & mask) == (address & mask);
}

namespace detail {
namespace {

// A decimal number of up to max_digits digits without a leading zero.
std::optional<unsigned> parse_decimal(const std::string& s, std::size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  std::uint32_t address = 0;
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const auto dot = text.find('.', start);
    if ((part < 3) != (dot != std::string::npos)) return std::nullopt;
    const auto octet = parse_decimal(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start), 3);
    if (!octet || *octet > 255) return std::nullopt;
    address = (address << 8) | *octet;
    start = dot + 1;
  }
  return address;
}

std::optional<Ipv4Interface> parse_ipv4_interface(const std::string& text) {
  const auto slash = text.find('/');
  const auto address = parse_ipv4(text.substr(0, slash));
  if (!address) return std::nullopt;
  if (slash == std::string::npos) return Ipv4Interface{*address, 32};
  const auto prefix = parse_decimal(text.substr(slash + 1), 2);
  if (!prefix || *prefix > 32) return std::nullopt;
  return Ipv4Interface{*address, static_cast<int>(*prefix)};
}

std::string ipv4_text(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255);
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
