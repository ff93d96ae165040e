/*
 * Stores one committed remote unit row as a test's segment, with its bandwidth caps.
 */
#include "test_segments.h"

#include <string>

#include "remote_units/remote_units.h"

namespace quillet::shaper::testing {

void add_segment(std::int64_t vlan, db::Value down, db::Value up) {
  remote_units::init();
  auto conn = db::open_db(false);
  conn->execute(
      "INSERT INTO remote_units (vlan, subnet, created_at, bw_total_down_kbps, bw_total_up_kbps) "
      "VALUES (?, ?, 0, ?, ?)",
      {vlan, "10.0." + std::to_string(vlan) + ".0/24", down, up});
  conn->commit();
}

}  // namespace quillet::shaper::testing
