// The operator's pages read as words in a real browser, on a desktop and a
// phone: a segment's speed caps, the vouchers, the traffic, the lockouts,
// the audit log and the sales, each with the rows that used to show stored
// keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "abuse/abuse.h"
#include "browser_script.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "running_program.h"
#include "sandbox.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_admin {
namespace {

void sql(const std::string& statement, const db::Params& params = {}) {
  auto conn = db::open_db(false);
  conn->execute(statement, params);
  conn->commit();
}

void voucher(const std::string& code, const std::string& source, std::int64_t pesos, bool used) {
  const std::int64_t now = clock::now();
  sql("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, first_used_at, expires_at, "
      "status, source, paid_pesos, paid_coins) VALUES (?, '', 60, 1440, ?, ?, ?, ?, ?, ?, ?)",
      {code, now - 600, used ? db::Value(now - 300) : db::Value(), now + 86400, used ? "active" : "pending", source,
       pesos, source == "vend" ? pesos : 0});
}

TEST(AdminWordsInABrowser, PagesReadAsWordsOnADesktopAndAPhone) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  state_db::init_db();
  sql("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES ('wizard_completed', '1', 1)");
  voucher("VEND2345", "vend", 5, true);
  voucher("BTCH2345", "batch", 0, false);
  voucher("CUST2345", "custom", 20, true);
  // Paid and handed out, not used yet: no sale so far.
  voucher("WAIT2345", "custom", 50, false);
  abuse::manual_lock("mac:02:00:00:00:00:0c", 60);
  // A device on the LAN that holds no voucher.
  std::filesystem::create_directories(std::filesystem::path(dnsmasq_writer::LEASE_FILE).parent_path());
  std::ofstream(dnsmasq_writer::LEASE_FILE) << "1700000000 02:00:00:00:00:0b 10.0.10.120 ben *\n";
  testkit::add_lan_client("pc");

  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  ASSERT_TRUE(testkit::reachable_from_netns("pc", "10.0.10.1", 8080)) << admin.output();
  // The admin made its tables at start: a segment with the global caps
  // (5 Mbps per client) and an update check in the audit log.
  sql("INSERT INTO remote_units (vlan, subnet, created_at) VALUES (12, '10.0.12.0/24', 1)");
  sql("INSERT INTO audit_log (ts_unix, actor, action, target_kind, target_id, details_json, ip) "
      "VALUES (?, 'owner', 'system.ota.check', 'ota', NULL, NULL, '10.0.10.25')",
      {clock::now() - 60});
  const auto r = testkit::run_browser_script(
      "pc", QUILLET_BROWSER_TEST,
      {"http://10.0.10.1:8080", testkit::build_path(QUILLET_SCREENSHOT_DIR), db::STATE_DB_PATH});
  EXPECT_TRUE(r.ok()) << r.out << r.err << r.error << admin.output();
  EXPECT_EQ(admin.stop(), 0);
}

}  // namespace
}  // namespace quillet::quillet_admin
