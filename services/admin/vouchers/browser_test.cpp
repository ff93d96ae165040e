// The voucher list, print sheets and rate card of the running admin program,
// driven by a real browser from a PC in a namespace of its own, with the
// running portal beside it: a code logged out at the portal is last seen
// when it was on the wall clock, while the span clock stands apart; a code
// revoked in the admin is refused at the portal, and the PC's pass, mark
// rule and shaping class are gone.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "browser_script.h"
#include "client_grants/client_grants.h"
#include "fw_conf/fw_conf.h"
#include "netns.h"
#include "older_span_file.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/db.h"
#include "remote_units/remote_units.h"
#include "running_program.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_admin {
namespace {

using namespace std::chrono_literals;

const std::string LIVE_CODE = "LIVE2345";
// As the router API may store a remote unit's code.
const std::string ODD_CODE = "ESP/50%?#";

std::string tool(const command::Argv& argv) {
  const auto r = command::run(argv, 10s);
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

void active_voucher(const std::string& code, const std::string& mac, const std::string& client_ip,
                    std::int64_t minutes_used, std::int64_t minutes_total, std::int64_t validity) {
  const std::int64_t now = clock::now();
  auto conn = db::open_db(false);
  conn->execute("INSERT INTO vouchers (code, mac, client_ip, minutes_total, minutes_used, validity_minutes, "
                "created_at, first_used_at, expires_at, status, source, paid_pesos, paid_coins) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'active', 'vend', 5, 5)",
                {code, mac, client_ip, minutes_total, minutes_used, validity, now - 600, now - 600, now + 6600});
  conn->commit();
}

// Places this boot's span clock an hour behind the wall clock, as when the
// clock was put right after the services first read it.
void span_clock_an_hour_behind() {
  const std::int64_t an_hour_behind_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      3'600'000;
  testkit::write_older_span_file(testkit::this_boot(), an_hour_behind_ms - testkit::since_boot_ms(),
                                 an_hour_behind_ms);
  clock::_forget_span_placement();
}

db::Value column(const std::string& sql, const db::Params& params) {
  const auto row = db::open_db(true)->execute(sql, params).fetchone();
  return row ? (*row)[0] : db::Value("<no row>");
}

TEST(AdminVoucherPages, ABrowserIssuesPrintsExtendsRevokesAndTogglesAndThePortalRefusesTheRevokedCode) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  span_clock_an_hour_behind();
  state_db::init_db();
  client_grants::init();
  remote_units::init();
  {
    auto conn = db::open_db(false);
    conn->execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES ('wizard_completed', '1', 1)");
    conn->commit();
  }
  settings_store::set_value("device_role", "vendo");
  settings_store::set_value("portal_business_name", "Kanto WiFi");
  testkit::add_lan_client("pc");
  ASSERT_TRUE(fw_conf::write_and_reload().ok);
  const std::string pc_mac =
      nlohmann::json::parse(tool({"ip", "-n", "pc", "-j", "link", "show", "pc0"}))[0]["address"].get<std::string>();
  testkit::plant_neighbour("10.0.10.25", pc_mac, "eth1");
  active_voucher(LIVE_CODE, pc_mac, "10.0.10.25", 0, 60, 120);
  // A remote unit's code stored without a validity bound, partly used.
  active_voucher(ODD_CODE, "", "", 90, 1440, 0);
  // Time a remote unit sold, for the Remote units page.
  client_grants::create_grant(db::Value(11), "unit-ab12", {.limit_uptime_s = 3600});

  // The portal admits and shapes the PC of the active voucher as it starts.
  testkit::RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
  ASSERT_TRUE(portal.wait_for("tc reconcile: re-shaped 1 active vouchers")) << portal.output();
  ASSERT_NE(tool({"/usr/sbin/nft", "list", "set", "inet", "quillet", "authorized_macs"}).find(pc_mac),
            std::string::npos);
  // Its class is given once the reconcile has let the admissions go.
  ASSERT_TRUE(testkit::wait_until(
      [&] { return tool({"/usr/sbin/tc", "class", "show", "dev", "eth1"}).find("class htb 1:19 ") != std::string::npos; },
      std::chrono::seconds(10)));

  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  ASSERT_TRUE(testkit::reachable_from_netns("pc", "10.0.10.1", 8080)) << admin.output();
  const auto r = testkit::run_browser_script("pc", QUILLET_BROWSER_TEST,
                                             {"http://10.0.10.1:8080", "http://10.0.10.1",
                                              testkit::build_path(QUILLET_SCREENSHOT_DIR), db::STATE_DB_PATH,
                                              LIVE_CODE, ODD_CODE});
  ASSERT_TRUE(r.ok()) << r.out << r.err << r.error << admin.output();

  EXPECT_EQ(tool({"/usr/sbin/nft", "list", "set", "inet", "quillet", "authorized_macs"}).find(pc_mac),
            std::string::npos);
  EXPECT_EQ(tool({"/usr/sbin/nft", "list", "chain", "inet", "quillet", "client_mark"}).find("10.0.10.25"),
            std::string::npos);
  EXPECT_EQ(tool({"/usr/sbin/tc", "class", "show", "dev", "eth1"}).find("class htb 1:19 "), std::string::npos);
  EXPECT_NE(portal.output().find("\"POST /api/voucher/connect HTTP/1.1\" 403"), std::string::npos)
      << portal.output();

  const std::string extended = r.out.substr(r.out.rfind("extended ") + 9, 8);
  const std::string custom = r.out.substr(r.out.rfind("custom ") + 7, 8);
  // Issued and extended with the optional numbers left empty: their defaults.
  EXPECT_EQ(column("SELECT minutes_total || ' ' || paid_pesos FROM vouchers WHERE code = ?", {custom}),
            db::Value("25 0"));
  EXPECT_EQ(column("SELECT status FROM vouchers WHERE code = ?", {LIVE_CODE}), db::Value("revoked"));
  EXPECT_EQ(column("SELECT status FROM vouchers WHERE code = ?", {ODD_CODE}), db::Value("revoked"));
  EXPECT_EQ(column("SELECT minutes_total FROM vouchers WHERE code = ?", {extended}), db::Value(45));
  EXPECT_EQ(column("SELECT paid_pesos FROM vouchers WHERE code = ?", {extended}), db::Value(5));
  EXPECT_EQ(column("SELECT COUNT(*) FROM vouchers WHERE source = 'batch' AND status = 'pending'", {}), db::Value(50));
  EXPECT_EQ(column("SELECT active FROM rates WHERE coins = 5", {}), db::Value(0));
  std::vector<std::string> audited;
  for (const auto& row : db::open_db(true)
                             ->execute("SELECT action || ' ' || target_id FROM audit_log "
                                       "WHERE action NOT LIKE 'auth.%' ORDER BY id")
                             .fetchall())
    audited.push_back(*row[0].as_text());
  const std::string rate_id = std::to_string(*column("SELECT id FROM rates WHERE coins = 5", {}).as_int());
  EXPECT_EQ(audited, (std::vector<std::string>{"voucher.batch 50 vouchers", "voucher.extend " + extended,
                                               "voucher.revoke " + LIVE_CODE, "voucher.revoke " + ODD_CODE,
                                               "voucher.custom " + custom, "voucher.extend " + custom,
                                               "rate.toggle " + rate_id}));
  EXPECT_EQ(admin.stop(), 0);
  EXPECT_EQ(portal.stop(), 0);
}

}  // namespace
}  // namespace quillet::quillet_admin
