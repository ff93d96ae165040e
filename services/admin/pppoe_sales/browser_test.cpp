// The PPPoE, collections, sales and audit pages of the running admin
// program, driven by a real browser from a PC in a namespace of its own.
#include <gtest/gtest.h>

#include "browser_script.h"
#include "cash_pickups/cash_pickups.h"
#include "fake_commands.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "running_program.h"
#include "sandbox.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_admin {
namespace {

// Replaces a row already there, so it also overrides a default; state_db::init_db must have made
// the table first.
void set_config(const std::string& key, const std::string& value) {
  auto conn = db::open_db(false);
  conn->execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES (?, ?, 1)", {key, value});
  conn->commit();
}

// Records a sale made age_s seconds ago. It expires one day after its creation, so an older one is
// past its expiry while its status still says active. The amount goes into paid_coins as well, as
// if paid in ₱1 coins.
void sale(const std::string& code, const std::string& mac, std::int64_t age_s, std::int64_t pesos) {
  const std::int64_t created = clock::now() - age_s;
  auto conn = db::open_db(false);
  conn->execute("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, "
                "source, paid_pesos, paid_coins) VALUES (?, ?, 60, 1440, ?, ?, 'active', 'vend', ?, ?)",
                {code, mac, created, created + 86400, pesos, pesos});
  conn->commit();
}

TEST(AdminPppoeSalesPages, ABrowserRunsThePppoeCollectionSalesAndAuditPages) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  state_db::init_db();
  cash_pickups::init();
  set_config("wizard_completed", "1");
  // The three sales add up to 5 + 4 + 3 = 12 coins, the expected count in the ledger check at the
  // end.
  sale("VEND0001", "aa:00:00:00:00:01", 100, 5);
  // The comma and the leading "=" are characters that a CSV file or a spreadsheet gives a meaning
  // of their own.
  sale("VEND,02", "=cmd", 200, 4);
  // Three days old: outside a range of 24 hours, inside one of seven days.
  sale("VEND0003", "", 3 * 86400, 3);
  {
    // A printed card nobody has used yet: a sale of ₱0 all the same.
    auto conn = db::open_db(false);
    // It adds nothing to the coins but one to the number of sales.
    conn->execute("INSERT INTO vouchers (code, mac, minutes_total, validity_minutes, created_at, expires_at, status, "
                  "source, paid_pesos, paid_coins) VALUES ('CARD0001', '', 60, 1440, ?, ?, 'pending', 'batch', 0, 0)",
                  {clock::now() - 300, clock::now() + 86400});
    conn->commit();
  }
  testkit::add_lan_client("pc");
  // Stopped for the page and the save, running from then on.
  testkit::fake_reply("systemctl", {"is-active"}, {3, "inactive\n"}, 2);
  testkit::fake_reply("systemctl", {"is-active"}, {0, "active\n"});

  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  // Stops here when the program can't be reached, showing its own output instead of a browser
  // script's failure.
  ASSERT_TRUE(testkit::reachable_from_netns("pc", "10.0.10.1", 8080)) << admin.output();
  const auto r = testkit::run_browser_script(
      "pc", QUILLET_BROWSER_TEST,
      {"http://10.0.10.1:8080", testkit::build_path(QUILLET_SCREENSHOT_DIR), db::STATE_DB_PATH});
  EXPECT_TRUE(r.ok()) << r.out << r.err << r.error << admin.output();

  std::vector<std::vector<std::string>> calls = testkit::fake_calls("systemctl");
  // Status queries change nothing, so only the calls that act on a service are compared, in their
  // order.
  std::erase_if(calls, [](const auto& c) { return c.at(0) == "is-active"; });
  // Signals the unit's main process alone, not the other processes of the unit. The three expected
  // below stand beside the three account changes in the audit list: add, edit, delete.
  const std::vector<std::string> hup{"kill", "--kill-who=main", "-s", "HUP", "quillet-pppoe"};
  // The admin's start brings the box's dnsmasq file (none here) to its
  // render; everything after is the pages' own.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"restart", "dnsmasq"},
                                                          {"restart", "quillet-portal"},
                                                          {"enable", "quillet-pppoe"},
                                                          {"start", "quillet-pppoe"},
                                                          hup,
                                                          hup,
                                                          hup}));
  const auto ledger = cash_pickups::history();
  ASSERT_EQ(ledger.size(), 1u);
  // One coin fewer was counted than expected, and the ledger has to keep both numbers instead of
  // settling on one.
  EXPECT_EQ(ledger[0].expected_coins, 12);
  EXPECT_EQ(ledger[0].counted_coins, 11);
  EXPECT_EQ(ledger[0].note, "one coin short");
  auto conn = db::open_db(true);
  std::vector<std::string> actions;
  // Login entries are left out, so the list holds just what the pages' forms did, oldest first by
  // id.
  for (const auto& row : conn->execute("SELECT action FROM audit_log WHERE action NOT LIKE 'auth.%' ORDER BY id").fetchall())
    actions.push_back(*row.get_text("action"));
  EXPECT_EQ(actions, (std::vector<std::string>{"pppoe.config", "pppoe.account.add", "pppoe.account.edit",
                                               "pppoe.account.delete", "collection.record"}));
  // The program must also end cleanly when told to stop, with exit status 0.
  EXPECT_EQ(admin.stop(), 0);
}

}  // namespace
}  // namespace quillet::quillet_admin
