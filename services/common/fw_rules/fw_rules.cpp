#include "fw_rules/fw_rules.h"

#include <arpa/inet.h>

#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fw_rules/log.h"
#include "fw_rules/rule_handles.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::fw_rules {

const std::regex MAC_RE("^[0-9a-f]{2}(:[0-9a-f]{2}){5}$");
const std::regex IPV4_LITE_RE("^([0-9]{1,3}\\.){3}[0-9]{1,3}$");
const std::regex IFACE_RE("^[A-Za-z0-9._-]{1,15}$");

namespace {

using json = nlohmann::json;

constexpr auto NFT_TIMEOUT = std::chrono::seconds(5);

std::string s(std::string_view v) { return std::string(v); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// nft lists each of our rules on one short line; a longer one (a rule with
// a huge anonymous set) is none of ours and is never handed to a regex.
constexpr std::size_t MAX_RULE_LINE = 4096;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// nft's words for an element that is not in the set.
bool absent_element(const FwRulesError& e) {
  const std::string lower = text::to_lower(e.what());
  return contains(lower, "no such file or directory") || contains(lower, "does not exist");
}

bool chain_exists(const FwRulesError& e) { return contains(text::to_lower(e.what()), "file exists"); }

bool is_ipv4_lite(const std::string& ip) { return ip.size() <= 15 && std::regex_match(ip, IPV4_LITE_RE); }

// A dotted-quad address the kernel would accept: each octet 0..255.
bool is_real_ipv4(const std::string& ip) {
  in_addr addr{};
  return is_ipv4_lite(ip) && inet_pton(AF_INET, ip.c_str(), &addr) == 1;
}

void check_ip(const std::string& ip) {
  if (!is_ipv4_lite(ip)) throw FwRulesError("invalid IPv4 address: " + text::quote(ip));
}

void check_iface(const std::string& iface) {
  if (iface.size() > 15 || !std::regex_match(iface, IFACE_RE)) throw FwRulesError("invalid interface name: " + text::quote(iface));
}

void check_timeout(std::int64_t timeout_seconds) {
  if (timeout_seconds <= 0) throw FwRulesError("timeout must be positive, got " + std::to_string(timeout_seconds));
}

std::string regex_escape(const std::string& value) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : value) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string element_arg(const std::string& mac, std::int64_t timeout_seconds) {
  return "{ " + mac + " timeout " + std::to_string(timeout_seconds) + "s }";
}

void run_add_mac(const std::string& mac, std::int64_t timeout_seconds) {
  _run_nft({"add", "element", s(TABLE_FAMILY), s(TABLE_NAME), s(SET_NAME), element_arg(mac, timeout_seconds)});
}

void run_delete_mac(const std::string& mac) {
  _run_nft({"delete", "element", s(TABLE_FAMILY), s(TABLE_NAME), s(SET_NAME), "{ " + mac + " }"});
}

// Creates a run-time base chain on prerouting unless it exists, then empties it.
void reset_chain(std::string_view chain, const std::string& priority) {
  try {
    _run_nft({"add", "chain", s(TABLE_FAMILY), s(TABLE_NAME), s(chain), "{", "type", "filter", "hook", "prerouting",
              "priority", priority, ";", "}"});
  } catch (const FwRulesError& e) {
    if (!chain_exists(e)) throw;
  }
  try {
    _run_nft({"flush", "chain", s(TABLE_FAMILY), s(TABLE_NAME), s(chain)});
  } catch (const FwRulesError& e) {
    log.warning("flush {} chain failed: {}", chain, e.what());
  }
}

// Handles of the rules whose listed line matches pattern (group 1 is the
// handle), in a listing of one chain (no chain named: every line counts)
// or of the whole table (only the lines of the chain named count).
std::vector<std::string> handles_in(const std::string& listing, std::optional<std::string_view> chain,
                                    const std::regex& pattern) {
  static const std::regex chain_head(R"(^\s*chain (\S+) \{)");
  std::vector<std::string> handles;
  bool in_chain = true;
  std::smatch m;
  for (const auto& line : lines_of(listing)) {
    if (line.size() > MAX_RULE_LINE) continue;
    if (chain && std::regex_search(line, m, chain_head)) {
      in_chain = m[1].str() == *chain;
      continue;
    }
    if (in_chain && std::regex_search(line, m, pattern)) handles.push_back(m[1].str());
  }
  return handles;
}

// Handles of the rules in chain whose listed line matches pattern; empty
// when the chain cannot be listed.
std::vector<std::string> matching_handles(std::string_view chain, const std::regex& pattern) {
  std::string listing;
  try {
    listing = _run_nft({"-a", "list", "chain", s(TABLE_FAMILY), s(TABLE_NAME), s(chain)});
  } catch (const FwRulesError&) {
    return {};
  }
  return handles_in(listing, std::nullopt, pattern);
}

// A mark rule's comment names the address the client connected from and
// its mark: the rule itself matches the device, at whatever address.
std::string mark_comment(const std::string& ip, std::int64_t mark) { return "mark:" + ip + ":" + std::to_string(mark); }

std::regex mark_rule_of(const std::string& ip) {
  return std::regex("comment \"mark:" + regex_escape(ip) + R"re(:(\d+)".*?# handle (\d+))re");
}

std::regex tether_rule_of(const std::string& ip) {
  return std::regex("comment \"tether-(?:own|hop):" + regex_escape(ip) + R"(".*?# handle (\d+))");
}

// The device's frames, from any address, carry its mark; a packet from
// another device never does, whatever its source address. The connection
// takes the mark too: what the box sends on it, and what it forwards back,
// goes to the device's class (the class map, CLIENT_CLASS_MAP).
std::string mark_rule(const std::string& ip, const std::string& mac, std::int64_t mark, const std::string& iface) {
  return "iifname " + iface + " ether saddr " + mac + " counter meta mark set " + std::to_string(mark) +
         " ct mark set meta mark comment \"" + mark_comment(ip, mark) + "\"";
}

// The map's element for a mark: its class on every tree (major 1:). Its
// value follows from its key, so adding it first makes its delete safe.
std::string class_element(const std::string& verb, std::int64_t mark, bool with_class) {
  return verb + " element " + s(TABLE_FAMILY) + " " + s(TABLE_NAME) + " " + s(CLIENT_CLASS_MAP) + " { " +
         std::to_string(mark) + (with_class ? fmt::format(" : 1:{:x}", mark) : "") + " }\n";
}

std::string class_element_removal(std::int64_t mark) {
  return class_element("add", mark, true) + class_element("delete", mark, false);
}

void check_client_rules(const std::string& ip, const std::string& mac, std::int64_t mark, const std::string& iface) {
  // The address is only named in the rule's comment: nft would not check it.
  if (!is_real_ipv4(ip)) throw FwRulesError("invalid IPv4 address: " + text::quote(ip));
  _normalize_mac(mac);
  // The mark names the device's classes: a class minor.
  if (mark <= 0 || mark > 0xffff) throw FwRulesError("mark must be 1..65535, got " + std::to_string(mark));
  check_iface(iface);
}

// Handle and mark of each mark rule whose listed line matches pattern
// (group 1 the mark, group 2 the handle); empty when the chain cannot be listed.
std::vector<std::pair<std::string, std::int64_t>> matching_marks(const std::regex& pattern) {
  std::string listing;
  try {
    listing = _run_nft({"-a", "list", "chain", s(TABLE_FAMILY), s(TABLE_NAME), s(CLIENT_MARK_CHAIN)});
  } catch (const FwRulesError&) {
    return {};
  }
  std::vector<std::pair<std::string, std::int64_t>> found;
  std::smatch m;
  for (const auto& line : lines_of(listing))
    if (line.size() <= MAX_RULE_LINE && std::regex_search(line, m, pattern) && m[1].length() <= 5)
      found.emplace_back(m[2].str(), std::stoll(m[1].str()));
  return found;
}

std::string tether_rule(const std::string& ip, const std::string& iface, const std::string& kind,
                        const std::array<int, 3>& ttls) {
  std::vector<std::string> values;
  for (int ttl : ttls) values.push_back(std::to_string(ttl));
  return "iifname " + iface + " ip saddr " + ip + " ip ttl { " + join(values, ", ") + " } counter comment \"tether-" +
         kind + ":" + ip + "\"";
}

// Deletes of the handles, as lines of an nft script.
std::string deletes_of(const ClientRuleHandles& handles) {
  const std::string table = s(TABLE_FAMILY) + " " + s(TABLE_NAME) + " ";
  std::string script;
  for (const auto& handle : handles.mark) script += "delete rule " + table + s(CLIENT_MARK_CHAIN) + " handle " + handle + "\n";
  for (const auto mark : handles.marks) script += class_element_removal(mark);
  for (const auto& handle : handles.tether) script += "delete rule " + table + s(TETHER_CHAIN) + " handle " + handle + "\n";
  return script;
}

void log_unmarked(const std::string& ip, const ClientRuleHandles& handles) {
  for (const auto& handle : handles.mark) log.info("unmarked traffic from {} (rule handle {})", ip, handle);
}

std::optional<std::int64_t> int_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::string> text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string _run_nft(const std::vector<std::string>& args, const std::string& input) {
  command::Argv argv{s(NFT_BIN)};
  argv.insert(argv.end(), args.begin(), args.end());
  log.debug("nft: {}", join(argv, " "));
  const auto r = command::run(argv, NFT_TIMEOUT, input);
  switch (r.outcome) {
    case command::Outcome::Exited:
      if (r.exit_code == 0) return r.out;
      {
        const std::string message = text::strip(!r.err.empty() ? r.err : r.out);
        throw FwRulesError("nft failed: " + message, r.err.empty() ? r.out : r.err);
      }
    case command::Outcome::TimedOut:
      throw FwRulesError("nft timed out", r.error);
    case command::Outcome::NotFound:
      throw FwRulesError(s(NFT_BIN) + " not found", r.error);
    case command::Outcome::StartFailed:
      break;
  }
  throw std::runtime_error(r.error);
}

std::string _normalize_mac(std::string_view mac) {
  const std::string normalized = text::to_lower(text::strip(mac));
  if (normalized.size() != 17 || !std::regex_match(normalized, MAC_RE)) throw FwRulesError("invalid MAC address: " + text::quote(normalized));
  return normalized;
}

void add_authorized_mac(std::string_view mac, std::int64_t timeout_seconds) {
  const std::string normalized = _normalize_mac(mac);
  check_timeout(timeout_seconds);
  run_add_mac(normalized, timeout_seconds);
  log.info("authorized MAC {} for {} seconds", normalized, timeout_seconds);
}

void remove_authorized_mac(std::string_view mac, const std::optional<std::string>& client_ip) {
  const std::string normalized = _normalize_mac(mac);
  try {
    run_delete_mac(normalized);
    log.info("revoked MAC {}", normalized);
  } catch (const FwRulesError& e) {
    if (!absent_element(e)) throw;
    log.debug("MAC {} not in set; remove is no-op", normalized);
  }
  // Only now: what the device sends meanwhile must find its entry gone, or
  // it would open the connection again.
  end_forwarded_flows(normalized, client_ip);
}

namespace {

// Renews every lease in one nft transaction. The first add makes the
// delete safe for a MAC that is not there; within the transaction no MAC
// is ever without its entry.
void run_refresh(const std::vector<std::string>& normalized, std::int64_t timeout_seconds) {
  const std::string set = s(TABLE_FAMILY) + " " + s(TABLE_NAME) + " " + s(SET_NAME) + " { ";
  std::string script;
  for (const auto& mac : normalized) {
    script += "add element " + set + mac + " }\n";
    script += "delete element " + set + mac + " }\n";
    script += "add element " + set + mac + " timeout " + std::to_string(timeout_seconds) + "s }\n";
  }
  _run_nft({"-f", "-"}, script);
}

}  // namespace

void refresh_authorized_mac(std::string_view mac, std::int64_t timeout_seconds) {
  const std::string normalized = _normalize_mac(mac);
  check_timeout(timeout_seconds);
  run_refresh({normalized}, timeout_seconds);
  log.debug("refreshed MAC {} for {} seconds", normalized, timeout_seconds);
}

void refresh_authorized_macs(const std::vector<std::string>& macs, std::int64_t timeout_seconds) {
  check_timeout(timeout_seconds);
  if (macs.empty()) return;
  std::vector<std::string> normalized;
  for (const auto& mac : macs) normalized.push_back(_normalize_mac(mac));
  run_refresh(normalized, timeout_seconds);
  log.debug("refreshed {} MACs for {} seconds", macs.size(), timeout_seconds);
}

std::vector<AuthorizedMac> list_authorized_macs() { return read_authorized_macs().value_or(std::vector<AuthorizedMac>{}); }

std::optional<std::vector<AuthorizedMac>> read_authorized_macs() {
  std::string out;
  try {
    out = _run_nft({"--json", "list", "set", s(TABLE_FAMILY), s(TABLE_NAME), s(SET_NAME)});
  } catch (const FwRulesError&) {
    return std::nullopt;
  }
  const json doc = json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::vector<AuthorizedMac> records;
  const auto entries = doc.find("nftables");
  if (entries == doc.end() || !entries->is_array()) return records;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto set = entry.find("set");
    if (set == entry.end() || !set->is_object() || set->empty()) continue;
    if (text_member(*set, "name") != s(SET_NAME)) continue;
    const auto elems = set->find("elem");
    if (elems == set->end() || !elems->is_array()) continue;
    for (const auto& elem : *elems) {
      if (elem.is_string()) {
        records.push_back({elem.get<std::string>(), std::nullopt, std::nullopt});
      } else if (elem.is_object() && elem.contains("elem") && elem["elem"].is_object()) {
        const auto& inner = elem["elem"];
        records.push_back({text_member(inner, "val"), int_member(inner, "timeout"), int_member(inner, "expires")});
      }
    }
  }
  return records;
}

bool reset_vendo_bypass(const std::vector<BypassEntry>& units) {
  std::vector<std::string> valid;
  for (const auto& unit : units) {
    const std::string ip = text::strip(unit.ip);
    std::string mac;
    try {
      mac = _normalize_mac(unit.mac);
    } catch (const FwRulesError&) {
    }
    if (is_real_ipv4(ip) && !mac.empty()) {
      valid.push_back(ip + " . " + mac);
    } else {
      log.warning("reset_vendo_bypass: skipping invalid unit {} {}", text::quote(unit.ip), text::quote(unit.mac));
    }
  }
  // Flush and refill in one nft run: one transaction, so a refused add
  // leaves the previous members in place instead of an empty set.
  std::vector<std::string> args = {"flush", "set", s(TABLE_FAMILY), s(TABLE_NAME), s(VENDO_BYPASS_SET)};
  if (!valid.empty()) {
    args.insert(args.end(),
                {";", "add", "element", s(TABLE_FAMILY), s(TABLE_NAME), s(VENDO_BYPASS_SET), "{ " + join(valid, ", ") + " }"});
  }
  try {
    _run_nft(args);
  } catch (const FwRulesError& e) {
    log.debug("reset_vendo_bypass skipped ({} unit(s)): {}", valid.size(), e.what());
    return false;
  }
  return true;
}

bool reset_device_addresses(const std::vector<DeviceAddress>& devices) {
  std::set<std::string> addresses, pairs;
  for (const auto& device : devices) {
    const std::string ip = text::strip(device.ip);
    try {
      const std::string mac = _normalize_mac(device.mac);
      if (!is_real_ipv4(ip)) continue;
      addresses.insert(ip);
      pairs.insert(ip + " . " + mac);
    } catch (const FwRulesError&) {
    }
  }
  // One script, one transaction: no moment with the sets half filled.
  const std::string table = s(TABLE_FAMILY) + " " + s(TABLE_NAME) + " ";
  std::string script = "flush set " + table + s(DEVICE_ADDRESSES_SET) + "\nflush set " + table +
                       s(DEVICE_ADDRESS_MACS_SET) + "\n";
  if (!addresses.empty()) {
    script += "add element " + table + s(DEVICE_ADDRESSES_SET) + " { " +
              join(std::vector<std::string>(addresses.begin(), addresses.end()), ", ") + " }\n";
    script += "add element " + table + s(DEVICE_ADDRESS_MACS_SET) + " { " +
              join(std::vector<std::string>(pairs.begin(), pairs.end()), ", ") + " }\n";
  }
  try {
    _run_nft({"-f", "-"}, script);
  } catch (const FwRulesError& e) {
    log.debug("reset_device_addresses skipped ({} address(es)): {}", addresses.size(), e.what());
    return false;
  }
  return true;
}

std::optional<std::vector<DeviceAddress>> read_device_addresses() {
  std::string out;
  try {
    out = _run_nft({"--json", "list", "set", s(TABLE_FAMILY), s(TABLE_NAME), s(DEVICE_ADDRESS_MACS_SET)});
  } catch (const FwRulesError&) {
    return std::nullopt;
  }
  const json doc = json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::vector<DeviceAddress> pairs;
  const auto entries = doc.find("nftables");
  if (entries == doc.end() || !entries->is_array()) return pairs;
  for (const auto& entry : *entries) {
    const auto set = entry.is_object() ? entry.find("set") : entry.end();
    if (set == entry.end() || !set->is_object()) continue;
    const auto elems = set->find("elem");
    if (elems == set->end() || !elems->is_array()) continue;
    for (const auto& elem : *elems) {
      const auto concat = elem.is_object() ? elem.find("concat") : elem.end();
      if (concat == elem.end() || !concat->is_array() || concat->size() != 2) continue;
      if (!(*concat)[0].is_string() || !(*concat)[1].is_string()) continue;
      pairs.push_back({(*concat)[0].get<std::string>(), (*concat)[1].get<std::string>()});
    }
  }
  return pairs;
}

namespace {

// A rule of the running table, as nft lists it with its handle.
struct ListedRule {
  std::string chain;
  std::string handle;
  std::string text;
  std::string previous_handle;  // the rule before it in its chain; empty when first
};

std::vector<ListedRule> rules_matching(std::string_view needle) {
  static const std::regex chain_header(R"(^\s*chain (\S+) \{)");
  static const std::regex rule_line(R"(^\s*(.*\S) # handle (\d+)$)");
  std::vector<ListedRule> found;
  std::string chain, previous;
  std::smatch m;
  for (const auto& line : lines_of(_run_nft({"-a", "list", "table", s(TABLE_FAMILY), s(TABLE_NAME)}))) {
    if (line.size() > MAX_RULE_LINE) continue;
    if (std::regex_search(line, m, chain_header)) {
      chain = m[1].str();
      previous.clear();
    } else if (text::strip(line) == "}") {
      chain.clear();
    } else if (!chain.empty() && std::regex_search(line, m, rule_line)) {
      if (contains(m[1].str(), needle)) found.push_back({chain, m[2].str(), m[1].str(), previous});
      previous = m[2].str();
    }
  }
  return found;
}

}  // namespace

bool pair_vendo_bypass_with_macs() {
  const std::string set_ref = "@" + s(VENDO_BYPASS_SET);
  const std::string address_only = "ip saddr " + set_ref;
  const std::string pair = "ip saddr . ether saddr " + set_ref;
  std::vector<std::string> args;
  const auto command = [&](std::initializer_list<std::string> words) {
    if (!args.empty()) args.push_back(";");
    args.insert(args.end(), words);
  };
  try {
    const auto rules = rules_matching(set_ref);
    for (const auto& rule : rules)
      command({"delete", "rule", s(TABLE_FAMILY), s(TABLE_NAME), rule.chain, "handle", rule.handle});
    command({"delete", "set", s(TABLE_FAMILY), s(TABLE_NAME), s(VENDO_BYPASS_SET)});
    command({"add", "set", s(TABLE_FAMILY), s(TABLE_NAME), s(VENDO_BYPASS_SET), "{ type ipv4_addr . ether_addr ; }"});
    // Last first: each goes right after the rule before it (or to the top),
    // so rules that followed one another keep their order.
    for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
      std::string text = rule->text;
      if (const auto at = text.find(address_only); at != std::string::npos)
        text.replace(at, address_only.size(), pair);
      if (rule->previous_handle.empty())
        command({"insert", "rule", s(TABLE_FAMILY), s(TABLE_NAME), rule->chain, text});
      else
        command({"add", "rule", s(TABLE_FAMILY), s(TABLE_NAME), rule->chain, "position", rule->previous_handle, text});
    }
    _run_nft(args);
  } catch (const FwRulesError& e) {
    log.error("vendo_bypass rule replacement failed: {}", e.what());
    return false;
  }
  return true;
}

bool vendo_bypass_is_address_only() {
  try {
    const auto doc = nlohmann::json::parse(
        _run_nft({"--json", "list", "set", s(TABLE_FAMILY), s(TABLE_NAME), s(VENDO_BYPASS_SET)}), nullptr, false);
    if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array()) return false;
    for (const auto& entry : doc["nftables"])
      if (entry.is_object() && entry.contains("set") && entry["set"].is_object())
        return entry["set"].value("type", nlohmann::json()) == "ipv4_addr";
  } catch (const FwRulesError& e) {
    log.debug("vendo_bypass type check skipped: {}", e.what());
  }
  return false;
}

