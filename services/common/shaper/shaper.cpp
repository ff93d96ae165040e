// The tc runner and the class identifiers.
#include "shaper/shaper.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <regex>
#include <sstream>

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

// Bounds one tc process, so all the commands of a batch share these five seconds.
constexpr auto TC_TIMEOUT = std::chrono::seconds(5);

// Looks for each entry anywhere in the lower-cased message, so entries of TOLERATED must be
// written in lower case to match.
bool tolerated(const std::string& message) {
  const std::string lower = text::to_lower(message);
  return std::any_of(std::begin(TOLERATED), std::end(TOLERATED),
                     [&](std::string_view t) { return lower.find(t) != std::string::npos; });
}

// Any exit code comes back as a result for the caller to judge. A process that could not be
// started throws a plain runtime_error, which handlers of ShaperError do not catch.
command::Result run_tc_process(const command::Argv& argv, const std::string& input = {}) {
  const auto r = command::run(argv, TC_TIMEOUT, input);
  switch (r.outcome) {
    case command::Outcome::Exited: return r;
    case command::Outcome::TimedOut: throw ShaperError("tc timed out");
    case command::Outcome::NotFound: throw ShaperError(std::string(TC_BIN) + " not found");
    case command::Outcome::StartFailed: throw std::runtime_error(r.error);
  }
  throw std::logic_error("unknown command outcome");
}

// tc may say one thing on several lines ("Error: TC classifier not found."
// then "We have an error talking to the kernel"): one line of the log, as
// every line there carries its time and level.
std::string one_line(const std::string& said) {
  std::string line;
  std::istringstream in(said);
  for (std::string part; std::getline(in, part);) {
    part = text::strip(part);
    if (part.empty()) continue;
    if (!line.empty()) line += ' ';
    line += part;
  }
  return line;
}

// tc's batch reader splits a line at blanks and gives quotes, backslashes
// and '#' meanings of their own; a word of anything else reads as given.
bool plain_word(std::string_view word) {
  // An empty word would vanish when the words are joined by blanks and shift the arguments after
  // it, so it is not plain either.
  return !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("._:/-").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace

std::string _run_tc(const std::vector<std::string>& args, bool ignore_existing) {
  command::Argv argv{TC_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  log.debug("tc: {}", fmt::join(argv, " "));
  const auto r = run_tc_process(argv);
  if (r.exit_code == 0) return r.out;
  // What tc wrote to its error output explains the failure; standard output stands in only when
  // that is empty.
  const std::string message = one_line(!r.err.empty() ? r.err : r.out);
  if (ignore_existing && tolerated(message)) return {};
  throw ShaperError("tc failed: " + message);
}

std::vector<std::optional<std::string>> _run_tc_batch(const std::vector<std::vector<std::string>>& commands,
                                                      bool ignore_existing) {
  std::string input;
  // Every word is checked while the input is built, so one bad word refuses the whole batch before
  // tc starts.
  for (const auto& args : commands) {
    for (const auto& word : args)
      if (!plain_word(word)) throw ShaperError("tc batch word not plain: " + text::quote(word));
    input += fmt::format("{}\n", fmt::join(args, " "));
  }
  for (const auto& args : commands) log.debug("tc: {} {}", TC_BIN, fmt::join(args, " "));
  const auto r = run_tc_process({TC_BIN, "-force", "-batch", "-"}, input);
  // One slot per command, whatever the outcome: callers index the result by the position of their
  // command.
  std::vector<std::optional<std::string>> failures(commands.size());
  if (r.exit_code == 0) return failures;
  // Each failed command's messages end with "Command failed -:<its line>".
  static const std::regex failed_line(R"(^Command failed -:(\d+)\s*$)");
  std::string messages;
  bool any = false;
  std::istringstream err(r.err);
  std::string line;
  std::smatch m;
  while (std::getline(err, line)) {
    // Lines that are not the closing line are gathered as the text of the failure that the next
    // closing line names.
    if (line.size() > 64 || !std::regex_match(line, m, failed_line)) {
      messages += line + "\n";
      continue;
    }
    // Set before the tolerance check, so a batch whose failures are all tolerated returns normally
    // instead of throwing below.
    any = true;
    // tc counts lines from 1: "-:3" is commands[2]. A line number of 0 wraps to a huge index,
    // which the bounds check drops.
    const auto index = std::stoul(m[1].str()) - 1;
    const std::string message = one_line(messages);
    // Cleared for tolerated failures too, or their text would run into the next command's message.
    messages.clear();
    if (index >= failures.size() || (ignore_existing && tolerated(message))) continue;
    failures[index] = "tc failed: " + message;
  }
  // A failing exit without any closing line cannot be tied to one command, so the batch as a whole
  // is reported.
  if (!any) throw ShaperError("tc failed: " + one_line(!r.err.empty() ? r.err : r.out));
  return failures;
}

std::string _kbps_to_kbit(double kbps) {
  // 1500.9 gives "1500kbit"; 0.4, zero and negative values give "1kbit".
  const double whole = std::trunc(kbps);
  return fmt::format("{:.0f}kbit", whole > 1 ? whole : 1.0);
}

std::string _client_cburst(std::int64_t ceil_kbps) {
  // 5000 kbps is 625000 bytes a second, of which 50 ms make "31250b". At 256 kbps and below the
  // floor of 1600 bytes holds.
  return fmt::format("{}b", std::max(ceil_kbps * 1000 / 8 * CLIENT_CATCH_UP_MS / 1000, CLIENT_CBURST_FLOOR_BYTES));
}

std::string _client_queue_frames(std::int64_t ceil_kbps) {
  // 5000 kbps for 200 ms is 125000 bytes, or 82 whole frames of 1514 bytes. 500 kbps would give 8,
  // so the floor makes it 10.
  return std::to_string(std::max(ceil_kbps * 1000 / 8 * CLIENT_QUEUE_MS / 1000 / 1514, CLIENT_QUEUE_FLOOR_FRAMES));
}

std::string _validate_ip(std::string_view ip) {
  static const std::regex shape(IPV4_RE);
  if (ip.size() > 15 || !std::regex_match(ip.begin(), ip.end(), shape) || !settings_store::ipv4::parse_address(ip))
    throw ShaperError("invalid IPv4 address: " + text::quote(ip));
  return std::string(ip);
}

std::int64_t class_minor_for_ip(std::string_view ip, std::optional<std::int64_t> vlan) {
  _validate_ip(ip);
  // _validate_ip has already thrown for whatever does not parse, so the optional holds a value
  // here.
  const std::int64_t last_octet = *settings_store::ipv4::parse_address(ip) & 0xff;
  return (_vendo_index_for_vlan(vlan) << 8) | last_octet;
}

std::string _client_class_id(std::string_view ip, std::optional<std::int64_t> vlan) {
  // tc reads class minors as hexadecimal: 793 becomes "1:319".
  return fmt::format("1:{:x}", class_minor_for_ip(ip, vlan));
}

std::string _vendo_parent_id(std::int64_t vendo_index) {
  // Index 0 shifted would give "1:0", so the box's own LAN takes the fixed parent class. Index 3
  // gives "1:300", whose zero low byte makes list_client_classes skip it.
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
