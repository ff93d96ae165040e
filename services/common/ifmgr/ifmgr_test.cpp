// The nmcli runner against the sandbox's recording fake.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_commands.h"
#include "ifmgr/ifmgr.h"
#include "log_capture.h"
#include "sandbox.h"

namespace quillet::ifmgr {
namespace {

using testkit::FakeReply;
using testkit::fake_calls;
using testkit::fake_reply;
using testkit::LogCapture;
using Lines = std::vector<std::string>;

// Exercises _nmcli, NMCLI and _profile_exists against a fake nmcli whose replies, delays and
// recorded calls each test sets up or reads back. The checks cover both sides of the runner: the
// arguments that reach the program and the result and warning lines that come back. NMCLI() fixes
// its path at the first call in a process, and three tests here expect three different paths, so
// they hold only when each test runs in a process of its own. The last test leaves nmcli aside and
// checks the values derived from Ipv4Interface.
TEST(NmcliRunner, FindsNmcliOnPathAndPassesArgumentsUnchanged) {
  EXPECT_EQ(NMCLI(), "/run/.sandbox/fakebin/nmcli");
  fake_reply("nmcli", {"connection", "show"}, {0, "out text\n", " warn \n"});
  LogCapture log;

  const NmResult r = _nmcli({"connection", "show", "name with blanks", "it's \"quoted\""});

  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "out text\n");
  EXPECT_EQ(r.err, " warn \n");
  EXPECT_EQ(fake_calls("nmcli"), (std::vector<Lines>{{"connection", "show", "name with blanks", "it's \"quoted\""}}));
  EXPECT_EQ(log.lines(), Lines{});
}

TEST(NmcliRunner, NonZeroExitLogsOneWarningAndReturnsTextsUntrimmed) {
  // The blanks and line feeds around the error text tell the two uses apart: the log line gets it
  // stripped, the returned err keeps it as nmcli wrote it.
  fake_reply("nmcli", {"connection", "modify"}, {4, "partial\n", "  Error: refused.\n"});
  LogCapture log;

  const NmResult r = _nmcli({"connection", "modify", "quillet-lan", "ipv4.method", "manual"});

  EXPECT_EQ(r.rc, 4);
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(r.err, "  Error: refused.\n");
  EXPECT_EQ(log.lines(),
            Lines{"WARNING nmcli connection modify quillet-lan ipv4.method manual -> rc=4 stderr=Error: refused."});
}

TEST(NmcliRunner, TimeOutIsAResult) {
  // The reply takes 3000 ms against a limit of 1 s, so "late" is dropped and the result is the
  // fixed (1, "", "timeout").
  fake_reply("nmcli", {"connection", "up"}, {0, "late", "", 3000});
  LogCapture log;

  const NmResult r = _nmcli({"connection", "up", "quillet-lan"}, 1);

  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "timeout");
  EXPECT_EQ(log.lines(), Lines{"WARNING nmcli connection up quillet-lan timed out after 1s"});
}

TEST(NmcliRunner, PppoePasswordIsMaskedInFailureAndTimeOutLines) {
  const std::string secret = "s3cr et'\"x";
  // Both replies answer the same prefix once each, in this order: the first call fails with rc=1,
  // the second overruns its 1 s limit.
  fake_reply("nmcli", {"connection", "modify"}, {1, "", "Error: nope\n"}, 1);
  fake_reply("nmcli", {"connection", "modify"}, {0, "", "", 3000}, 1);
  LogCapture log;

  _nmcli({"connection", "modify", "quillet-wan-pppoe", "pppoe.username", "joe", "pppoe.password", secret});
  // Here the password sits mid-list, since masking goes by the argument before it and not by its
  // place at the end.
  _nmcli({"connection", "modify", "quillet-wan-pppoe", "pppoe.password", secret, "connection.autoconnect", "no"}, 1);

  EXPECT_EQ(log.lines(),
            (Lines{"WARNING nmcli connection modify quillet-wan-pppoe pppoe.username joe pppoe.password ******** -> "
                   "rc=1 stderr=Error: nope",
                   "WARNING nmcli connection modify quillet-wan-pppoe pppoe.password ******** connection.autoconnect "
                   "no timed out after 1s"}));
  // Searching for the first characters alone also catches a secret that was cut or escaped on its
  // way into the log.
  EXPECT_EQ(log.text().find("s3cr"), std::string::npos);
  // The password itself still reaches nmcli, as one argument.
  EXPECT_EQ(fake_calls("nmcli").at(0).back(), secret);
}

