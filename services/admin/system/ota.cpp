// The software update status record, the check against the product's apt
// repository, and the shell line of the install unit.
#include <filesystem>

#include "admin/system/system.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "platform/version.h"

namespace quillet::quillet_admin {
namespace {

using namespace std::chrono_literals;

// Runs a software update check and keeps its outcome in config rows, so that a later load can show
// it. The check refreshes the package lists, asks for the candidate version and compares it with
// the running one; each of its returns passes through one saving step, so the caller gets the
// status that was handed to storage. Loading reads the same rows back into the same fields. The
// shell line at the end performs the install and does not touch the record.
constexpr std::size_t ERROR_CUT = 300;
// The check strips the first prefix that matches and then stops, so "Err:2 http..." becomes
// "http..." before it is put into a sentence.
const char* const REPO_LINE_PREFIXES[] = {"W: ", "E: ", "Err:1 ", "Err:2 ", "Err:3 ", "Err:4 ", "Err:5 ", "Err: "};

std::string cut(const std::string& message) { return text::first_chars(message, ERROR_CUT); }

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Returns at least one line, even for empty text, and a final newline yields an empty last line:
// "a\r\nb\n" gives "a", "b" and "". Callers must therefore expect blank lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// apt's tools with DEBIAN_FRONTEND and LC_ALL set for this call only. A
// missing tool is reported as not found, as running it directly would.
command::Result run_apt(const std::string& tool, const command::Argv& args, std::chrono::milliseconds timeout) {
  // The tool is looked up first because env would otherwise start, fail to find it and exit with
  // 127, which would look like a tool that ran and failed.
  const auto path = command::find_on_path(tool);
  if (!path) {
    command::Result missing;
    missing.outcome = command::Outcome::NotFound;
    missing.error = tool + ": No such file or directory";
    return missing;
  }
  // LC_ALL=C keeps the output untranslated; the check searches it for English words such as
  // "Failed to fetch" and "Candidate:".
  command::Argv argv{"env", "DEBIAN_FRONTEND=noninteractive", "LC_ALL=C", *path};
  argv.insert(argv.end(), args.begin(), args.end());
  return command::run(argv, timeout);
}

// Saving swallows database exceptions, so the caller still gets the status when it could not be
// stored.
OtaStatus finish(OtaStatus status) {
  _ota_save_status(status);
  return status;
}

// The version is left empty, so a failed check also clears an update offered by an earlier one.
OtaStatus failed(std::int64_t now, const std::string& error) { return finish({now, "error", "", error}); }

// Needed because apt-get update can exit with 0 although a repository failed, leaving just
// warnings. Lines that do not name the product's host are passed over, so trouble with another
// repository does not fail the check. An empty result means no failure was found.
std::string first_repo_failure(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (contains(line, QUILLET_APT_HOST) &&
        (starts_with(line, "Err:") || contains(line, "Failed to fetch") || starts_with(line, "W:")))
      return line;
  return {};
}

// Falls back in three steps: a fetch failure from any host, then the first line that is not blank,
// then the exit code. With blank output and code 100 the message is "apt update rc=100".
std::string chosen_error_line(const std::vector<std::string>& lines, int rc) {
  for (const auto& line : lines)
    if (contains(line, "Failed to fetch") || starts_with(line, "Err:")) return line;
  for (const auto& line : lines)
    if (!text::strip(line).empty()) return line;
  return "apt update rc=" + std::to_string(rc);
}

}  // namespace

OtaStatus _ota_load_status() {
  OtaStatus status;
  try {
    auto conn = db::open_db(true);
    for (const auto& row : conn->execute("SELECT key, value FROM config WHERE key LIKE 'ota_%'").fetchall()) {
      // The query's pattern matches keys of at least four characters, so cutting four cannot run
      // past the end. Fields not named below are ignored.
      const std::string field = row.get_text("key").value_or("").substr(4);
      const std::string value = row.get_text("value").value_or("");
      if (field == "last_check_at") {
        // An empty value is how saving writes a zero time. Text that is no number, or does not
        // fit, leaves the default in place.
        if (value.empty()) {
          status.last_check_at = 0;
        } else if (const auto n = text::read_int(value); n && n->fits) {
          status.last_check_at = n->value;
        }
      } else if (field == "result") {
        status.result = value;
      } else if (field == "available_version") {
        status.available_version = value;
      } else if (field == "error") {
        status.error = value;
      }
    }
  } catch (const std::exception& e) {
    // The status is still returned, with defaults for whatever was not read before the failure.
    logging::warning("_ota_load_status: db read failed: {}", e.what());
  }
  return status;
}

void _ota_save_status(const OtaStatus& status) {
  const std::int64_t now = clock::now();
  const std::pair<const char*, std::string> rows[] = {
      {"ota_last_check_at", status.last_check_at ? std::to_string(status.last_check_at) : ""},
      {"ota_result", status.result},
      {"ota_available_version", status.available_version},
      {"ota_error", status.error},
  };
  try {
    auto conn = db::open_db(false);
    // An existing row is overwritten, even with an empty value, so nothing from the previous check
    // remains. The update time is that of the save, while ota_last_check_at holds the start of the
    // check.
    for (const auto& [key, value] : rows)
      conn->execute(
          "INSERT INTO config(key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET "
          "  value = excluded.value, updated_at = excluded.updated_at",
          {key, value, now});
    conn->commit();
  } catch (const std::exception& e) {
    logging::warning("_ota_save_status: db write failed: {}", e.what());
  }
}

bool is_debian_version(const std::string& version) {
  // [epoch:]upstream[-revision], the upstream starting with a digit; the
  // revision's characters are the upstream's, so one set covers both.
  // Checked without a regex: the text comes from the package index.
  std::string_view rest = version;
  // Splits at the first colon: "1:2.0-1" leaves "2.0-1". A second colon stays in the rest and is
  // refused by the character set, and ":2.0" fails for its empty epoch.
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    const std::string_view epoch = rest.substr(0, colon);
    if (epoch.empty() || epoch.find_first_not_of("0123456789") != std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
  static constexpr std::string_view ALLOWED =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.+~-";
  // The emptiness test must come first, as it guards the access to rest[0]; "1:" ends up here with
  // nothing left.
  return !rest.empty() && rest[0] >= '0' && rest[0] <= '9' && rest.find_first_not_of(ALLOWED) == std::string_view::npos;
}

OtaStatus _ota_check_updates() {
  const std::int64_t now = clock::now();
  if (!std::filesystem::exists(QUILLET_APT_SOURCES_PATH)) {
    auto status = failed(now, std::string("Quillet apt sources file is missing (") + QUILLET_APT_SOURCES_PATH +
                                  "). The image may have been built without the apt repo trust anchor — flash a "
                                  "fresh image.");
    logging::warning("ota check: quillet.sources file missing");
    return status;
  }

  const auto update = run_apt("apt-get", {"update"}, 60s);
  if (update.outcome == command::Outcome::TimedOut) return failed(now, "apt update timed out (60s) — check internet");
  if (update.outcome != command::Outcome::Exited) {
    auto status = failed(now, cut("apt update: " + update.error));
    logging::error("ota check: apt update raised: {}", update.error);
    return status;
  }
  // The added newline keeps the last output line and the first error line from merging, as the
  // searches below depend on line starts.
  const auto lines = lines_of(update.out + "\n" + update.err);
  if (update.exit_code != 0) {
    auto status = failed(now, cut(chosen_error_line(lines, update.exit_code)));
    logging::warning("ota check: apt update failed rc={}", update.exit_code);
    return status;
  }
  if (const std::string line = first_repo_failure(lines); !line.empty()) {
    std::string cleaned = text::strip(line);
    for (const std::string prefix : REPO_LINE_PREFIXES)
      if (starts_with(cleaned, prefix)) {
        cleaned = cleaned.substr(prefix.size());
        break;
      }
    auto status = failed(now, cut("Could not reach the Quillet apt repo: " + cleaned));
    logging::warning("ota check: quillet repo unreachable: {}", cleaned);
    return status;
  }

  // Must follow the update, because apt-cache answers from the package lists that the update has
  // just refreshed.
  const auto policy = run_apt("apt-cache", {"policy", OTA_PACKAGE}, 15s);
  if (policy.outcome != command::Outcome::Exited) {
    auto status = failed(now, cut("apt-cache policy: " + policy.error));
    logging::error("ota check: apt-cache policy raised: {}", policy.error);
    return status;
  }
  std::string candidate;
  for (const auto& line : lines_of(policy.out)) {
    const std::string trimmed = text::strip(line);
    if (starts_with(trimmed, "Candidate:")) {
      // Cuts at the first colon, the one after the label, so "Candidate: 1:2.0" keeps its epoch
      // and gives "1:2.0".
      candidate = text::strip(trimmed.substr(trimmed.find(':') + 1));
      break;
    }
  }
  if (candidate.empty() || candidate == "(none)") {
    auto status = finish({now, "up_to_date", "", ""});
    logging::info("ota check: up_to_date (no candidate in repo; running={})", SBC_VERSION);
    return status;
  }
  // The version later reaches the install unit's shell line.
  if (!is_debian_version(candidate))
    return failed(now, cut("apt-cache policy: candidate " + text::quote(candidate) + " is no Debian version"));

  // dpkg orders versions by Debian's rules, where 1.10 is newer than 1.9, which plain text
  // comparison would reverse. It exits with 0 when the relation holds.
  const auto compare = command::run({"dpkg", "--compare-versions", candidate, "gt", SBC_VERSION}, 5s);
  // If dpkg did not run to its end, any candidate that differs from the running version counts as
  // newer.
  const bool newer = compare.outcome == command::Outcome::Exited ? compare.exit_code == 0 : candidate != SBC_VERSION;
  auto status = newer ? finish({now, "update_available", candidate, ""}) : finish({now, "up_to_date", "", ""});
  logging::info("ota check: {} (candidate={}, running={})", status.result, candidate, SBC_VERSION);
  return status;
}

// The semicolon before the last echo makes the finish line appear after a failed install too, with
// $? holding the result of the chain before it. $(date) and $? stand outside the single quotes, so
// the shell expands them as it runs. The package is named without a version, so apt picks its
// candidate at that moment.
std::string ota_upgrade_line() {
  const std::string log = OTA_LOG_PATH;
  return "sleep 2 && echo '--- ota install started '$(date -u +%FT%TZ) >> " + log +
         " && DEBIAN_FRONTEND=noninteractive apt-get install -y quillet-sbc >> " + log +
         " 2>&1; echo '--- ota install finished rc='$? >> " + log;
}

}  // namespace quillet::quillet_admin
