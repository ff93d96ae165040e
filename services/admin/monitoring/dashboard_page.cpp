// The dashboard's record: sales and vouchers, the box's health, the
// segment count, the WAN collision check and the clock, built afresh for
// every page.

#include "admin/filters.h"
#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/routes.h"
#include "admin/system/system.h"
#include "remote_units/remote_units.h"

namespace quillet::quillet_admin {
namespace {

// Absent text becomes JSON null, so the key stays in the record and a reader can tell "no value"
// from an empty string.
json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

json collision_json(const WanCollision& c) {
  // Made an array at the start: with no conflicts the page gets [] and not null, which a
  // default-constructed json would give.
  json conflicts = json::array();
  for (const auto& conflict : c.conflicts) conflicts.push_back({{"label", conflict.label}, {"subnet", conflict.subnet}});
  return {{"collision", c.collision},
          {"wan_ip", optional_text(c.wan_ip)},
          {"wan_subnet", optional_text(c.wan_subnet)},
          {"conflicts", std::move(conflicts)}};
}

}  // namespace

// Gathers the sales first, then uptime and health, then the segment count; the WAN check and the
// clock are read while the result is put together. The health step may sleep for its CPU sample
// and the clock step may run a process, so callers must hold no lock that others wait for.
json load_dashboard_data() {
  const DashboardSales sales = _load_dashboard_sales();
  json recent = json::array();
  for (const auto& v : sales.recent)
    recent.push_back({{"code", v.code},
                      {"mac", v.mac},
                      {"status", v.status},
                      {"minutes_total", v.minutes_total},
                      {"minutes", format_duration(v.minutes_total)},
                      {"paid_pesos", v.paid_pesos},
                      {"paid_coins", v.paid_coins},
                      {"created", v.created}});
  json system = {{"uptime", fmt_duration_short(read_uptime_seconds())}};
  // Merges the health keys in after "uptime"; json is the ordered kind, so this is also their
  // order in the output.
  system.update(json(_system_health()));
  std::int64_t sub_vendo_count = 0;
  // A failed listing leaves the count at 0, so the page still loads; 0 therefore means either no
  // units or no answer.
  try {
    sub_vendo_count = static_cast<std::int64_t>(remote_units::list_all().size());
  } catch (const std::exception&) {
  }
  return {{"sales_today_count", sales.sales_today_count},
          {"sales_today_pesos", sales.sales_today_pesos},
          {"sales_lifetime_count", sales.sales_lifetime_count},
          {"sales_lifetime_pesos", sales.sales_lifetime_pesos},
          {"active_sessions", sales.active_sessions},
          {"paused_sessions", sales.paused_sessions},
          {"recent", std::move(recent)},
          {"system", std::move(system)},
          {"sub_vendo_count", sub_vendo_count},
          {"wan_collision", collision_json(_wan_lan_collision())},
          {"factory_api_password", _factory_api_password()},
          {"clock", read_clock_status()}};
}

}  // namespace quillet::quillet_admin