bool flush_walled_garden() {
  try {
    _run_nft({"flush", "set", s(TABLE_FAMILY), s(TABLE_NAME), s(WALLED_GARDEN_SET)});
  } catch (const FwRulesError& e) {
    log.debug("flush_walled_garden skipped: {}", e.what());
    return false;
  }
  return true;
}

WanAdminRuleState wan_admin_rule_present() {
  std::string listing;
  try {
    listing = _run_nft({"list", "ruleset"});
  } catch (const FwRulesError& e) {
    log.debug("wan_admin_rule_present: ruleset read failed: {}", e.what());
    return {false, "", false};
  }
  static const std::regex saddr(R"(saddr\s+([0-9][0-9./]*))");
  for (const auto& raw : lines_of(listing)) {
    const std::string line = text::strip(raw);
    if (line.size() > MAX_RULE_LINE || !contains(line, "dport 8080") || !line.ends_with("accept") ||
        !contains(line, "saddr"))
      continue;
    std::smatch m;
    return {true, std::regex_search(line, m, saddr) ? m[1].str() : "", true};
  }
  return {false, "", true};
}

// The mark chain ends with the rule that takes the mark off a connection
// whose device no longer has a mark rule (the clients' rules go before it):
// what the box sends an ex-payer goes back to the box's class. The class
// chain puts every marked packet leaving the box, forwarded or the box's
// own, into its device's class; it runs after the forward path has reset
// the packet's priority.
namespace {

// The lines of an nft script that make (or empty) the mark chain, the class
// map and the class chain.
std::string mark_chain_reset() {
  const std::string table = s(TABLE_FAMILY) + " " + s(TABLE_NAME) + " ";
  const std::string marks = table + s(CLIENT_MARK_CHAIN), classes = table + s(CLIENT_CLASS_CHAIN);
  return "add chain " + marks + " { type filter hook prerouting priority mangle ; }\n" + "flush chain " + marks +
         "\n" + "add rule " + marks + " ct direction original meta mark 0 ct mark != 0 ct mark set 0\n" + "add map " +
         table + s(CLIENT_CLASS_MAP) + " { type mark : classid ; }\n" + "flush map " + table + s(CLIENT_CLASS_MAP) +
         "\n" + "add chain " + classes + " { type filter hook postrouting priority filter ; }\n" + "flush chain " +
         classes + "\n" + "add rule " + classes + " meta priority set ct mark map @" + s(CLIENT_CLASS_MAP) + "\n";
}

}  // namespace

