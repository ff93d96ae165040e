#pragma once

// The box as the portal's start-up leaves it, for the tests of every service
// that meets it: the real schema, the box's ports as veths, the real rule
// file, and readers of the kernel state.

#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "state_db/state_db.h"
#include "fw_conf/fw_conf.h"
#include "fw_rules/fw_rules.h"
#include "fw_rules/test_seams.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"
#include "sandbox.h"
#include "shaper/shaper.h"

namespace quillet::box_fixture {

inline constexpr std::int64_t NOW = 1'700'000'000;

inline command::Result run(const std::string& tool, const std::vector<std::string>& args) {
  command::Argv argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  return command::run(argv, std::chrono::seconds(10));
}

inline std::string nft(const std::vector<std::string>& args) { return run("/usr/sbin/nft", args).out; }

// A port of the box: a veth whose peer stays in the test's namespace.
inline void port(const std::string& name, const std::string& cidr = {}) {
  testkit::add_veth(name, "p-" + name);
  if (!cidr.empty()) testkit::set_address(name, cidr);
}

inline void load_rule_file() {
  const auto r = fw_conf::write_and_reload();
  if (!r.ok) throw std::runtime_error("rule file: " + r.error);
}

// The box's ports: the WAN eth0, the LAN eth1 and segment 12's eth0.12.
inline void box_ports() {
  port("eth0");
  port("eth1", "10.0.10.1/24");
  port("eth0.12");
}

// The box as the portal's start-up leaves it: its ports, segment 12
// registered (without the central pool), the rule file, empty run-time
// chains and fresh trees.
inline void started_box() {
  box_ports();
  remote_units::_insert_row(12);
  load_rule_file();
  fw_rules::reset_client_mark_chain();
  fw_rules::reset_tether_chain();
  shaper::setup_root_qdiscs(50000, 20000);
}

// The rules of a run-time chain as nft lists them, trimmed; empty when the chain is missing.
inline std::vector<std::string> chain_rules(const std::string& chain) {
  std::vector<std::string> out;
  std::istringstream in(nft({"list", "chain", "inet", "quillet", chain}));
  std::string line;
  while (std::getline(in, line)) {
    line = text::strip(line);
    if (line.rfind("iifname", 0) == 0) out.push_back(line);
  }
  return out;
}

inline bool chain_exists(const std::string& chain) {
  return run("/usr/sbin/nft", {"list", "chain", "inet", "quillet", chain}).ok();
}

// authorized_macs: MAC to its time-out in seconds.
inline std::map<std::string, std::int64_t> authorized_macs() {
  std::map<std::string, std::int64_t> out;
  const auto doc =
      nlohmann::json::parse(nft({"--json", "list", "set", "inet", "quillet", "authorized_macs"}), nullptr, false);
  if (doc.is_discarded()) return out;
  for (const auto& entry : doc["nftables"])
    if (entry.contains("set") && entry["set"].contains("elem"))
      for (const auto& e : entry["set"]["elem"])
        out[e["elem"]["val"].get<std::string>()] = e["elem"]["timeout"].get<std::int64_t>();
  return out;
}

// HTB classes of dev: class id to "parent ceil".
inline std::map<std::string, std::string> tc_classes(const std::string& dev) {
  static const std::regex re(R"(class htb (1:[0-9a-f]+) (?:root|parent (\S+)).*? ceil (\S+))");
  std::map<std::string, std::string> out;
  const std::string text = run("/usr/sbin/tc", {"class", "show", "dev", dev}).out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = ((*it)[2].matched ? (*it)[2].str() : "root") + " " + (*it)[3].str();
  return out;
}

// Packets that class_id of dev has sent; -1 when there is no such class.
inline long sent_packets(const std::string& dev, const std::string& class_id) {
  const std::regex re("class htb " + class_id + " [^\\n]*\\n Sent \\d+ bytes (\\d+) pkt");
  const std::string text = run("/usr/sbin/tc", {"-s", "class", "show", "dev", dev}).out;
  std::smatch m;
  return std::regex_search(text, m, re) ? std::stol(m[1]) : -1;
}

// Puts count IPv4 packets to ip straight onto dev, as the box forwards them
// from the WAN: they pass none of the box's own rules. priority: the class
// the firewall gives a paying device's packets (none by default).
inline void forward_to(const std::string& dev, const std::string& ip, int count, unsigned priority = 0) {
  const int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority), 0);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_IP);
  to.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xff, 6);
  unsigned char packet[92] = {0x45, 0, 0, sizeof packet, 0, 0, 0, 0, 63, IPPROTO_UDP};
  inet_pton(AF_INET, "192.0.2.7", packet + 12);
  inet_pton(AF_INET, ip.c_str(), packet + 16);
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof packet));
  close(fd);
}

inline void sql(const std::string& statement, const db::Params& params = {}) {
  auto conn = db::open_db(false);
  conn->execute(statement, params);
  conn->commit();
}

struct Voucher {
  std::string code;
  std::string mac;
  std::string status = "active";
  std::int64_t minutes_total = 60;
  std::int64_t minutes_used = 0;
  std::int64_t expires_at = NOW + 3600;
  std::optional<std::int64_t> last_seen_at = NOW - 60;
  int manual_pause = 0;
  std::optional<std::string> client_ip;
};

