#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fake_commands.h"
#include "log_capture.h"
#include "platform/db.h"
#include "remote_units/remote_units.h"
#include "static_leases/static_leases.h"
#include "settings_store/settings_store.h"
#include "test_fixture.h"

namespace quillet::dnsmasq_writer {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

const std::string TEMP = std::string(MANAGED_PATH) + ".tmp";

class Write : public testing::WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    fs::create_directories("/etc/dnsmasq.d");
    fs::remove(MANAGED_PATH);
    fs::remove(TEMP);
  }
};

TEST_F(Write, WriteOnlyReplacesTheFileAndToldDnsmasqNothing) {
  {
    std::ofstream old(MANAGED_PATH);
    old << "old";
  }
  chmod(MANAGED_PATH, 0600);
  {
    std::ofstream stale(TEMP);
    stale << std::string(100000, 'x');
  }
  chmod(TEMP.c_str(), 0600);

  const OpResult r = write_only();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(read_file(MANAGED_PATH), render());
  EXPECT_EQ(mode_of(MANAGED_PATH), 0644u);
  EXPECT_FALSE(fs::exists(TEMP));
  EXPECT_TRUE(testkit::fake_calls("systemctl").empty());
}

TEST_F(Write, MissingDirectoryIsAWriteFailureAndNotCreated) {
  fs::remove_all("/etc/dnsmasq.d");
  testkit::LogCapture log;
  const OpResult r = write_and_reload();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("write failed: ", 0), 0u) << r.error;
  EXPECT_FALSE(fs::exists("/etc/dnsmasq.d"));
  EXPECT_TRUE(testkit::fake_calls("systemctl").empty());
  EXPECT_TRUE(log.contains("ERROR dnsmasq config write failed: "));
}

TEST_F(Write, FailedRenameRemovesTheTemporaryAndKeepsTheOldFile) {
  {
    std::ofstream old(MANAGED_PATH);
    old << "old content\n";
  }
  // A file mounted over the target cannot be renamed over.
  const std::string shadow = testkit::scratch_dir() + "/shadow.conf";
  {
    std::ofstream s(shadow);
    s << "old content\n";
  }
  ASSERT_EQ(mount(shadow.c_str(), MANAGED_PATH, nullptr, MS_BIND, nullptr), 0);
  const OpResult r = write_only();
  umount(MANAGED_PATH);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("write failed: ", 0), 0u) << r.error;
  EXPECT_FALSE(fs::exists(TEMP));
  EXPECT_EQ(read_file(MANAGED_PATH), "old content\n");
}

TEST_F(Write, WriteAndReloadAlwaysRestarts) {
  testkit::LogCapture log;
  EXPECT_TRUE(write_and_reload().ok);
  const OpResult again = write_and_reload();
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(testkit::fake_calls("systemctl"), (Calls{{"restart", "dnsmasq"}, {"restart", "dnsmasq"}}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO dnsmasq config rewritten and restarted",
                                                   "INFO dnsmasq config rewritten and restarted"}));
}

TEST_F(Write, FailedRestartKeepsTheNewFile) {
  testkit::fake_reply("systemctl", {"restart"}, {.exit_code = 1, .err = "  Job for dnsmasq.service failed.\n"});
  testkit::LogCapture log;
  const OpResult r = write_and_reload();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "dnsmasq restart failed: Job for dnsmasq.service failed.");
  EXPECT_EQ(read_file(MANAGED_PATH), render());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "ERROR dnsmasq restart after config rewrite failed: Job for dnsmasq.service failed."}));
}

// What the file is rendered from cannot be read (the settings or the
// segments): the file in place stays as it is and dnsmasq is not
// restarted, rather than serve the default LAN without the segments.
TEST_F(Write, UnreadableInputsLeaveTheFile) {
  settings_store::set_value("lan_subnet", "10.0.30.0/24");
  static_leases::add("aa:bb:cc:dd:ee:01", "10.0.30.20", "till");
  remote_units::_insert_row(11);
  ASSERT_TRUE(write_only().ok);
  const std::string written = read_file(MANAGED_PATH);
  for (const char* wanted : {"dhcp-option=option:router,10.0.30.1", "dhcp-host=aa:bb:cc:dd:ee:01,10.0.30.20",
                             "interface=eth0.11"})
    ASSERT_NE(written.find(wanted), std::string::npos) << wanted;
  for (const std::string table : {"config", "remote_units"}) {
    SCOPED_TRACE(table);
    auto conn = db::open_db(false);
    conn->execute("ALTER TABLE " + table + " RENAME TO " + table + "_away");
    conn->commit();
    EXPECT_THROW(render(), std::runtime_error);
    EXPECT_FALSE(write_only().ok);
    EXPECT_FALSE(write_and_reload().ok);
    EXPECT_EQ(read_file(MANAGED_PATH), written);
    EXPECT_TRUE(testkit::fake_calls("systemctl").empty());
    conn->execute("ALTER TABLE " + table + "_away RENAME TO " + table);
    conn->commit();
  }
  EXPECT_EQ(render(), written);
}

TEST(RunSystemctl, OutcomesAsTexts) {
  struct Case {
    testkit::FakeReply reply;
    std::string expected;
  };
  const std::string long_err = std::string(150, 'e') + std::string(100, 'f');
  for (const Case& c : {
           Case{{.exit_code = 0, .out = "noise", .err = "noise"}, ""},
           Case{{.exit_code = 1, .err = "\n  Unit dnsmasq.service not found.  \n"}, "Unit dnsmasq.service not found."},
           Case{{.exit_code = 1, .out = "only on stdout\n"}, "only on stdout"},
           Case{{.exit_code = 1, .out = "stdout text", .err = "   \n"}, "systemctl restart dnsmasq rc=1"},
           Case{{.exit_code = 5}, "systemctl restart dnsmasq rc=5"},
           Case{{.exit_code = 1, .err = long_err}, long_err.substr(0, 200)},
       }) {
    testkit::fake_reset();
    testkit::fake_default("systemctl", c.reply);
    const OpResult r = _run_systemctl("restart");
    EXPECT_EQ(r.ok, c.expected.empty());
    EXPECT_EQ(r.error, c.expected);
  }
  EXPECT_EQ(testkit::fake_calls("systemctl"), (Calls{{"restart", "dnsmasq"}}));
}

TEST(RunSystemctl, CutsCharactersNotBytes) {
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";
  testkit::fake_default("systemctl", {.exit_code = 1, .err = accents});
  EXPECT_EQ(_run_systemctl("stop").error, accents.substr(0, 400));
}

TEST(RunSystemctl, TimeOutAndMissingTool) {
  testkit::fake_default("systemctl", {.delay_ms = 5000});
  EXPECT_EQ(_run_systemctl("restart", "dnsmasq", std::chrono::seconds(1)).error,
            "systemctl restart dnsmasq timed out");

  const std::string saved = getenv("PATH");
  setenv("PATH", testkit::scratch_dir().c_str(), 1);
  const OpResult missing = _run_systemctl("start");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.rfind("systemctl start dnsmasq error: ", 0), 0u) << missing.error;
}

}  // namespace
}  // namespace quillet::dnsmasq_writer