void reset_client_mark_chain() { _run_nft({"-f", "-"}, mark_chain_reset()); }

void add_client_mark(const std::string& ip, const std::string& mac, std::int64_t mark, const std::string& iface) {
  check_client_rules(ip, mac, mark, iface);
  remove_client_mark(ip);
  _run_nft({"-f", "-"}, "insert rule " + s(TABLE_FAMILY) + " " + s(TABLE_NAME) + " " + s(CLIENT_MARK_CHAIN) + " " +
                            mark_rule(ip, _normalize_mac(mac), mark, iface) + "\n" + class_element("add", mark, true));
  log.info("marked traffic from {} (via {}) as {}", ip, iface, mark);
}

void remove_client_mark(const std::string& ip) {
  if (!is_ipv4_lite(ip)) return;
  for (const auto& [handle, mark] : matching_marks(mark_rule_of(ip))) {
    try {
      _run_nft({"-f", "-"}, "delete rule " + s(TABLE_FAMILY) + " " + s(TABLE_NAME) + " " + s(CLIENT_MARK_CHAIN) +
                                " handle " + handle + "\n" + class_element_removal(mark));
      log.info("unmarked traffic from {} (rule handle {})", ip, handle);
    } catch (const FwRulesError& e) {
      log.warning("nft delete mark rule for {} (handle {}): {}", ip, handle, e.what());
    }
  }
}

