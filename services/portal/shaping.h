#pragma once

// A client's per-address data plane: the firewall mark its upload class is
// selected by, its tethering counters, and its download and upload classes.
// The kernel holds all of it; it is found again from the address alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet::quillet_portal {

// An integer setting; 0 when it has no integer value.
std::int64_t int_setting(std::string_view key);

// Installs (or installs again) the client's mark, counters and classes with
// the per-client caps of its segment. Firewall failures are logged and the
// later steps still done; an address that is no IPv4 text throws
// shaper::ShaperError before anything is installed.
void _apply_shaping(const std::optional<std::string>& client_ip);
// Removes them again; a client without them is no error.
void _remove_shaping(const std::optional<std::string>& client_ip);

}  // namespace quillet::quillet_portal
