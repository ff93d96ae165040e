#pragma once

// Undoing a LAN change that the operator did not confirm in time: the old
// subnet or port comes back, DHCP and the firewall follow, the box reboots.
// The session service runs it on every pass.

#include <chrono>
#include <filesystem>

#include "lan_staging/lan_staging.h"
#include "platform/command.h"

namespace quillet::lan_revert {

// Where the session service remembers a change it reverted and rebooted for
// but could not clear, so that the next start restores without another
// reboot.
inline const std::filesystem::path REVERTED_MARKER = "/var/lib/quillet/lan-revert-rebooted.json";

// Reverts the pending change once its confirm window has passed. Called at
// the start of every pass.
void check_lan_revert();
// The revert of a port change.
void _revert_lan_iface(const lan_staging::PendingLanChange& pending);
// Runs cmd; a failure is logged, never raised.
void _run(const command::Argv& cmd, std::chrono::seconds timeout = std::chrono::seconds(15));

}  // namespace quillet::lan_revert