void reset_tether_chain() { reset_chain(TETHER_CHAIN, "-140"); }

void add_client_tether_counters(const std::string& ip, const std::string& iface) {
  check_ip(ip);
  check_iface(iface);
  remove_client_tether_counters(ip);
  const auto add = [&](const std::string& kind, const std::array<int, 3>& ttls) {
    std::vector<std::string> values;
    for (int ttl : ttls) values.push_back(std::to_string(ttl));
    _run_nft({"add", "rule", s(TABLE_FAMILY), s(TABLE_NAME), s(TETHER_CHAIN), "iifname", iface, "ip", "saddr", ip, "ip",
              "ttl", "{", join(values, ", "), "}", "counter", "comment", "\"tether-" + kind + ":" + ip + "\""});
  };
  add("own", TTL_DIRECT);
  add("hop", TTL_ONE_HOP);
}

void remove_client_tether_counters(const std::string& ip) {
  if (!is_ipv4_lite(ip)) return;
  for (const auto& handle : matching_handles(TETHER_CHAIN, tether_rule_of(ip))) {
    try {
      _run_nft({"delete", "rule", s(TABLE_FAMILY), s(TABLE_NAME), s(TETHER_CHAIN), "handle", handle});
    } catch (const FwRulesError& e) {
      log.debug("tether counter delete for {} failed: {}", ip, e.what());
    }
  }
}

