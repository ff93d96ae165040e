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
inline constexpr std::array<const char*, 3> TABLES = {"table inet quillet", "table arp quillet",
                                                      "table inet quillet_tracking"};

// The complete rule file. sbc_ip empty or absent: the current LAN address.
// Throws std::invalid_argument when the address is no IPv4 address, and
// passes on the failures of the LAN-settings and segment-addressing calls.
std::string render(const std::optional<std::string>& sbc_ip = std::nullopt);

// Renders and replaces MANAGED_PATH (0644, synced, renamed into place);
// loads nothing.
OpResult write_only(const std::optional<std::string>& sbc_ip = std::nullopt);
// Renders, replaces MANAGED_PATH unless it already holds the text, and
// loads the text with "nft -f", marking each of its tables as loaded from
// it, and puts on record what the kernel then runs; the load does not wait
// on the write. Every load keeps the customers' entries, the device
// addresses and the walled garden's addresses (those the kernel holds, and
// while the garden is on those on record from the last look that found the
// rules running) and lets the units through again from their login records
// in its own transaction; the other run-time sets and chains are gone
// afterwards: the caller restarts the portal (or reboots).
OpResult write_and_reload(const std::optional<std::string>& sbc_ip = std::nullopt);

// The text rendered now against what runs and what is on disk.
struct Deployed {
  // The kernel runs it as a load of this module put it there (every table
  // with the load's mark, and its chains, rules and sets as that load left
  // them; their elements and the chains made at run time aside); no value
  // when the kernel cannot be asked.
  std::optional<bool> kernel;
  // The file in place holds it.
  bool file = false;
};
// No value when the text cannot be rendered. A look that finds the rules
// running puts the walled garden's addresses on record.
std::optional<Deployed> deployed();

// MACs put in the authorized set, each for timeout_s, in a load's own
// transaction besides the leases it keeps.
struct Admitted {
  std::set<std::string> macs;
  std::int64_t timeout_s = 0;
};

enum class Load { Unchanged, Loaded, Failed };
// For the current LAN address: loads the text rendered now when the kernel
// does not run it (another release's rules, a flushed ruleset, the same
// file loaded by anything else, a chain or table changed inside since the
// load), and writes it when the file in place
// differs; each step stands alone. Unchanged when nothing was loaded.
// admitted, asked only when loading, names the MACs the load puts in the
// set. After Loaded the caller rebuilds the run-time state, as after any
// reload.
Load load_if_changed(const std::function<Admitted()>& admitted = {});

// The address the reload log line names; "?" when it cannot be had.
std::string ip_for_log(const std::optional<std::string>& sbc_ip);

}  // namespace quillet::fw_conf
