#pragma once

// The box's nftables rule file: its whole text, rendered from the current
// settings, segments and WAN-admin decision, and its atomic write and load.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/result.h"

namespace quillet::fw_conf {

inline constexpr const char* MANAGED_PATH = "/etc/nftables.conf";
// Serialises the writers of MANAGED_PATH across processes.
inline constexpr const char* WRITE_LOCK_PATH = "/run/quillet/nftables.conf.lock";
// The tables the rule file declares, as nft lists them.
inline constexpr std::array<const char*, 2> TABLES = {"table inet quillet", "table arp quillet"};

// The complete rule file. sbc_ip empty or absent: the current LAN address.
// Throws std::invalid_argument when the address is no IPv4 address, and
// passes on the failures of the LAN-settings and segment-addressing calls.
std::string render(const std::optional<std::string>& sbc_ip = std::nullopt);

// Renders and replaces MANAGED_PATH (0644, synced, renamed into place);
// loads nothing.
OpResult write_only(const std::optional<std::string>& sbc_ip = std::nullopt);
// write_only, then "nft -f MANAGED_PATH". The run-time sets and chains are
// gone afterwards: the caller restarts the portal (or reboots).
OpResult write_and_reload(const std::optional<std::string>& sbc_ip = std::nullopt);

// Whether the kernel holds every table of the rule file; no value when nft
// cannot tell.
std::optional<bool> tables_loaded();

// MACs put in the authorized set, each for timeout_s, in a load's own
// transaction besides the leases it keeps.
struct Admitted {
  std::set<std::string> macs;
  std::int64_t timeout_s = 0;
};

enum class Load { Unchanged, Loaded, Failed };
// write_and_reload for the current LAN address, when the file in place is
// not the text rendered now (another release wrote it) or a table of it is
// gone from the kernel (a flushed ruleset); Unchanged otherwise, loading
// nothing. admitted, asked only when the file is loaded, names the MACs
// the load puts in the set. The caller then rebuilds the run-time state,
// as after any reload.
Load load_if_changed(const std::function<Admitted()>& admitted = {});

// The address the reload log line names; "?" when it cannot be had.
std::string ip_for_log(const std::optional<std::string>& sbc_ip);

}  // namespace quillet::fw_conf
