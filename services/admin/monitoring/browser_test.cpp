// The admin program serving the dashboard and the traffic page to a real
// browser on a PC in its own namespace, whose address has a shaping class.
#include <gtest/gtest.h>

#include "box_fixture.h"
#include "browser_script.h"
#include "fw_rules/fw_rules.h"
#include "netns.h"
#include "platform/db.h"
#include "running_program.h"
#include "sandbox.h"
#include "shaper/shaper.h"
#include "state_db/state_db.h"
#include "traffic_samples/traffic_samples.h"
#include "tree_paths.h"

namespace quillet::quillet_admin {
namespace {

TEST(MonitoringPages, DashboardChartsAndTrafficTableInABrowser) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  state_db::init_db();
  traffic_samples::init();
  testkit::add_lan_client("pc");
  testkit::add_veth("eth0", "wan0");
  testkit::link_up("eth0");
  // The PC is a shaped client: what the admin sends it counts in its class,
  // which its mark rule (by its MAC) chooses.
  testkit::run_in_netns("pc", {"/usr/sbin/ip", "link", "set", "pc0", "address", "02:00:00:00:00:25"});
  box_fixture::load_rule_file();
  fw_rules::reset_client_mark_chain();
  fw_rules::add_client_mark("10.0.10.25", "02:00:00:00:00:25", shaper::class_minor_for_ip("10.0.10.25"));
  shaper::setup_root_qdiscs(100000, 100000);
  shaper::add_client_class("10.0.10.25", 50000, 50000);

  auto conn = db::open_db(false);
  conn->execute("INSERT INTO config (key, value, updated_at) VALUES ('wizard_completed', '1', 1)");
  const std::int64_t now = std::time(nullptr);
  for (int i = 0; i < 5; ++i)
    conn->execute("INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, created_at, "
                  "expires_at, status, source, paid_pesos, paid_coins) VALUES (?, '', 60, 0, 120, ?, ?, 'active', "
                  "'vend', 5, 5)",
                  {"SOLD" + std::to_string(i), now - 86400 * i, now + 3600});
  conn->commit();
  conn->close();
  for (int i = 0; i < 5; ++i)
    traffic_samples::record_sample(600000 * (i + 1), 200000, 1, 10, 50, 3, static_cast<double>(now - 600 + 60 * i));

  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  ASSERT_TRUE(testkit::reachable_from_netns("pc", "10.0.10.1", 8080)) << admin.output();
  const auto r = testkit::run_browser_script(
      "pc", QUILLET_BROWSER_TEST,
      {"http://10.0.10.1:8080", testkit::build_path(QUILLET_SCREENSHOT_DIR), db::STATE_DB_PATH, "10.0.10.25"});
  EXPECT_TRUE(r.ok()) << r.out << r.err << r.error << admin.output();
  EXPECT_EQ(admin.stop(), 0);
}

}  // namespace
}  // namespace quillet::quillet_admin