inline void add_voucher(const Voucher& v) {
  sql("INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, created_at, first_used_at, "
      "last_seen_at, expires_at, status, source, paid_pesos, paid_coins, client_ip, manual_pause) "
      "VALUES (?, ?, ?, ?, 120, ?, ?, ?, ?, ?, 'coin', 5, 5, ?, ?)",
      {v.code, v.mac, v.minutes_total, v.minutes_used, NOW - 600, NOW - 600, v.last_seen_at, v.expires_at, v.status,
       v.client_ip, v.manual_pause});
}

struct Grant {
  std::int64_t vlan = 12;
  std::string name;
  std::string mac;
  std::string status = "active";
  std::int64_t limit_uptime_s = 3600;
  std::int64_t used_s = 0;
  std::optional<std::int64_t> expires_at = NOW + 7200;
  std::optional<std::int64_t> last_seen_at = NOW - 60;
  std::int64_t created_at = NOW - 600;
  int manual_pause = 0;
};

inline void add_grant(const Grant& g) {
  sql("INSERT INTO client_grants (vlan, ros_id, name, mac, status, limit_uptime_s, used_s, expires_at, "
      "last_seen_at, created_at, updated_at, manual_pause) VALUES (?, '*1', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {g.vlan, g.name, g.mac, g.status, g.limit_uptime_s, g.used_s, g.expires_at, g.last_seen_at, g.created_at,
       g.created_at, g.manual_pause});
}

// One column of a voucher row, as stored.
inline db::Value voucher_column(const std::string& code, const std::string& column) {
  auto conn = db::open_db(true);
  // column names come from the tests' own literals
  return (*conn->execute("SELECT " + column + " FROM vouchers WHERE code = ?", {code}).fetchone())[0];
}

// The state database becomes a directory: every open fails.
inline void break_database() {
  std::filesystem::remove(db::STATE_DB_PATH);
  std::filesystem::create_directory(db::STATE_DB_PATH);
}

// Puts a script over tool that runs pre (which may exit) and then the real
// tool, so the kernel still answers while the test sees or steers the calls.
// pre sees each command of a tc batch ("-force -batch -") as a call of its
// own, in order, before the real tool runs the batch.
inline void wrap_tool(const std::string& tool, const std::string& pre) {
  static int n = 0;
  const std::string real = testkit::scratch_dir() + "/real-" + std::to_string(++n);
  std::filesystem::copy_file(std::filesystem::canonical(tool), real);
  std::filesystem::permissions(real, std::filesystem::perms::owner_all);
  fw_test::fake_tool(tool, "pre() {\n" + pre + "\n:\n}\n"
                           "if [ \"$*\" = '-force -batch -' ]; then\n"
                           "  batch=" + real + ".batch.$$ && cat > \"$batch\" && set -f\n"
                           "  while IFS= read -r line; do pre $line; done < \"$batch\"\n"
                           "  exec < \"$batch\" && rm -f \"$batch\"\n"
                           "else\n"
                           "  pre \"$@\"\n"
                           "fi\n"
                           "exec " + real + " \"$@\"");
}

// Puts a script over tool that notes each run, its arguments on a line of
// file, and then runs the real tool.
inline void note_runs(const std::string& tool, const std::string& file) {
  static int n = 0;
  const std::string real = testkit::scratch_dir() + "/noted-" + std::to_string(++n);
  std::filesystem::copy_file(std::filesystem::canonical(tool), real);
  std::filesystem::permissions(real, std::filesystem::perms::owner_all);
  fw_test::fake_tool(tool, "echo \"$*\" >> " + file + "\nexec " + real + " \"$@\"");
}

// What the kernel holds of the clients: the authorized set with time-outs,
// the run-time chains' rules, and the classes and filters of the LAN and
// the WAN (their lines sorted: tc lists classes in no fixed order).
inline std::string data_plane() {
  std::string out;
  for (const auto& [mac, timeout] : authorized_macs()) out += mac + " " + std::to_string(timeout) + "\n";
  for (const char* chain : {"client_mark", "tether_watch"})
    for (const auto& rule : chain_rules(chain)) out += rule + "\n";
  for (const char* dev : {"eth1", "eth0"})
    for (const char* kind : {"class", "filter"}) {
      std::vector<std::string> lines;
      std::istringstream in(run("/usr/sbin/tc", {kind, "show", "dev", dev}).out);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      std::sort(lines.begin(), lines.end());
      out += std::string(dev) + " " + kind + "\n";
      for (const auto& line : lines) out += line + "\n";
    }
  return out;
}

// Whether a write of another service (the coin service recording a coin,
// the admin) gets in at once, without waiting for the database at all.
inline bool writes_at_once() {
  auto other = db::open_db(false);
  other->execute("PRAGMA busy_timeout = 0");
  try {
    other->execute("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES ('probe', '1', 0)");
    other->commit();
    return true;
  } catch (const db::DbError&) {
    return false;
  }
}

// Messages of one level, "LEVEL message".
inline std::vector<std::string> at_level(const testkit::LogCapture& log, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.rfind(level + " ", 0) == 0) out.push_back(line);
  return out;
}

// Real schema, fixed clock.
class StateDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_db::init_db();
    clock::set_now_source([] { return NOW; });
  }
  void TearDown() override { clock::set_now_source({}); }
};

}  // namespace quillet::box_fixture
