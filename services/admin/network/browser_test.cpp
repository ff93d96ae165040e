// The admin program with the Network page in a real browser: forms, a LAN
// subnet change confirmed from the new address, and one left to expire and
// reverted by the session service.
#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "browser_script.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fake_commands.h"
#include "lan_revert/lan_revert.h"
#include "lan_staging/lan_staging.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "running_program.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_admin {
namespace {

// Only for keys that have a value: the result of get is dereferenced without a check.
std::string setting(const char* key) { return settings_store::get(key)->to_text(); }

TEST(NetworkPageInABrowser, FormsAndLanChanges) {
  // Comes first, because everything below changes addresses, files under /etc and the database.
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  state_db::init_db();
  std::filesystem::create_directories("/etc/dnsmasq.d");
  testkit::make_peer_netns("pc");
  testkit::add_veth("eth1", "pc0", "pc");
  testkit::set_address("eth1", "10.0.10.1/24");
  // The address the LAN moves to, ready for the browser to follow.
  testkit::set_address("eth1", "192.168.50.1/24");
  testkit::link_up("eth1");
  // The browser's side holds an address in both subnets, so it can reach the page before and after
  // the move.
  for (const auto& cidr : {"10.0.10.25/24", "192.168.50.25/24"})
    ASSERT_EQ(testkit::run_in_netns("pc", {"ip", "addr", "add", cidr, "dev", "pc0"}), 0);
  ASSERT_EQ(testkit::run_in_netns("pc", {"ip", "link", "set", "pc0", "up"}), 0);
  ASSERT_EQ(testkit::run_in_netns("pc", {"ip", "link", "set", "lo", "up"}), 0);
  {
    // The commit is needed for the admin program, started below, to see the row through its own
    // connection.
    auto conn = db::open_db(false);
    conn->execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES ('wizard_completed', '1', 1)");
    conn->commit();
  }
  std::filesystem::create_directories(std::filesystem::path(dnsmasq_writer::LEASE_FILE).parent_path());
  // Two leases, so that releasing one can be told apart from emptying the file.
  std::ofstream(dnsmasq_writer::LEASE_FILE) << "1700000000 02:00:00:00:00:0b 10.0.10.120 ben *\n"
                                               "1700000000 02:00:00:00:00:0c 10.0.10.121 cara *\n";

  // Set before the program starts, because a child takes its environment at launch. Listening on
  // all addresses lets both LAN addresses answer.
  setenv("QUILLET_ADMIN_HOST", "0.0.0.0", 1);
  testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  ASSERT_TRUE(testkit::reachable_from_netns("pc", "10.0.10.1", 8080)) << admin.output();
  // The script gets the old and new page addresses, a screenshot directory and the database path.
  const auto r = testkit::run_browser_script("pc", QUILLET_BROWSER_TEST,
                                             {"http://10.0.10.1:8080", "http://192.168.50.1:8080",
                                              testkit::build_path(QUILLET_SCREENSHOT_DIR), db::STATE_DB_PATH});
  ASSERT_TRUE(r.ok()) << r.out << r.err << r.error << admin.output();
  std::ostringstream leases;
  leases << std::ifstream(dnsmasq_writer::LEASE_FILE).rdbuf();
  EXPECT_EQ(leases.str(), "1700000000 02:00:00:00:00:0c 10.0.10.121 cara *\n") << "the released lease is gone";

  // The change left pending expires; the session service's pass reverts it.
  const auto pending = lan_staging::get_active();
  // Fatal when absent, since pending is dereferenced below.
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->new_, "192.168.60.0/24");
  EXPECT_EQ(setting("lan_subnet"), "192.168.60.0/24");
  // One past the deadline counts as expired without waiting for it. The deadline is copied into
  // the lambda.
  clock::set_now_source([deadline = pending->deadline] { return deadline + 1; });
  lan_revert::check_lan_revert();
  // Lifts the override so the rest does not run on shifted time.
  clock::set_now_source({});
  EXPECT_EQ(setting("lan_subnet"), "192.168.50.0/24");
  EXPECT_FALSE(lan_staging::get_active());
  const auto calls = testkit::fake_calls("systemctl");
  // Looks for the reboot anywhere among the recorded calls, so other systemctl calls may surround
  // it.
  EXPECT_NE(std::find(calls.begin(), calls.end(), std::vector<std::string>{"reboot"}), calls.end());
  // Stopped only now, so the revert is checked with the admin program still up; an exit code of 0
  // means it ended cleanly.
  EXPECT_EQ(admin.stop(), 0);
  unsetenv("QUILLET_ADMIN_HOST");
}

}  // namespace
}  // namespace quillet::quillet_admin
