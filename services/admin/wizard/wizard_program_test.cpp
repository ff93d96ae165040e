// A first boot of the admin program through the wizard in a real browser,
// from a PC in a namespace of its own; nmcli is the stand-in, hostnamectl
// and ping the recording fakes. The portal program serves the banner the
// admin made live, and a second admin on a fresh state database takes the
// exported portal profile.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "admin/box_state.h"
#include "browser_script.h"
#include "client_grants/client_grants.h"
#include "fake_commands.h"
#include "fw_conf/fw_conf.h"
#include "ifmgr/nm_standin.h"
#include "netns.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/read_file.h"
#include "remote_units/remote_units.h"
#include "running_program.h"
#include "sandbox.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_admin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool pc_reaches(int port) { return testkit::reachable_from_netns("pc", "10.0.10.1", port); }

// One phase of the browser script, run from the PC; false with its output
// in report when it fails.
bool browser_phase(const std::vector<std::string>& args, std::string& report) {
  const auto r = testkit::run_browser_script("pc", QUILLET_BROWSER_TEST, args);
  report = r.out + r.err + r.error;
  return r.ok();
}

// Moves the state database and the banners aside under a suffix, so the
// next program starts on a fresh box.
void set_aside(const std::string& suffix) {
  for (const std::string name : {"state.db", "state.db-wal", "state.db-shm", "branding"}) {
    const fs::path from = fs::path("/var/lib/quillet") / name;
    if (fs::exists(from)) fs::rename(from, from.string() + suffix);
  }
}

TEST(AdminWizardProgram, ABrowserTakesAFreshBoxThroughTheWizardAndCarriesItsLookToAnother) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  ifmgr::testing::NmStandIn nm;
  state_db::init_db();
  client_grants::init();
  remote_units::init();
  testkit::add_lan_client("pc");
  ASSERT_TRUE(fw_conf::write_and_reload().ok);
  std::ofstream("/etc/hosts") << "127.0.0.1\tlocalhost\n127.0.1.1\told-name\n::1\tip6-localhost\n";
  // The ping answers late, so the browser sees the test page before its end.
  testkit::fake_reply("ping", {}, {0, "", "", 2500});
  // The uplink works before any profile of ours exists (as in the lab,
  // whose uplink has its address from the start).
  testkit::fake_reply("nmcli", {"-g", "GENERAL.STATE", "device", "show", "eth0"}, {0, "100 (connected)\n"});
  // A role stored before the wizard, which a board without a coin slot
  // cannot take.
  {
    auto conn = db::open_db(false);
    conn->execute("INSERT INTO config (key, value, updated_at) VALUES ('device_role', 'vendo', 1)");
    conn->commit();
  }
  // The installed tree is a checkout (in this mount namespace only; what
  // /opt holds stays in sight, this test's own build may live there).
  testkit::overlay_dir("/opt");
  fs::remove_all(CODE_ROOT);
  fs::create_directories(CODE_ROOT);
  std::ofstream(fs::path(CODE_ROOT) / "VERSION") << "1.0\n";
  ::setenv("GIT_COMMITTER_DATE", "2026-12-14 16:14:09 +0000", 1);
  for (const auto& args : std::vector<command::Argv>{{"init", "-q"}, {"add", "VERSION"}, {"commit", "-q", "-m", "Box release"}}) {
    command::Argv argv{"git", "-C", CODE_ROOT, "-c", "user.name=Lab", "-c", "user.email=lab@box"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(command::run(argv, 10s).ok()) << args[0];
  }

  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  const std::string profile = testkit::scratch_dir() + "/quillet-portal-profile.json";
  std::string report;
  {
    testkit::RunningProgram portal(testkit::build_path(QUILLET_PORTAL_PROGRAM));
    testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
    ASSERT_TRUE(pc_reaches(8080) && pc_reaches(80))
        << admin.output() << portal.output();
    EXPECT_TRUE(browser_phase({"first-boot", "http://10.0.10.1:8080", testkit::build_path(QUILLET_SCREENSHOT_DIR),
                               names.nodename, "http://10.0.10.1", profile},
                              report))
        << report << admin.output() << portal.output();
  }
  EXPECT_EQ(testkit::fake_calls("hostnamectl"), (std::vector<std::vector<std::string>>{{"set-hostname", "lab-box"}}));
  EXPECT_EQ(read_file("/etc/hosts"), "127.0.0.1\tlocalhost\n127.0.1.1\tlab-box\n::1\tip6-localhost\n");
  EXPECT_EQ(nm.names(), std::vector<std::string>{"quillet-wan-dhcp"});
  // The hub, as the finish step offered it (or as chosen on a board with a
  // coin slot).
  EXPECT_EQ(db::open_db(true)->execute("SELECT value FROM config WHERE key = 'device_role'").fetchone()->get_text("value"),
            "server");
  ASSERT_TRUE(fs::exists("/var/lib/quillet/branding/banner.png"));

  set_aside(".first");
  state_db::init_db();
  // The second box's uplink never comes up: its WAN step fails.
  testkit::fake_reply("nmcli", {"connection", "up"}, {4, "", "Error: activation failed"});
  {
    testkit::RunningProgram admin(testkit::build_path(QUILLET_ADMIN_PROGRAM));
    ASSERT_TRUE(pc_reaches(8080)) << admin.output();
    EXPECT_TRUE(browser_phase({"second-box", "http://10.0.10.1:8080", testkit::build_path(QUILLET_SCREENSHOT_DIR),
                               db::STATE_DB_PATH, profile},
                              report))
        << report << admin.output();
  }
  EXPECT_EQ(read_file("/var/lib/quillet/branding/banner.png"),
            read_file("/var/lib/quillet/branding.first/banner.png"));
  const auto name = db::open_db(true)
                        ->execute("SELECT value FROM config WHERE key = 'portal_business_name'")
                        .fetchone();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->get_text("value"), "Lab Shop");
}

}  // namespace
}  // namespace quillet::quillet_admin
