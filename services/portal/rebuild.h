#pragma once

// The per-client data plane set up again: the run-time firewall chains from
// scratch, every HTB tree brought to the current total caps in place, and
// the admission and shaping of each device with an active voucher or grant
// that is present.

namespace quillet::quillet_portal {

// Called at start-up and on SIGHUP; the caller keeps two runs from
// overlapping. A chain that cannot be created, an unreadable database and
// a device that cannot be admitted or shaped are logged; any other failure
// throws.
void _setup_bandwidth_tree();

}  // namespace quillet::quillet_portal
