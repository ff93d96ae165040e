#pragma once

// What the PPPoE daemon and the admin agree on about the PPPoE segment: its
// names and paths, its addressing read from the settings, the pppd options
// file, the server's command line, the live sessions recorded by the pppd
// hook, and the segment's NetworkManager VLAN profile. Settings are read
// anew on every call; no getter ever fails.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "settings_store/ipv4.h"

namespace quillet::pppoe_server_conf {

inline const std::string TRUNK_IFACE = "eth0";
inline const std::string PROFILE_NAME = "quillet-pppoe-vlan";
inline const std::string OPTIONS_PATH = "/etc/ppp/quillet-pppoe-options";
inline constexpr int MSS_CLAMP = 1440;
inline constexpr int POOL_FIRST_OCTET = 10;
inline const std::vector<std::string> _FALLBACK_DNS = {"8.8.8.8", "1.1.1.1"};
inline const std::string SESSION_DIR = "/run/quillet-pppoe";
inline const std::string PIDFILE = "/run/quillet-pppoe/pppoe-server.pid";

// pppoe-server as found on PATH at first use, else "/usr/sbin/pppoe-server";
// fixed for the life of the process. (nmcli is ifmgr's NMCLI().)
const std::string& PPPOE_SERVER_BIN();

// ---- Settings and addressing ------------------------------------------------

bool enabled();
std::int64_t vlan_id();       // 100 when unusable
std::int64_t max_sessions();  // 30 when unusable
settings_store::ipv4::Network _network();  // 10.0.100.0/24 when unusable
std::string subnet_str();
std::string server_ip();   // network + 1
std::string pool_start();  // network + POOL_FIRST_OCTET
std::string vlan_iface();  // "eth0.<vlan_id>"
// One to three servers; a fresh list.
std::vector<std::string> dns_servers();

// ---- pppd options, server command line, sessions ----------------------------

std::string render_options();
// Atomic, mode 0644. Never throws.
OpResult write_options(const std::string& path = OPTIONS_PATH);
std::vector<std::string> server_argv(const std::string& options_path = OPTIONS_PATH);

// One live session, as the pppd hook records it in SESSION_DIR/<iface>:
// "<username> <pppd pid>".
struct PppoeSession {
  std::string iface;
  std::string username;
  int pid = 0;
  bool operator==(const PppoeSession&) const = default;
};

// Every readable session file, in directory order. A file whose pid is not
// a number above 1 is skipped with a warning, so no caller ever signals
// init or a process group. Never throws.
std::vector<PppoeSession> read_sessions();

// ---- VLAN profile -------------------------------------------------------------

// The profile's VLAN id as nmcli shows it; no value when unknown.
std::optional<std::string> _profile_vlan_id();
OpResult _create_vlan_profile(const std::string& addr);
// Present with the wanted VLAN id and the current address afterwards.
OpResult ensure_vlan_profile();
// (true, "") when there is no profile.
OpResult remove_vlan_profile();
// ensure_vlan_profile, then up; ok carries the up call's standard error.
OpResult apply_vlan();

}  // namespace quillet::pppoe_server_conf
