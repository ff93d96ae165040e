/*
 * Runs release_lease on a real file at LEASE_FILE while a fake systemctl records its calls and
 * gives the replies a test sets. The fixture seeds the file with LEASES, and the tests compare the
 * result, the bytes left behind, the stop and start calls and the log. Together they pin the order
 * of stop, edit and start, and that dnsmasq is started again when the stop or the edit fails. A
 * second fixture mounts a file over the lease path, so that reading works and replacing fails.
 */
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fake_commands.h"
#include "log_capture.h"
#include "sandbox.h"

namespace quillet::dnsmasq_writer {
namespace release_test {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;
// The calls expected whenever the MAC passes the check, whether or not the stop or the edit
// succeeds.
const Calls STOP_START = {{"stop", "dnsmasq"}, {"start", "dnsmasq"}};
const std::string TEMP = std::string(LEASE_FILE) + ".tmp";

// Only the first and fourth lines have the MAC as their whole second field, the fourth in upper
// case after a tab. The others are near misses: the MAC inside a client id, at the end of a DUID,
// or as the only field of its line. The CRLF, the empty line and the last line without a newline
// show whether bytes survive the edit.
const std::string LEASES =
    "1700000000 aa:bb:cc:dd:ee:01 10.0.10.101 phone 01:aa:bb:cc:dd:ee:01\n"
    "1700000100 11:22:33:44:55:66 10.0.10.102 * 01:aa:bb:cc:dd:ee:01\r\n"
    "duid 00:01:00:01:2c:5f:aa:bb:cc:dd:ee:01\n"
    "1700000200\tAA:BB:CC:DD:EE:01  10.0.10.103 laptop *\n"
    "aa:bb:cc:dd:ee:01\n"
    "\n"
    "1700000300 77:88:99:aa:bb:cc 10.0.10.104 * *";
// LEASES without its first and fourth lines; each kept line carries its own ending, so the CRLF
// stays and no newline is added at the end.
const std::string KEPT =
    "1700000100 11:22:33:44:55:66 10.0.10.102 * 01:aa:bb:cc:dd:ee:01\r\n"
    "duid 00:01:00:01:2c:5f:aa:bb:cc:dd:ee:01\n"
    "aa:bb:cc:dd:ee:01\n"
    "\n"
    "1700000300 77:88:99:aa:bb:cc 10.0.10.104 * *";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replacing a file by rename gives the path a new inode, so an unchanged one shows that nothing
// was written, which equal bytes alone would not.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_ino;
}

class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fs::path(LEASE_FILE).parent_path());
    std::ofstream(LEASE_FILE, std::ios::binary) << LEASES;
  }
};

TEST_F(Release, RemovesEveryLineOfTheDeviceAndKeepsEveryOtherByte) {
  testkit::LogCapture log;
  // The blanks and capitals are stripped and lowered before the comparison, and the log shows the
  // resulting form.
  const OpResult r = release_lease(std::string_view("  AA:BB:CC:DD:EE:01 "));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(read_file(LEASE_FILE), KEPT);
  EXPECT_FALSE(fs::exists(TEMP));
  EXPECT_EQ(testkit::fake_calls("systemctl"), STOP_START);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO release_lease: removed 2 lease line(s) for aa:bb:cc:dd:ee:01"}));
}

// The dashed form has seventeen characters but no colon, and a missing value is treated as the
// empty one. The check comes before the lock and the stop, so a bad argument never interrupts
// dnsmasq.
TEST_F(Release, MalformedMacTouchesNothing) {
  for (const std::optional<std::string_view> mac :
       {std::optional<std::string_view>("aa-bb-cc-dd-ee-01"), std::optional<std::string_view>(""),
        std::optional<std::string_view>(), std::optional<std::string_view>("aabbccddeeff"),
        // Sixteen characters in seventeen bytes.
        std::optional<std::string_view>("aa:bb:cc:dd:ee:\xC3\xA9")}) {
    const OpResult r = release_lease(mac);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "invalid MAC");
  }
  EXPECT_TRUE(testkit::fake_calls("systemctl").empty());
  EXPECT_EQ(read_file(LEASE_FILE), LEASES);
}

TEST_F(Release, NoMatchLeavesTheFileUnwritten) {
  const ino_t before = inode_of(LEASE_FILE);
  // Seventeen characters with a colon pass the check without being a MAC.
  const OpResult r = release_lease(std::string_view("zz:zz:zz:zz:zz:zz"));
  EXPECT_TRUE(r.ok);
  // On success the error field carries "none", which tells a release that found nothing from one
  // that removed lines, where it is empty.
  EXPECT_EQ(r.error, "none");
  EXPECT_EQ(inode_of(LEASE_FILE), before);
  EXPECT_EQ(read_file(LEASE_FILE), LEASES);
  EXPECT_EQ(testkit::fake_calls("systemctl"), STOP_START);
}

