#include "session/conntrack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "device_census/sys_net_fixture.h"
#include "platform/read_file.h"
#include "session/test_fixture.h"

namespace quillet::quillet_session {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ::testing::ElementsAre;
using testkit::LogCapture;

const std::string DIR = "/proc/sys/net/netfilter";
const std::string TIMEOUT_FILE = DIR + "/nf_conntrack_tcp_timeout_established";
const std::string MAX_FILE = DIR + "/nf_conntrack_max";

// The kernel's settings directory replaced by an empty one of our own.
class ConntrackTuning : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(DIR);
    device_census::testing::mount_tmpfs(DIR);
  }
};

TEST_F(ConntrackTuning, AbsentSettingsAreSkippedWithTheirFullPaths) {
  LogCapture log(logging::Level::Debug, SESSION);
  tune_conntrack();
  EXPECT_THAT(own(log),
              ElementsAre("WARNING conntrack: " + TIMEOUT_FILE + " absent (nf_conntrack not loaded yet?)",
                          "WARNING conntrack: " + MAX_FILE + " absent (nf_conntrack not loaded yet?)"));
  EXPECT_FALSE(fs::exists(TIMEOUT_FILE));
  EXPECT_FALSE(fs::exists(MAX_FILE));
}

TEST_F(ConntrackTuning, ARefusedFirstSettingDoesNotStopTheSecond) {
  fs::create_directory(TIMEOUT_FILE);
  std::ofstream(MAX_FILE) << "262144\n";
  LogCapture log(logging::Level::Debug, SESSION);
  tune_conntrack();
  EXPECT_THAT(own(log), ElementsAre("WARNING conntrack: could not set nf_conntrack_tcp_timeout_established: "
                                    "[Errno 21] Is a directory: '" +
                                        TIMEOUT_FILE + "'",
                                    "INFO conntrack: nf_conntrack_max = 65536"));
  EXPECT_EQ(read_file(MAX_FILE), "65536");
}

// A setting with no write permission (as the kernel shows the ceiling in a
// network namespace of its own) is not tried: a plain note, and the value
// stays. (A setting that could be written and is refused stays a warning,
// above.)
TEST_F(ConntrackTuning, AReadOnlySettingIsLeftWithANote) {
  std::ofstream(TIMEOUT_FILE) << "432000\n";
  std::ofstream(MAX_FILE) << "262144\n";
  fs::permissions(MAX_FILE, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  LogCapture log(logging::Level::Debug, SESSION);
  tune_conntrack();
  EXPECT_THAT(own(log), ElementsAre("INFO conntrack: nf_conntrack_tcp_timeout_established = 7200",
                                    "INFO conntrack: nf_conntrack_max is read-only here; left as it is"));
  EXPECT_EQ(read_file(MAX_FILE), "262144\n");
}

TEST_F(ConntrackTuning, BothSettingsAreWrittenExactlyInTableOrder) {
  // Longer old values: what is left must be the new text alone, no line end.
  std::ofstream(TIMEOUT_FILE) << "432000\n";
  std::ofstream(MAX_FILE) << "1048576\n";
  LogCapture log(logging::Level::Debug, SESSION);
  tune_conntrack();
  EXPECT_THAT(own(log), ElementsAre("INFO conntrack: nf_conntrack_tcp_timeout_established = 7200",
                                    "INFO conntrack: nf_conntrack_max = 65536"));
  EXPECT_EQ(read_file(TIMEOUT_FILE), "7200");
  EXPECT_EQ(read_file(MAX_FILE), "65536");
}

// The kernel's own files: in a network namespace other than the first the
// table's ceiling is read-only, so the time-out is set and the ceiling is
// left to the host without a warning at every start.
TEST(ConntrackTuningKernel, TheCeilingIsLeftToTheHostInsideANetworkNamespace) {
  // Connection tracking loads with the rule file's "ct state" rules.
  state_db::init_db();
  load_rule_file();
  struct stat st {};
  if (stat(MAX_FILE.c_str(), &st) != 0) GTEST_SKIP() << "no connection tracking in this kernel";
  if (st.st_mode & 0222) GTEST_SKIP() << MAX_FILE << " is writable in this namespace";
  LogCapture log(logging::Level::Debug, SESSION);
  tune_conntrack();
  EXPECT_THAT(own(log), ElementsAre("INFO conntrack: nf_conntrack_tcp_timeout_established = 7200",
                                    "INFO conntrack: nf_conntrack_max is read-only here; left as it is"));
  EXPECT_EQ(text::strip(read_file(TIMEOUT_FILE)), "7200");
}

}  // namespace
}  // namespace quillet::quillet_session
