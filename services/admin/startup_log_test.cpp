/*
 * Tests the admin's logging levels, the storing of the device code and the WAN-admin consistency
 * check. The last two need the sandbox, because they remount a directory, create interfaces and
 * load real firewall rules, and are skipped without it. The consistency tests share a fixture that
 * prepares the database and two interfaces; each then changes settings or addresses, reloads the
 * rules where wanted, and compares the logged lines.
 */
#include "admin/startup_log.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "state_db/state_db.h"
#include "fake_commands.h"
#include "fw_conf/fw_conf.h"
#include "fw_rules/test_seams.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/db.h"
#include "platform/read_file.h"
#include "remote_units/remote_units.h"
#include "sandbox.h"

namespace quillet::quillet_admin {
namespace {

TEST(AdminLogging, LevelComesFromTheEnvironment) {
  const struct {
    const char* level;  // nullptr: unset
    bool debug_written;
    bool info_written;
  } cases[] = {{nullptr, false, true}, {"debug", true, true}, {"Warning", false, false}};
  // Covers unset, lower-case and mixed-case values, so the level is matched without regard to
  // case. The warning line must appear at each of these levels.
  for (const auto& c : cases) {
    if (c.level)
      setenv("QUILLET_LOG_LEVEL", c.level, 1);
    else
      unsetenv("QUILLET_LOG_LEVEL");
    std::ostringstream out;
    setup_logging(&out);
    logging::debug("a debug line");
    logging::info("an info line");
    logging::warning("a warning line");
    const std::string text = out.str();
    EXPECT_EQ(text.find(" DEBUG a debug line\n") != std::string::npos, c.debug_written) << text;
    EXPECT_EQ(text.find(" INFO an info line\n") != std::string::npos, c.info_written) << text;
    EXPECT_NE(text.find(" WARNING a warning line\n"), std::string::npos) << text;
  }
  // The message names the value in upper case, so "verbose" is reported as 'VERBOSE'. A variable
  // set to nothing is an error too, unlike an unset one.
  const struct {
    const char* value;
    const char* named;
  } bad[] = {{"verbose", "'VERBOSE'"}, {"", "''"}};
  for (const auto& b : bad) {
    setenv("QUILLET_LOG_LEVEL", b.value, 1);
    try {
      setup_logging();
      FAIL() << "accepted " << b.value;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(b.named), std::string::npos) << e.what();
    }
  }
  // The environment belongs to the whole process, so a bad level left here would reach later
  // tests.
  unsetenv("QUILLET_LOG_LEVEL");
}

// A board with no usable hardware identity: the code is a random one, stored
// before the admin serves; when it cannot be stored, one error line and no
// exception, so the admin still starts.
TEST(AdminDeviceCode, IsStoredAtStartOrItsFailureLogged) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  namespace fs = std::filesystem;
  // The probe looks under an empty scratch root, so the hardware of the machine running the test
  // cannot supply a code.
  const qlt_id::Probe bare{testkit::scratch_dir() + "/no-hardware", "x86_64"};
  fs::create_directories(bare.root + "/sys/class/net");
  fs::create_directories(bare.root + "/proc");
  std::ofstream(bare.root + "/proc/mounts") << "";
  {
    testkit::LogCapture log;
    _ensure_device_code(bare);
    EXPECT_TRUE(std::regex_match(read_file(qlt_id::QLT_ID_PATH), std::regex("QLT-[0-9A-F]{6}-[0-9A-F]{6}\\n?")))
        << read_file(qlt_id::QLT_ID_PATH);
    EXPECT_FALSE(log.contains("device code")) << log.text();
  }

  // The stored code has to go first, or the second call would find it and have nothing to write.
  fs::remove(qlt_id::QLT_ID_PATH);
  // A read-only mount makes the write fail even for root, which file permissions would not.
  ASSERT_EQ(::mount(nullptr, "/etc/quillet", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  testkit::LogCapture log;
  EXPECT_NO_THROW(_ensure_device_code(bare));
  EXPECT_FALSE(fs::exists(qlt_id::QLT_ID_PATH));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0].rfind("ERROR device code could not be generated: ", 0), 0u) << lines[0];
}