// A missing file counts as zero lines removed, and since a write happens only after a removal, the
// file is not created.
TEST_F(Release, MissingLeaseFileIsNone) {
  fs::remove(LEASE_FILE);
  const OpResult r = release_lease(std::string_view("aa:bb:cc:dd:ee:01"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, "none");
  EXPECT_FALSE(fs::exists(LEASE_FILE));
  EXPECT_EQ(testkit::fake_calls("systemctl"), STOP_START);
}

// The start is still issued, so a stop that took effect but reported failure does not leave
// dnsmasq down. The file is not edited, as a dnsmasq still running would write its own leases over
// it.
TEST_F(Release, FailedStopStillStartsAndLeavesTheFile) {
  testkit::fake_reply("systemctl", {"stop"}, {.exit_code = 1, .err = "stop refused"});
  testkit::LogCapture log;
  const OpResult r = release_lease(std::string_view("aa:bb:cc:dd:ee:01"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "stop failed: stop refused");
  EXPECT_EQ(read_file(LEASE_FILE), LEASES);
  EXPECT_EQ(testkit::fake_calls("systemctl"), STOP_START);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"ERROR release_lease: dnsmasq stop failed: stop refused"}));
}

TEST_F(Release, UnreadableLeaseFileIsAnEditFailureAndDnsmasqStartsAgain) {
  fs::remove(LEASE_FILE);
  // Reading a directory fails with an error other than ENOENT, so it is reported instead of
  // passing for a missing file.
  fs::create_directory(LEASE_FILE);
  testkit::LogCapture log;
  const OpResult r = release_lease(std::string_view("aa:bb:cc:dd:ee:01"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("lease edit failed: ", 0), 0u) << r.error;
  EXPECT_TRUE(fs::is_directory(LEASE_FILE));
  EXPECT_EQ(testkit::fake_calls("systemctl"), STOP_START);
  EXPECT_TRUE(log.contains("ERROR release_lease: lease file edit failed: "));
}

class ReleaseWithPinnedFile : public Release {
 protected:
  // A file mounted over the lease file reads fine but cannot be renamed over.
  void SetUp() override {
    // The base set-up comes first because a bind mount needs an existing file as its target.
    Release::SetUp();
    const std::string shadow = testkit::scratch_dir() + "/shadow.leases";
    std::ofstream(shadow, std::ios::binary) << LEASES;
    ASSERT_EQ(mount(shadow.c_str(), LEASE_FILE, nullptr, MS_BIND, nullptr), 0);
  }
  void TearDown() override { umount(LEASE_FILE); }
};

TEST_F(ReleaseWithPinnedFile, FailedEditRemovesTheTemporaryAndStartsDnsmasq) {
  testkit::LogCapture log;
  const OpResult r = release_lease(std::string_view("aa:bb:cc:dd:ee:01"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("lease edit failed: ", 0), 0u) << r.error;
  EXPECT_FALSE(fs::exists(TEMP));
  // This reads the mounted copy, which the failed rename left as it was.
  EXPECT_EQ(read_file(LEASE_FILE), LEASES);
  EXPECT_EQ(testkit::fake_calls("systemctl"), STOP_START);
  EXPECT_TRUE(log.contains("ERROR release_lease: lease file edit failed: "));
}

// Both steps fail here; the edit error is only logged, and the result names the start, since that
// leaves dnsmasq down.
TEST_F(ReleaseWithPinnedFile, FailedStartWinsOverFailedEdit) {
  testkit::fake_reply("systemctl", {"start"}, {.exit_code = 1, .err = "start refused"});
  const OpResult r = release_lease(std::string_view("aa:bb:cc:dd:ee:01"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "dnsmasq failed to restart: start refused");
}

TEST_F(Release, FailedStartAfterASuccessfulEditKeepsTheEdit) {
  // With no error output to quote, the message falls back to the command and its exit code.
  testkit::fake_reply("systemctl", {"start"}, {.exit_code = 3});
  testkit::LogCapture log;
  const OpResult r = release_lease(std::string_view("aa:bb:cc:dd:ee:01"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "dnsmasq failed to restart: systemctl start dnsmasq rc=3");
  // The edit was complete before the start was tried and is not rolled back.
  EXPECT_EQ(read_file(LEASE_FILE), KEPT);
  EXPECT_TRUE(log.contains("ERROR release_lease: dnsmasq start failed: systemctl start dnsmasq rc=3"));
}

}  // namespace release_test
}  // namespace quillet::dnsmasq_writer