namespace {

// The adds of the address's mark rule, its class and its counters, as lines
// of an nft script. The mark rule goes before the chain's last rule.
std::string adds_of(const std::string& ip, const std::string& mac, std::int64_t mark, const std::string& iface) {
  const std::string table = s(TABLE_FAMILY) + " " + s(TABLE_NAME) + " ";
  return "insert rule " + table + s(CLIENT_MARK_CHAIN) + " " + mark_rule(ip, mac, mark, iface) + "\n" +
         class_element("add", mark, true) + "add rule " + table +
         s(TETHER_CHAIN) + " " + tether_rule(ip, iface, "own", TTL_DIRECT) + "\nadd rule " + table + s(TETHER_CHAIN) +
         " " + tether_rule(ip, iface, "hop", TTL_ONE_HOP) + "\n";
}

// Runs the lines of a script as one nft command line, ';' between them:
// one transaction, as -f runs it, with each command's words in the run's
// arguments and its log line. The lines are our own, with no quoted blanks.
void run_commands(const std::string& script) {
  std::vector<std::string> args;
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    if (!args.empty()) args.push_back(";");
    std::istringstream words(line);
    for (std::string word; words >> word;) args.push_back(word);
  }
  _run_nft(args);
}

std::string set_element(std::string_view verb, const std::string& element) {
  return s(verb) + " element " + s(TABLE_FAMILY) + " " + s(TABLE_NAME) + " " + s(SET_NAME) + " " + element + "\n";
}

}  // namespace