// The live firewall against the address the admin listens on.
class WanAdminConsistency : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db();
    remote_units::init();
    testkit::add_veth("eth0", "eth0-p");
    testkit::add_veth("eth1", "eth1-p");
  }
  // Writes the setting straight to the config table, replacing an existing row. The firewall is
  // not touched, so a test can make the settings and the live rules disagree.
  static void set_config(const std::string& key, const std::string& value) {
    auto conn = db::open_db(false);
    conn->execute("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES (?, ?, 1)", {key, value});
    conn->commit();
  }
  // The rule set as it is rendered now, loaded into the kernel.
  static void load_rules() { ASSERT_TRUE(fw_conf::write_and_reload().ok); }
  // The admin's own lines of one check.
  static std::vector<std::string> check(const std::string& bind_host) {
    testkit::LogCapture log;
    _log_wan_admin_consistency(bind_host);
    std::vector<std::string> own;
    // Other code run during the check may log as well; only lines naming quillet-admin count.
    for (const auto& line : log.lines())
      if (line.find("quillet-admin") != std::string::npos) own.push_back(line);
    return own;
  }
};

const std::string STALE_RULE =
    "WARNING quillet-admin: WAN-ADMIN MISMATCH — nftables accepts 8080 from 192.168.1.0/24, but this process is bound "
    "to 10.0.10.1 only, so nothing is listening on the WAN address (connections will hang or refuse). Cause: the rule "
    "was written while WAN admin was warranted, but it isn't now. Fix: enable it (admin System page, or set "
    "wan_admin_enabled=1) and restart quillet-admin — or regenerate nftables to drop the stale rule.";

TEST_F(WanAdminConsistency, ARuleInTheLiveFirewall) {
  set_config("wan_admin_enabled", "1");
  testkit::wan_address("192.168.1.20/24");
  load_rules();
  EXPECT_EQ(check("10.0.10.1"), std::vector<std::string>{STALE_RULE});
  // Still stale once the setting is off again: the live rule set counts.
  set_config("wan_admin_enabled", "0");
  // load_rules() is not called again after the setting changed, so the kernel still holds the rule
  // and the warning is the same.
  EXPECT_EQ(check("10.0.10.1"), std::vector<std::string>{STALE_RULE});
  const std::vector<std::string> reachable = {
      "INFO quillet-admin: WAN admin reachable — nft accepts 8080 from 192.168.1.0/24 and we are bound 0.0.0.0."};
  // With the rule present and a wide bind, the outcome is the same whether the setting is on or
  // off.
  EXPECT_EQ(check("0.0.0.0"), reachable);
  set_config("wan_admin_enabled", "1");
  EXPECT_EQ(check("0.0.0.0"), reachable);
}

TEST_F(WanAdminConsistency, NoRuleWhileWanAdminIsMeantToBeOpen) {
  load_rules();  // WAN admin off: no rule
  EXPECT_TRUE(check("0.0.0.0").empty());
  EXPECT_TRUE(check("10.0.10.1").empty());

  testkit::wan_address("192.168.1.20/24");
  EXPECT_TRUE(check("0.0.0.0").empty()) << "not meant open without the setting or a degraded LAN";
  // The fixture creates only eth0 and eth1, so eth2 does not exist and the LAN counts as degraded.
  // That alone makes WAN admin meant to be open, with the setting still off.
  set_config("lan_iface", "eth2");  // missing: degraded
  const auto lines = check("0.0.0.0");
  ASSERT_EQ(lines.size(), 1u);
  // Only the beginning is compared, because the line goes on with a path that depends on where the
  // code is installed.
  EXPECT_EQ(lines[0].rfind("WARNING quillet-admin: WAN-ADMIN MISMATCH — WAN admin is meant to be open (degraded) and "
                           "this process is bound 0.0.0.0, but nftables has no accept rule for 8080, so the firewall "
                           "will drop those connections. The ruleset is stale. Fix: regenerate it — ",
                           0),
            0u)
      << lines[0];
  // With the LAN port back, the setting is the only reason left, so the message must now say
  // enabled instead of degraded.
  set_config("lan_iface", "eth1");
  set_config("wan_admin_enabled", "1");
  // A narrow bind gets the missing-rule warning too: that branch does not look at the bind
  // address.
  const auto enabled = check("10.0.10.1");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_NE(enabled[0].find("meant to be open (enabled) and this process is bound 10.0.10.1,"), std::string::npos);

  testkit::fake_reset();  // the WAN port lost its address: not meant open
  testkit::wan_address("");
  EXPECT_TRUE(check("0.0.0.0").empty());
}

// The rule is loaded and the bind is narrow, which would give STALE_RULE if the rule set could be
// read. Silence therefore shows that the unknown state is respected.
TEST_F(WanAdminConsistency, AnUnreadableRuleSetIsSilence) {
  set_config("wan_admin_enabled", "1");
  testkit::wan_address("192.168.1.20/24");
  load_rules();
  // Comes after load_rules(), which has to succeed first.
  fw_test::hide_sbin();
  testkit::LogCapture log;
  _log_wan_admin_consistency("10.0.10.1");
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("quillet-admin"), std::string::npos) << line;
}

}  // namespace
}  // namespace quillet::quillet_admin
