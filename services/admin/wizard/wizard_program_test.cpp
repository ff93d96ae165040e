// A first boot of the admin program through the wizard in a real browser,
// from a PC in a namespace of its own; nmcli is the stand-in, hostnamectl
// and ping the recording fakes.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <fstream>

#include "coin/state_db.h"
#include "fake_commands.h"
#include "ifmgr/nm_standin.h"
#include "netns.h"
#include "platform/command.h"
#include "platform/read_file.h"
#include "running_program.h"
#include "sandbox.h"

namespace quillet::quillet_admin {
namespace {

using namespace std::chrono_literals;

TEST(AdminWizardProgram, ABrowserTakesAFreshBoxThroughTheWizard) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  ifmgr::testing::NmStandIn nm;
  quillet_coin::init_db();
  testkit::make_peer_netns("pc");
  testkit::add_veth("eth1", "pc0", "pc");
  testkit::set_address("eth1", "10.0.10.1/24");
  testkit::link_up("eth1");
  for (const auto& argv : std::vector<std::vector<std::string>>{{"ip", "addr", "add", "10.0.10.25/24", "dev", "pc0"},
                                                                 {"ip", "link", "set", "pc0", "up"},
                                                                 {"ip", "link", "set", "lo", "up"}})
    ASSERT_EQ(testkit::run_in_netns("pc", argv), 0);
  std::ofstream("/etc/hosts") << "127.0.0.1\tlocalhost\n127.0.1.1\told-name\n::1\tip6-localhost\n";

  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  testkit::RunningProgram admin(QUILLET_ADMIN_PROGRAM);
  ASSERT_TRUE(testkit::wait_until([] {
    return command::run({"ip", "netns", "exec", "pc", "/usr/bin/python3", "-c",
                         "import socket;socket.create_connection(('10.0.10.1',8080),1)"},
                        5s)
        .ok();
  })) << admin.output();
  const auto r = command::run({"ip", "netns", "exec", "pc", "/usr/bin/python3", QUILLET_BROWSER_TEST,
                               "http://10.0.10.1:8080", QUILLET_SCREENSHOT_DIR, names.nodename},
                              240s);
  EXPECT_TRUE(r.ok()) << r.out << r.err << r.error << admin.output();
  EXPECT_EQ(testkit::fake_calls("hostnamectl"), (std::vector<std::vector<std::string>>{{"set-hostname", "lab-box"}}));
  EXPECT_EQ(read_file("/etc/hosts"), "127.0.0.1\tlocalhost\n127.0.1.1\tlab-box\n::1\tip6-localhost\n");
  EXPECT_EQ(nm.names(), std::vector<std::string>{"quillet-wan-dhcp"});
}

}  // namespace
}  // namespace quillet::quillet_admin
