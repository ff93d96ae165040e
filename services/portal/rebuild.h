#pragma once

// The per-client data plane set up again: the run-time firewall chains from
// scratch, every HTB tree brought to the current total caps in place, and
// the admission and shaping of each device with an active voucher or grant
// that is present.

#include <cstdint>

namespace quillet::quillet_portal {

// Called at start-up and on SIGHUP; the caller keeps two runs from
// overlapping. A chain that cannot be created, an unreadable database and
// a device that cannot be admitted or shaped are logged; any other failure
// throws.
// With trees false the HTB trees stay as they are: a rule file loaded
// again changes no tree, and on a slow board their rebuild would hold up
// the repair that follows.
void _setup_bandwidth_tree(bool trees = true);

// The rule file this release renders loaded first when the kernel does not
// run it as the portal's load put it there (an update, a failed earlier
// load, a flushed ruleset, a chain or table changed inside, the file loaded
// again by anything else), keeping the customers' entries and the units'
// bypass; then _setup_bandwidth_tree.
// The run-time chains and sets the load empties come back with it.
// A present device that kept its entry while the kernel stopped running
// the rules has its loss of access on record from the last moment the
// rules were found running (rules_found_running) before it is let through
// again; with no such moment (at start, nothing watched the rules), from
// the last moment its access is on record, as for an entry taken away.
// A load that fails after its loss records leaves them standing: its retry
// counts each loss from the moment they reach, so no second is given back
// twice.
// The trees are built again at the first run in the process and at the
// first after trees_due().
void _setup_data_plane();

// The operator changed the caps (SIGHUP): the next _setup_data_plane
// builds the trees again.
void trees_due();

// A check found the kernel running the rule file as loaded at at_ms (or
// later): a load after the rules stopped counts the loss of access from the
// last such moment. An earlier moment stored after a later one only bills
// less.
void rules_found_running(std::int64_t at_ms);

}  // namespace quillet::quillet_portal
