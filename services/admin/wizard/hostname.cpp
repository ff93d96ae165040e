// The box's host name: the rule it follows, the suggestion from the
// identity code, reading it back and setting it with /etc/hosts in step.

#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "admin/wizard/wizard.h"
#include "platform/atomic_file.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/read_file.h"
#include "platform/text.h"
#include "qlt_id/qlt_id.h"

namespace quillet::quillet_admin {
namespace {

using namespace std::chrono_literals;

constexpr const char* FALLBACK_HOSTNAME = "quillet-sbc";
constexpr std::string_view MANAGED_ADDRESS = "127.0.1.1";

// Counts line ends as blanks too, which lets hosts_with_name trim trailing empty lines with the
// same test.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "127.0.1.1", blanks, then something that is not blank, on this line.
bool is_managed_line(std::string_view line) {
  if (!line.starts_with(MANAGED_ADDRESS)) return false;
  std::size_t i = MANAGED_ADDRESS.size();
  if (i >= line.size() || !is_blank(line[i])) return false;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i < line.size();
}

}  // namespace

// Lower case only, 3 to 32 characters: one at each end plus 1 to 30 between, and no hyphen at
// either end. "ab" and "box-" fail, "box-1" passes. The size test comes first, so the regex is not
// run on long input.
bool _is_valid_hostname(const std::string& name) {
  static const std::regex rule("^[a-z0-9][a-z0-9-]{1,30}[a-z0-9]$");
  return name.size() <= 32 && std::regex_match(name, rule);
}

// Takes six characters after the prefix: "QLT-AB12CD34" gives "ab12cd". No code, or one with
// another prefix, gives "sbc".
std::string _qlt_id_short() {
  const auto code = qlt_id::read();
  if (code && code->starts_with("QLT-")) return text::to_lower(code->substr(4, 6));
  return "sbc";
}

std::string _default_hostname() { return "quillet-" + _qlt_id_short(); }

// The file is read when the command did not succeed; a successful command with blank output goes
// straight to the fallback.
std::string _current_hostname() {
  const auto result = command::run({"hostname"}, 3s);
  if (result.ok()) {
    const std::string name = text::strip(result.out);
    return name.empty() ? FALLBACK_HOSTNAME : name;
  }
  try {
    const std::string name = text::strip(read_file(HOSTNAME_PATH));
    return name.empty() ? FALLBACK_HOSTNAME : name;
  } catch (const std::exception&) {
    return FALLBACK_HOSTNAME;
  }
}

std::string hosts_with_name(const std::string& hosts_text, const std::string& name) {
  const std::string managed = std::string(MANAGED_ADDRESS) + "\t" + name;
  std::string out;
  bool replaced = false;
  std::size_t start = 0;
  while (start < hosts_text.size()) {
    const std::size_t end = std::min(hosts_text.find('\n', start), hosts_text.size());
    const std::string_view line(hosts_text.data() + start, end - start);
    if (is_managed_line(line)) {
      out += managed;
      replaced = true;
    } else {
      out += line;
    }
    if (end < hosts_text.size()) out += '\n';
    start = end + 1;
  }
  if (replaced) return out;
  std::size_t keep = hosts_text.size();
  while (keep > 0 && is_blank(hosts_text[keep - 1])) --keep;
  return hosts_text.substr(0, keep) + "\n" + managed + "\n";
}

// The system name is set before the hosts file is touched, so a refusal by hostnamectl leaves
// /etc/hosts as it was.
OpResult apply_hostname(const std::string& new_name) {
  if (!_is_valid_hostname(new_name)) return OpResult::failure("invalid hostname format");
  const auto result = command::run({"hostnamectl", "set-hostname", new_name}, 10s);
  switch (result.outcome) {
    case command::Outcome::NotFound:
      return OpResult::failure("hostnamectl not available");
    case command::Outcome::TimedOut:
      return OpResult::failure("hostnamectl timed out");
    case command::Outcome::StartFailed:
      return OpResult::failure("hostnamectl error: " + result.error);
    case command::Outcome::Exited:
      break;
  }
  if (result.exit_code != 0) {
    const std::string detail = text::strip(result.err);
    return OpResult::failure("hostnamectl failed: " + (detail.empty() ? std::to_string(result.exit_code) : detail));
  }
  try {
    const std::string before = read_file(HOSTS_PATH);
    const std::string after = hosts_with_name(before, new_name);
    if (after != before) {
      // A reader never sees a half-written file; the mode stays as it was.
      struct stat st {};
      atomic_file::Options options;
      // The mask drops the file type bits of st_mode and keeps the permission bits.
      if (::stat(HOSTS_PATH, &st) == 0) options.mode = st.st_mode & 07777;
      atomic_file::write(HOSTS_PATH, after, options);
    }
  } catch (const std::exception& e) {
    // The name is already in force here, so a hosts failure is logged and the call still reports
    // success.
    logging::warning("hostname applied but /etc/hosts rewrite failed: {}", e.what());
  }
  return OpResult::success();
}

}  // namespace quillet::quillet_admin
