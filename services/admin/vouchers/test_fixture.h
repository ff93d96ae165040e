#pragma once

// Shared set-up of the voucher, rate and grant tests: the portal's box
// fixture (real schema, fixed clock, ports, rule file) plus vouchers with
// chosen fields and query parameters from a map.

#include <map>
#include <optional>
#include <string>

#include "admin/vouchers/action.h"
#include "box_fixture.h"

namespace quillet::quillet_admin::testing {

using namespace box_fixture;

struct StoredVoucher {
  std::string code;
  std::string status = "pending";
  std::string mac;
  std::int64_t created_at = NOW - 3600;
  std::int64_t minutes_total = 60;
  std::int64_t minutes_used = 0;
  std::int64_t validity_minutes = 120;
  std::optional<std::int64_t> first_used_at;
  std::int64_t expires_at = NOW + 86400;
  std::int64_t paid_pesos = 0;
  std::optional<std::int64_t> last_seen_at;
  std::string source = "batch";
};

inline void put_voucher(const StoredVoucher& v) {
  sql("INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, shelf_life_minutes, "
      "created_at, first_used_at, last_seen_at, expires_at, status, source, paid_pesos, paid_coins) "
      "VALUES (?, ?, ?, ?, ?, 1440, ?, ?, ?, ?, ?, ?, ?, 0)",
      {v.code, v.mac, v.minutes_total, v.minutes_used, v.validity_minutes, v.created_at, v.first_used_at,
       v.last_seen_at, v.expires_at, v.status, v.source, v.paid_pesos});
}

inline std::int64_t count_rows(const std::string& table_and_condition, const db::Params& params = {}) {
  auto conn = db::open_db(true);
  // callers pass the tests' own literals
  return *(*conn->execute("SELECT COUNT(*) FROM " + table_and_condition, params).fetchone())[0].as_int();
}

inline QueryLookup query_of(std::map<std::string, std::string> params) {
  return [params = std::move(params)](const std::string& name) -> std::optional<std::string> {
    const auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
}

// The audit details an outcome carries, as compact JSON.
inline std::string details(const ActionOutcome& o) { return o.audit ? o.audit->details.dump() : "no audit"; }

// The box's local time in a zone without daylight saving (UTC+8).
inline void manila_time() {
  setenv("TZ", "Asia/Manila", 1);
  tzset();
}

}  // namespace quillet::quillet_admin::testing
