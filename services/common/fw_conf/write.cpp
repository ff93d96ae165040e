// Putting the rule file on disk and loading it into the kernel.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>

#include "fw_conf/fw_conf.h"
#include "fw_conf/log.h"
#include "fw_rules/fw_rules.h"
#include "lan_settings/lan_settings.h"
#include "platform/atomic_file.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::fw_conf {
namespace {

constexpr auto RELOAD_TIMEOUT = std::chrono::seconds(10);
constexpr std::size_t RELOAD_MESSAGE_CHARS = 200;

// The customers' leases as the kernel holds them now, as lines that put
// them back in the reload's own transaction: the rule file begins with
// "flush ruleset", and nobody who paid loses access to a reload.
std::string leases_kept(const std::string& rules) {
  if (rules.find("set authorized_macs") == std::string::npos) return "";
  const auto elements = fw_rules::read_authorized_macs();
  if (!elements) return "";
  std::string lines;
  for (const auto& element : *elements) {
    std::string mac;
    try {
      mac = fw_rules::_normalize_mac(element.mac.value_or(""));
    } catch (const fw_rules::FwRulesError&) {
      continue;
    }
    if (element.timeout_s && *element.timeout_s > 0) {
      // A lease in its last second lapses with the reload.
      if (!element.expires_s || *element.expires_s <= 0) continue;
      mac += " timeout " + std::to_string(*element.timeout_s) + "s expires " + std::to_string(*element.expires_s) + "s";
    }
    lines += "add element inet quillet authorized_macs { " + mac + " }\n";
  }
  return lines;
}

std::string file_text(const char* path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The rule file's text; no value (the failure in error) when it cannot be
// rendered.
std::optional<std::string> rendered(const std::optional<std::string>& sbc_ip, std::string& error) {
  try {
    return render(sbc_ip);
  } catch (const std::exception& e) {
    log.error("fw_conf render failed: {}", e.what());
    error = std::string("render failed: ") + e.what();
    return std::nullopt;
  }
}

OpResult write_text(const std::string& content) {
  try {
    atomic_file::write(MANAGED_PATH, content, {.mode = 0644, .temp_suffix = ".tmp", .lock_path = WRITE_LOCK_PATH});
  } catch (const std::exception& e) {
    // atomic_file has already removed its temporary file.
    log.error("fw_conf write failed: {}", e.what());
    return OpResult::failure(std::string("write failed: ") + e.what());
  }
  return OpResult::success();
}

// "nft -f" of the file in place, with the customers' leases kept and the
// admitted MACs added; logs its own failures and its success.
OpResult load(const std::optional<std::string>& sbc_ip, const Admitted& admitted = {}) {
  const std::string rules = file_text(MANAGED_PATH);
  std::string added;
  for (const auto& mac : admitted.macs) {
    try {
      added += "add element inet quillet authorized_macs { " + fw_rules::_normalize_mac(mac) + " timeout " +
               std::to_string(admitted.timeout_s) + "s }\n";
    } catch (const fw_rules::FwRulesError&) {
      // Not a MAC: it would fail the whole load.
    }
  }
  const auto r = command::run({"nft", "-f", "-"}, RELOAD_TIMEOUT, rules + leases_kept(rules) + added);
  switch (r.outcome) {
    case command::Outcome::TimedOut:
      log.error("nft -f reload timed out");
      return OpResult::failure("nft reload timed out");
    case command::Outcome::NotFound:
    case command::Outcome::StartFailed:
      log.error("nft -f reload error: {}", r.error);
      return OpResult::failure("reload error: " + r.error);
    case command::Outcome::Exited:
      break;
  }
  if (r.exit_code != 0) {
    const std::string message = text::first_chars(text::strip(!r.err.empty() ? r.err : r.out), RELOAD_MESSAGE_CHARS);
    log.error("nft -f reload failed rc={}: {}", r.exit_code, message);
    return OpResult::failure("nft reload failed: " + message);
  }
  log.info("nftables ruleset rewritten and reloaded (sbc_ip={})", ip_for_log(sbc_ip));
  return OpResult::success();
}

}  // namespace

std::string ip_for_log(const std::optional<std::string>& sbc_ip) {
  try {
    return text::strip(sbc_ip && !sbc_ip->empty() ? *sbc_ip : lan_settings::sbc_ip());
  } catch (...) {
    return "?";
  }
}

OpResult write_only(const std::optional<std::string>& sbc_ip) {
  std::string error;
  const auto content = rendered(sbc_ip, error);
  if (!content) return OpResult::failure(error);
  return write_text(*content);
}

OpResult write_and_reload(const std::optional<std::string>& sbc_ip) {
  OpResult written = write_only(sbc_ip);
  if (!written.ok) return written;
  return load(sbc_ip);
}

std::optional<bool> tables_loaded() {
  std::string listed;
  try {
    listed = fw_rules::_run_nft({"list", "tables"});
  } catch (const fw_rules::FwRulesError& e) {
    log.warning("nft tables unreadable: {}", e.what());
    return std::nullopt;
  }
  std::set<std::string, std::less<>> lines;
  std::istringstream in(listed);
  for (std::string line; std::getline(in, line);) lines.insert(text::strip(line));
  return std::all_of(TABLES.begin(), TABLES.end(), [&](const char* table) { return lines.count(table) > 0; });
}

Load load_if_changed(const std::function<Admitted()>& admitted) {
  std::string error;
  const auto content = rendered(std::nullopt, error);
  if (!content) return Load::Failed;
  const bool file_current = file_text(MANAGED_PATH) == *content;
  const bool in_kernel = tables_loaded().value_or(true);
  if (file_current && in_kernel) return Load::Unchanged;
  log.warning("nft: {} — loading this release's rule file", file_current
                                                                ? "a table of the rule file is gone from the kernel"
                                                                : "the rule file in place is not this release's");
  if (!write_text(*content).ok || !load(std::nullopt, admitted ? admitted() : Admitted{}).ok) return Load::Failed;
  return Load::Loaded;
}

}  // namespace quillet::fw_conf
