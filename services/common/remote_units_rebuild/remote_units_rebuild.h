#pragma once

// Rebuilding what depends on the set of segments after the operator changed
// it: the VLAN interfaces, the dnsmasq file and the nftables rule file.

#include "platform/result.h"

namespace quillet::remote_units {

// reconcile(), then dnsmasq_writer::write_and_reload(), then
// fw_conf::write_and_reload() whatever the dnsmasq step gave. The error of
// a failure begins with "dnsmasq: " or "nft: " (dnsmasq's when both fail).
// The rule reload empties the run-time firewall state: callers restart the
// portal afterwards.
OpResult rebuild_all();

}  // namespace quillet::remote_units