TEST(NmcliRunner, ProfileExistsFollowsTheExitStatus) {
  fake_reply("nmcli", {"connection", "show", "quillet-lan"}, {0, "connection.id: quillet-lan\n", ""});
  fake_reply("nmcli", {"connection", "show", "ghost"}, {10, "", "Error: ghost - no such connection profile.\n"});
  LogCapture log;

  EXPECT_TRUE(_profile_exists("quillet-lan"));
  EXPECT_EQ(log.lines(), Lines{});
  EXPECT_FALSE(_profile_exists("ghost"));
  EXPECT_EQ(log.lines(),
            Lines{"WARNING nmcli connection show ghost -> rc=10 stderr=Error: ghost - no such connection profile."});
}

TEST(NmcliRunner, ProfileProbeGivesUpAfterFiveSeconds) {
  // The reply would report success after 8 s, so a false result can only come from the 5 s limit,
  // which _nmcli turns into rc 1.
  fake_reply("nmcli", {"connection", "show"}, {0, "", "", 8000});
  LogCapture log;

  EXPECT_FALSE(_profile_exists("slow"));
  EXPECT_EQ(log.lines(), Lines{"WARNING nmcli connection show slow timed out after 5s"});
}

TEST(NmcliRunner, MissingProgramIsAResult) {
  // The fakes are not on this PATH, and neither is a real nmcli.
  setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  LogCapture log;

  EXPECT_EQ(NMCLI(), "/usr/bin/nmcli");
  const NmResult r = _nmcli({"connection", "show", "--active"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "nmcli not found");
  EXPECT_FALSE(_profile_exists("quillet-lan"));
  // One warning for each run, from _nmcli and from _profile_exists; NMCLI() by itself logs
  // nothing.
  EXPECT_EQ(log.lines(), (Lines{"WARNING nmcli not found at /usr/bin/nmcli", "WARNING nmcli not found at /usr/bin/nmcli"}));
}

TEST(NmcliRunner, OtherStartFailuresReachTheCaller) {
  // An nmcli whose interpreter is a directory cannot be started (EACCES).
  const std::string dir = testkit::scratch_dir() + "/bin";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/nmcli") << "#!/run\n";
  // With the execute bit set, the start fails on the interpreter and not on the mode of the
  // script.
  std::filesystem::permissions(dir + "/nmcli", std::filesystem::perms::owner_all);
  setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);

  EXPECT_EQ(NMCLI(), dir + "/nmcli");
  try {
    _nmcli({"connection", "show"});
    // Reached only when _nmcli returns normally; without it a missing exception would pass
    // unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const IfmgrError& e) {
    EXPECT_EQ(e.reason(), "nmcli_start_failed");
  }
}

TEST(Ipv4Values, DeriveAddressNetworkAndText) {
  const Ipv4Interface entry{0xC0A80114u, 24};  // 192.168.1.20/24
  EXPECT_EQ(entry.ip(), "192.168.1.20");
  // A /24 mask keeps 0xC0A801 and clears the last byte, 0x14, giving 192.168.1.0.
  EXPECT_EQ(entry.network(), "192.168.1.0/24");
  EXPECT_EQ(entry.text(), "192.168.1.20/24");
  EXPECT_EQ((Ipv4Interface{0x0A000A05u, 32}).network(), "10.0.10.5/32");
  // Prefix 0 is the other end of the range from 32: the mask has no bits set, so the whole address
  // is cleared.
  EXPECT_EQ((Ipv4Interface{0x0A000A05u, 0}).network(), "0.0.0.0/0");
}

}  // namespace
}  // namespace quillet::ifmgr
