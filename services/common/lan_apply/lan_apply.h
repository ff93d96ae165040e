#pragma once

// Brings the data plane in line with the interface that really serves the
// primary LAN: on a network event it compares the interface deployed in the
// managed dnsmasq file (and the live WAN-admin rule) with what is wanted now
// and, when they differ, re-renders the rule file and the dnsmasq file and
// restarts the portal and the admin. Keeps nothing between runs.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "ifmgr/ifmgr.h"

namespace quillet::lan_apply {

// The LAN record of ensure_primary_lan with whether this run re-rendered
// (also when a re-render step failed).
struct LanResult : ifmgr::LanState {
  bool changed = false;
};

// ensure_primary_lan raised: nothing else was done.
struct ErrorResult {
  bool changed = false;
  std::string error;
};

using Result = std::variant<LanResult, ErrorResult>;

// Never throws.
Result reconcile(bool force = false);

// The trimmed value of the first "interface=" line of the managed dnsmasq
// file; no value when the file is missing or unreadable, has no such line or
// the value is empty. Throws std::runtime_error when the file is not UTF-8.
std::optional<std::string> deployed_primary_iface();

// (drifted, why): the WAN admin is wanted but its accept rule is missing
// from the live rule set, or admits another subnet. Never throws.
std::pair<bool, std::string> _wan_admin_drift();

}  // namespace quillet::lan_apply
