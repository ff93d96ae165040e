/*
 * Defines the logger through which the VLAN profile code reports changes.
 */
#pragma once

#include "platform/logging.h"

namespace quillet::pppoe_server_conf {

inline constexpr logging::Logger log{"common.pppoe_server_conf"};

}  // namespace quillet::pppoe_server_conf
