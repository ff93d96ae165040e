#pragma once

// The admin's logging set-up, the device code made before the first page
// shows it, and the start-up self-check that the live firewall's WAN-admin
// rule and the address the admin listens on agree.

#include <ostream>
#include <string>

#include "qlt_id/qlt_id.h"

namespace quillet::quillet_admin {

// The admin's lines at QUILLET_LOG_LEVEL (default INFO) on out (stdout by
// default); the libraries' warnings there too, with time and level (a
// tool's complaint reads as a line of the log), their other lines dropped. Throws std::invalid_argument naming a value that is no level.
void setup_logging(std::ostream* out = nullptr);

// Brings the device code file in line (qlt_id::read_or_generate). A failure
// is logged and the pages keep their placeholder. Never throws.
void _ensure_device_code(const qlt_id::Probe& probe = {});

// Logs at most one line on how the live rule set and bind_host agree.
// Never throws.
void _log_wan_admin_consistency(const std::string& bind_host);

}  // namespace quillet::quillet_admin
