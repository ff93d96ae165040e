#pragma once

#include <string>
#include <string_view>

namespace quillet::quillet_api {

inline constexpr const char* WAN_IFACE = "eth0";
inline constexpr const char* LOGGER_NAME = "quillet_api";

// QUILLET_API_HOST when set and not empty, else "0.0.0.0".
std::string bind_host();
// Every line of the process on stdout, with the logger's name. The level
// comes from QUILLET_LOG_LEVEL in any case; a name it does not know is INFO.
void _setup_logging();
// The grant tables; a failure is logged, never raised.
void _init_schema();
// Inserts the drop of TCP 8728 from the WAN at the head of the input chain
// unless the chain has it. Never reloads the rule set; never raises.
void _ensure_wan_drop();
// Whether an `nft list chain` listing holds a rule that drops every TCP
// connection to 8728 arriving on the WAN interface.
bool wan_drop_in_listing(std::string_view listing);

// Start-up, serving until SIGTERM or SIGINT, shutdown. The exit status.
int main_();

}  // namespace quillet::quillet_api
