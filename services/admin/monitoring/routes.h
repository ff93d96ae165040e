#pragma once

#include <nlohmann/json.hpp>

// The HTTP routes of the admin's monitoring. The admin calls the
// registration where these routes stand in its table.

namespace quillet::quillet_admin {

struct Admin;

// GET /dashboard, /api/wan-throughput, /api/network-status, /api/traffic,
// /api/history, /api/stats, /traffic, /api/network/devices,
// /api/network/sub-vendos, in this order.
void register_monitoring_routes(Admin& admin);

// The dashboard's record. Blocks for the health summary's CPU sample and
// the clock and collision reads.
nlohmann::ordered_json load_dashboard_data();

}  // namespace quillet::quillet_admin
