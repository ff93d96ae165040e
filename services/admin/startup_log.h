#pragma once

// The admin's logging set-up, and the start-up self-check that the live
// firewall's WAN-admin rule and the address the admin listens on agree.

#include <ostream>
#include <string>

namespace quillet::quillet_admin {

// The admin's lines at QUILLET_LOG_LEVEL (default INFO) on out (stdout by
// default); the libraries' warnings bare on stderr, their other lines
// dropped. Throws std::invalid_argument naming a value that is no level.
void setup_logging(std::ostream* out = nullptr, std::ostream* library_err = nullptr);

// Logs at most one line on how the live rule set and bind_host agree.
// Never throws.
void _log_wan_admin_consistency(const std::string& bind_host);

}  // namespace quillet::quillet_admin