void set_client_rules(const std::string& ip, const std::string& mac, std::int64_t mark, const std::string& iface) {
  check_client_rules(ip, mac, mark, iface);
  const ClientRuleHandles old = read_client_rule_handles(ip);
  _run_nft({"-f", "-"}, deletes_of(old) + adds_of(ip, _normalize_mac(mac), mark, iface));
  log_unmarked(ip, old);
  log.info("marked traffic from {} (via {}) as {}", ip, iface, mark);
}

void clear_client_rules(const std::string& ip) {
  if (!is_ipv4_lite(ip)) return;
  const ClientRuleHandles old = read_client_rule_handles(ip);
  const std::string script = deletes_of(old);
  if (script.empty()) return;
  _run_nft({"-f", "-"}, script);
  log_unmarked(ip, old);
}

void admit_client(std::string_view mac, std::int64_t timeout_seconds, const std::optional<ClientRules>& rules) {
  const std::string normalized = _normalize_mac(mac);
  check_timeout(timeout_seconds);
  if (rules) check_client_rules(rules->ip, normalized, rules->mark, rules->iface);
  std::string script = set_element("add", element_arg(normalized, timeout_seconds));
  ClientRuleHandles old;
  if (rules) {
    old = read_client_rule_handles(rules->ip);
    script += deletes_of(old) + adds_of(rules->ip, normalized, rules->mark, rules->iface);
  }
  run_commands(script);
  log.info("authorized MAC {} for {} seconds", normalized, timeout_seconds);
  if (!rules) return;
  log_unmarked(rules->ip, old);
  log.info("marked traffic from {} (via {}) as {}", rules->ip, rules->iface, rules->mark);
}

