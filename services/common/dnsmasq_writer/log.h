#pragma once

// The library's logger, shared by its sources.

#include "platform/logging.h"

namespace quillet::dnsmasq_writer {

inline constexpr logging::Logger log("common.dnsmasq_writer");

}  // namespace quillet::dnsmasq_writer
