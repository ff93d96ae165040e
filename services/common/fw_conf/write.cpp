// Putting the rule file on disk and loading it into the kernel.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "fw_conf/fw_conf.h"
#include "fw_conf/log.h"
#include "fw_rules/fw_rules.h"
#include "lan_settings/lan_settings.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/read_file.h"
#include "platform/text.h"
#include "remote_units/unit_passage.h"
#include "settings_store/ipv4.h"
#include "settings_store/settings_store.h"

namespace quillet::fw_conf {
namespace {

constexpr auto RELOAD_TIMEOUT = std::chrono::seconds(10);
constexpr std::size_t RELOAD_MESSAGE_CHARS = 200;
// What the kernel ran right after the last load of the rules by this
// module (a digest of fw_rules::running_definition): a chain or table
// changed inside since shows against it. Gone with the kernel's tables at
// a reboot.
constexpr const char* LOADED_PATH = "/run/quillet/nftables.loaded";
// Serialises, across processes, each load with its record in LOADED_PATH
// and each look at the kernel against that record.
constexpr const char* LOAD_LOCK_PATH = "/run/quillet/nftables.load.lock";
// The walled garden's addresses as the kernel held them at the last look
// that found the rules running, one a line: "<address> <time-out ms>
// <expiry on the monotonic clock, ms>", "-" for an element without them.
// A load by anything else empties the set, and dnsmasq fills it again only
// as devices resolve the names again.
constexpr const char* WALLED_GARDEN_PATH = "/run/quillet/walled_garden.kept";

// Holds LOAD_LOCK_PATH exclusively for its lifetime; without the lock file
// the caller goes on unlocked.
class LoadLock {
 public:
  LoadLock() {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(LOAD_LOCK_PATH).parent_path(), ec);
    fd_ = ::open(LOAD_LOCK_PATH, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      log.warning("cannot open {} (loading unlocked)", LOAD_LOCK_PATH);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~LoadLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoadLock(const LoadLock&) = delete;
  LoadLock& operator=(const LoadLock&) = delete;

 private:
  int fd_ = -1;
};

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

// The units let past the portal by their login records, as lines that put
// them back in the load's own transaction: the load empties vendo_bypass,
// and the session service fills it only once a minute.
std::string units_let_through(const std::string& rules) {
  if (rules.find("set " + std::string(fw_rules::VENDO_BYPASS_SET) + " {") == std::string::npos) return "";
  remote_units::UnitPassages passages;
  try {
    passages = remote_units::unit_passages();
  } catch (const std::exception& e) {
    log.warning("the units let through not read for the load: {}", e.what());
    return "";
  }
  std::string lines;
  for (const auto& unit : passages.units) {
    if (unit.verdict != remote_units::UnitPassage::Verdict::Through) continue;
    // Only an address and a MAC go into the script: anything else would
    // fail the whole load.
    if (!settings_store::ipv4::parse_address(unit.ip)) continue;
    try {
      lines += "add element inet quillet " + std::string(fw_rules::VENDO_BYPASS_SET) + " { " + unit.ip + " . " +
               fw_rules::_normalize_mac(unit.mac) + " }\n";
    } catch (const fw_rules::FwRulesError&) {
      // Not a MAC: the unit stays out, as the session service leaves it.
    }
  }
  return lines;
}

// Whose address is whose, as the kernel holds it now, as lines that put it
// back in the load's own transaction: the session service fills the sets
// only at its next pass.
std::string device_addresses_kept(const std::string& rules) {
  if (rules.find("set " + std::string(fw_rules::DEVICE_ADDRESS_MACS_SET) + " {") == std::string::npos) return "";
  const auto pairs = fw_rules::read_device_addresses();
  if (!pairs) return "";
  std::string lines;
  for (const auto& pair : *pairs) {
    // Only an address and a MAC go into the script: anything else would
    // fail the whole load.
    if (!settings_store::ipv4::parse_address(pair.ip)) continue;
    try {
      const std::string mac = fw_rules::_normalize_mac(pair.mac);
      lines += "add element inet quillet " + std::string(fw_rules::DEVICE_ADDRESSES_SET) + " { " + pair.ip + " }\n";
      lines += "add element inet quillet " + std::string(fw_rules::DEVICE_ADDRESS_MACS_SET) + " { " + pair.ip +
               " . " + mac + " }\n";
    } catch (const fw_rules::FwRulesError&) {
    }
  }
  return lines;
}

// Empty when the file cannot be read (missing, or a directory in its place).
std::string file_text(const char* path) {
  try {
    return read_file(path);
  } catch (const std::exception&) {
    return "";
  }
}

// One element of the walled garden with its expiry on the monotonic clock.
struct GardenAddress {
  std::optional<std::int64_t> timeout_ms;
  std::optional<std::int64_t> expires_at_ms;
};
using Garden = std::map<std::string, GardenAddress>;

// The set's elements now; no value when they cannot be read.
std::optional<Garden> garden_in_kernel() {
  const auto elements = fw_rules::read_walled_garden();
  if (!elements) return std::nullopt;
  const std::int64_t now_ms = clock::span_ms();
  Garden garden;
  for (const auto& element : *elements) {
    GardenAddress& address = garden[element.ip];
    address.timeout_ms = element.timeout_ms;
    if (element.expires_ms) address.expires_at_ms = now_ms + *element.expires_ms;
  }
  return garden;
}

std::string garden_text(const Garden& garden) {
  const auto field = [](const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string("-");
  };
  std::string text;
  for (const auto& [ip, address] : garden)
    text += ip + " " + field(address.timeout_ms) + " " + field(address.expires_at_ms) + "\n";
  return text;
}

Garden garden_on_record() {
  Garden garden;
  std::istringstream in(file_text(WALLED_GARDEN_PATH));
  for (std::string ip, timeout, expires; in >> ip >> timeout >> expires;) {
    GardenAddress& address = garden[ip];
    try {
      if (timeout != "-") address.timeout_ms = std::stoll(timeout);
      if (expires != "-") address.expires_at_ms = std::stoll(expires);
    } catch (const std::exception&) {
      garden.erase(ip);
    }
  }
  return garden;
}

// Puts the walled garden the kernel holds on record; the record stays as it
// was when the set cannot be read. The caller holds the LoadLock.
void record_walled_garden() {
  const auto garden = garden_in_kernel();
  if (!garden) return;
  const std::string text = garden_text(*garden);
  if (file_text(WALLED_GARDEN_PATH) == text) return;
  try {
    atomic_file::write(WALLED_GARDEN_PATH, text, {.mode = 0644, .temp_suffix = ".tmp"});
  } catch (const std::exception& e) {
    log.warning("fw_conf: the walled garden is not on record: {}", e.what());
  }
}

bool walled_garden_on() {
  try {
    const settings_store::Value on = settings_store::read("walled_garden_enabled");
    return on.is_bool() ? on.boolean() : on.is_int() ? on.integer() != 0 : !on.text().empty();
  } catch (const std::exception& e) {
    log.warning("fw_conf: walled_garden_enabled unreadable, the garden on record not kept: {}", e.what());
    return false;
  }
}

// The walled garden's addresses, as lines that put them back in the load's
// own transaction: the kernel's, and while the garden is on those on record
// from before a load by anything else, each with the time it had left. A
// device's open connection to one, and its next, go on across the load.
std::string walled_garden_kept(const std::string& rules) {
  if (rules.find("set " + std::string(fw_rules::WALLED_GARDEN_SET) + " {") == std::string::npos) return "";
  Garden garden = garden_in_kernel().value_or(Garden{});
  if (walled_garden_on()) garden.merge(garden_on_record());
  const std::int64_t now_ms = clock::span_ms();
  std::string lines;
  for (const auto& [ip, address] : garden) {
    // Only an address goes into the script: anything else would fail the
    // whole load.
    if (!settings_store::ipv4::parse_address(ip)) continue;
    std::string element = ip;
    if (address.timeout_ms) {
      const std::int64_t left_ms = address.expires_at_ms ? *address.expires_at_ms - now_ms : *address.timeout_ms;
      if (left_ms <= 0) continue;
      element += " timeout " + std::to_string(*address.timeout_ms) + "ms expires " +
                 std::to_string(std::min(left_ms, *address.timeout_ms)) + "ms";
    }
    lines += "add element inet quillet " + std::string(fw_rules::WALLED_GARDEN_SET) + " { " + element + " }\n";
  }
  return lines;
}

// The last failure of a render and of a write, each logged once while it
// lasts: the portal's watch tries both again every few seconds.
logging::OnChange render_failure_said;
logging::OnChange write_failure_said;

// The rule file's text; no value (the failure in error) when it cannot be
// rendered.
std::optional<std::string> rendered(const std::optional<std::string>& sbc_ip, std::string& error) {
  try {
    std::string text = render(sbc_ip);
    render_failure_said.changed("");
    return text;
  } catch (const std::exception& e) {
    if (render_failure_said.changed(e.what())) log.error("fw_conf render failed: {}", e.what());
    error = std::string("render failed: ") + e.what();
    return std::nullopt;
  }
}

OpResult write_text(const std::string& content) {
  try {
    atomic_file::write(MANAGED_PATH, content, {.mode = 0644, .temp_suffix = ".tmp", .lock_path = WRITE_LOCK_PATH});
  } catch (const std::exception& e) {
    // atomic_file has already removed its temporary file.
    if (write_failure_said.changed(e.what())) log.error("fw_conf write failed: {}", e.what());
    return OpResult::failure(std::string("write failed: ") + e.what());
  }
  write_failure_said.changed("");
  return OpResult::success();
}

// The first 16 bytes of the bytes' SHA-256, in hex.
std::string digest_of(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (std::size_t i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// What a load puts on each table of the rule file: the digest of the text
// it loaded, so that the kernel itself tells whether it runs that text.
// A load of the same file by anything else (nft -f by hand, a boot) puts
// none there, and the run-time state it empties is noticed.
std::string load_mark(const std::string& rules) { return "quillet rules " + digest_of(rules); }

// The tables the rules make, each with the chains and sets it declares.
std::vector<fw_rules::DeclaredTable> declared_in(const std::string& rules) {
  std::vector<fw_rules::DeclaredTable> tables;
  std::istringstream in(rules);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string keyword, first, second, brace;
    words >> keyword >> first >> second;
    if (keyword == "table" && line.rfind("table ", 0) == 0 && (words >> brace) && brace == "{") {
      tables.push_back({first, second, {}, {}});
    } else if (!tables.empty() && second == "{" && line.rfind("    ", 0) == 0 && line[4] != ' ') {
      if (keyword == "chain") tables.back().chains.insert(first);
      // A map is a set to the kernel.
      if (keyword == "set" || keyword == "map") tables.back().sets.insert(first);
    }
  }
  return tables;
}

// The digest of how the kernel runs the tables the rules declare; no value
// when the kernel cannot be asked.
std::optional<std::string> running_digest(const std::string& rules) {
  const auto running = fw_rules::running_definition(declared_in(rules));
  if (!running) return std::nullopt;
  return digest_of(*running);
}

// Puts on record what the kernel runs right after a load of the rules; no
// record when it cannot be read or written, so that none of an earlier
// load is taken for it.
void record_load(const std::string& rules) {
  const auto running = running_digest(rules);
  try {
    if (!running) throw std::runtime_error("the kernel's tables could not be read");
    atomic_file::write(LOADED_PATH, *running + "\n", {.mode = 0644, .temp_suffix = ".tmp"});
  } catch (const std::exception& e) {
    log.error("fw_conf: what the load put in the kernel is not on record: {}", e.what());
    std::error_code ec;
    std::filesystem::remove(LOADED_PATH, ec);
  }
}

// The rules with the load's mark as each of their tables' comment.
std::string marked(const std::string& rules) {
  const std::string comment = "    comment \"" + load_mark(rules) + "\"\n";
  std::string out;
  std::istringstream in(rules);
  for (std::string line; std::getline(in, line);) {
    out += line + "\n";
    const auto opens = [&](const char* table) { return line == std::string(table) + " {"; };
    if (std::any_of(TABLES.begin(), TABLES.end(), opens)) out += comment;
  }
  return out;
}

// Whether the kernel runs the rules as a load of this module left them:
// every table of the rules carries the mark of a load of exactly these
// rules, and their chains, rules and sets are what that load put there
// (nothing flushed, added or replaced inside since). No value when the
// kernel cannot tell. The caller holds the LoadLock.
std::optional<bool> kernel_runs(const std::string& rules) {
  const auto tables = fw_rules::table_comments();
  if (!tables) return std::nullopt;
  const std::string mark = load_mark(rules);
  const bool marked = std::all_of(TABLES.begin(), TABLES.end(), [&](const char* table) {
    const auto it = tables->find(table);
    return it != tables->end() && it->second == mark;
  });
  if (!marked) return false;
  const auto running = running_digest(rules);
  if (!running) return std::nullopt;
  return file_text(LOADED_PATH) == *running + "\n";
}

// kernel_runs, and while the kernel runs the rules the walled garden put on
// record for a load that follows a load by anything else. The caller holds
// the LoadLock.
std::optional<bool> looked_at(const std::string& rules) {
  const auto runs = kernel_runs(rules);
  if (runs == std::optional<bool>(true)) record_walled_garden();
  return runs;
}

// "nft -f" of the rules, marked, with the customers' leases and the device
// addresses kept, the admitted MACs added, the units let through again and
// the walled garden kept, and what the kernel then runs put on record; logs
// its own failures and its success. The caller holds the LoadLock.
OpResult load(const std::string& rules, const std::optional<std::string>& sbc_ip, const Admitted& admitted = {}) {
  std::string added;
  for (const auto& mac : admitted.macs) {
    try {
      added += "add element inet quillet authorized_macs { " + fw_rules::_normalize_mac(mac) + " timeout " +
               std::to_string(admitted.timeout_s) + "s }\n";
    } catch (const fw_rules::FwRulesError&) {
      // Not a MAC: it would fail the whole load.
    }
  }
  const auto r = command::run({"nft", "-f", "-"}, RELOAD_TIMEOUT,
                              marked(rules) + leases_kept(rules) + added + units_let_through(rules) +
                                  walled_garden_kept(rules) + device_addresses_kept(rules));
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
  record_load(rules);
  log.info("nftables ruleset rewritten and reloaded (sbc_ip={})", ip_for_log(sbc_ip));
  return OpResult::success();
}

// The rules put on disk unless the file in place already holds them: a
// full or read-only /etc then fails nothing.
OpResult write_if_changed(const std::string& rules) {
  if (file_text(MANAGED_PATH) == rules) return OpResult::success();
  return write_text(rules);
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
  std::string error;
  const auto content = rendered(sbc_ip, error);
  if (!content) return OpResult::failure(error);
  // Each step stands alone: a file that cannot be written does not keep
  // the kernel on older rules, and the portal loads a file the kernel
  // refused once it can.
  const OpResult written = write_if_changed(*content);
  const LoadLock lock;
  const OpResult loaded = load(*content, sbc_ip);
  return written.ok ? loaded : written;
}

std::optional<Deployed> deployed() {
  std::string error;
  const auto content = rendered(std::nullopt, error);
  if (!content) return std::nullopt;
  const LoadLock lock;
  return Deployed{looked_at(*content), file_text(MANAGED_PATH) == *content};
}

Load load_if_changed(const std::function<Admitted()>& admitted) {
  std::string error;
  const auto content = rendered(std::nullopt, error);
  if (!content) return Load::Failed;
  const LoadLock lock;
  // A kernel that cannot be asked is no sign that the rules are gone.
  const bool in_kernel = looked_at(*content).value_or(true);
  // The file is written whatever the load does, and the load does not wait
  // for the file: each is tried again on its own by the next call.
  write_if_changed(*content);
  if (in_kernel) return Load::Unchanged;
  log.warning("nft: the kernel does not run this release's rule file — loading it");
  if (!load(*content, std::nullopt, admitted ? admitted() : Admitted{}).ok) return Load::Failed;
  return Load::Loaded;
}

}  // namespace quillet::fw_conf