void reset_clients(const std::vector<ClientOfRebuild>& clients, const std::vector<std::string>& admit,
                   std::int64_t timeout_seconds) {
  check_timeout(timeout_seconds);
  const std::string tether = s(TABLE_FAMILY) + " " + s(TABLE_NAME) + " " + s(TETHER_CHAIN);
  std::string script = mark_chain_reset() + "add chain " + tether +
                       " { type filter hook prerouting priority -140 ; }\nflush chain " + tether + "\n";
  for (const auto& client : clients) {
    const std::string mac = _normalize_mac(client.mac);
    check_client_rules(client.rules.ip, mac, client.rules.mark, client.rules.iface);
    script += adds_of(client.rules.ip, mac, client.rules.mark, client.rules.iface);
  }
  std::set<std::string> admitted;
  for (const auto& mac : admit) admitted.insert(_normalize_mac(mac));
  for (const auto& mac : admitted) script += set_element("add", element_arg(mac, timeout_seconds));
  run_commands(script);
  for (const auto& client : clients)
    log.info("marked traffic from {} (via {}) as {}", client.rules.ip, client.rules.iface, client.rules.mark);
  for (const auto& mac : admitted) log.info("authorized MAC {} for {} seconds", mac, timeout_seconds);
}

void dismiss_client(std::string_view mac, const std::optional<std::string>& ip) {
  const std::string normalized = _normalize_mac(mac);
  ClientRuleHandles old;
  if (ip && is_ipv4_lite(*ip)) old = read_client_rule_handles(*ip);
  const std::string removals = deletes_of(old);
  try {
    run_commands(set_element("delete", "{ " + normalized + " }") + removals);
    log.info("revoked MAC {}", normalized);
  } catch (const FwRulesError& e) {
    // An absent element fails the whole transaction: the rules go alone.
    if (!absent_element(e)) throw;
    log.debug("MAC {} not in set; remove is no-op", normalized);
    if (!removals.empty()) run_commands(removals);
  }
  if (ip) log_unmarked(*ip, old);
  end_forwarded_flows(normalized, ip);
}

std::map<std::string, TetherCounts> read_tether_counters() {
  std::string listing;
  try {
    listing = _run_nft({"list", "chain", s(TABLE_FAMILY), s(TABLE_NAME), s(TETHER_CHAIN)});
  } catch (const FwRulesError&) {
    return {};
  }
  static const std::regex counter(R"re(counter packets (\d+) bytes \d+ comment "tether-(own|hop):([0-9.]+)")re");
  std::map<std::string, TetherCounts> counts;
  std::smatch m;
  for (const auto& line : lines_of(listing)) {
    if (line.size() > MAX_RULE_LINE || !std::regex_search(line, m, counter)) continue;
    auto& record = counts[m[3].str()];
    const std::uint64_t packets = std::stoull(m[1].str());
    (m[2].str() == "own" ? record.own_packets : record.hop_packets) = packets;
  }
  return counts;
}

}  // namespace quillet::fw_rules
