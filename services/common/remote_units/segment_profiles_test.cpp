/*
 * Drives segment creation, deletion and reconciliation against a scripted nmcli and checks three
 * things: the exact commands in order, the stored row, and the log lines. The fake answers with
 * success unless a test scripts a reply, so a profile counts as present until profile_absent()
 * says otherwise. Replies must be scripted before the call under test. Timeout tests delay a reply
 * to just past the limit of one command, and a second fixture covers a machine without nmcli.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fake_commands.h"
#include "log_capture.h"
#include "platform/db.h"
#include "remote_units/remote_units.h"

namespace quillet::remote_units {
namespace {

using testkit::FakeReply;
using testkit::fake_calls;
using testkit::fake_reply;
using testkit::LogCapture;
using Calls = std::vector<std::vector<std::string>>;

const std::vector<std::string> SHOW_11 = {"connection", "show", "quillet-vlan-11"};
// Whole argument lists are compared, so a changed option or a changed order of options in the
// library fails these tests.
const std::vector<std::string> ADD_11 = {"connection", "add", "type", "vlan", "con-name", "quillet-vlan-11",
                                         "dev", "eth0", "id", "11", "ipv4.method", "manual",
                                         "ipv4.addresses", "10.0.11.1/24", "ipv4.never-default", "yes",
                                         "connection.autoconnect", "yes"};
const std::vector<std::string> MODIFY_11 = {"connection", "modify", "quillet-vlan-11", "ipv4.method", "manual",
                                            "ipv4.addresses", "10.0.11.1/24", "ipv4.gateway", "",
                                            "ipv4.never-default", "yes", "connection.autoconnect", "yes"};
const std::vector<std::string> UP_11 = {"connection", "up", "quillet-vlan-11"};
const std::vector<std::string> DOWN_11 = {"connection", "down", "quillet-vlan-11"};
const std::vector<std::string> DELETE_11 = {"connection", "delete", "quillet-vlan-11"};

// Scripts the probe to exit with 10, which steers apply_vlan() to "connection add" and
// remove_vlan_profile() to an early success.
void profile_absent(const std::string& name = "quillet-vlan-11") {
  fake_reply("nmcli", {"connection", "show", name},
             {10, "", "Error: " + name + " - no such connection profile.\n"});
}

bool row_exists(int vlan) { return get(vlan).has_value(); }

// Keeps the order of logging, so tests can compare the full list and notice an extra warning as
// well as a lost one.
std::vector<std::string> warnings(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.rfind("WARNING ", 0) == 0) out.push_back(l);
  return out;
}

class SegmentLifecycle : public ::testing::Test {
 protected:
  void SetUp() override { init(); }
};

// Runs with a PATH that holds no nmcli, so the library falls back to
// /usr/bin/nmcli, which this machine lacks.
class SegmentLifecycleNoNmcli : public SegmentLifecycle {
 protected:
  void SetUp() override {
    // The fallback path and the reduced PATH below would both find a real nmcli, and the test
    // would then change the host's network. The skip returns at once, with PATH untouched and
    // saved_ empty.
    for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"})
      if (std::filesystem::exists(std::string(dir) + "/nmcli")) GTEST_SKIP() << "a real nmcli is installed";
    SegmentLifecycle::SetUp();
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    saved_ = std::getenv("PATH");
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp; the empty saved_ then keeps PATH from being
    // overwritten with nothing.
    if (!saved_.empty()) setenv("PATH", saved_.c_str(), 1);
  }

 private:
  std::string saved_;
};

TEST_F(SegmentLifecycle, CreateSubMakesTheProfileAndBringsItUp) {
  profile_absent();
  LogCapture log;
  const auto r = create_sub(11);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW_11, ADD_11, UP_11}));
  EXPECT_TRUE(row_exists(11));
  EXPECT_TRUE(log.contains("INFO sub-vendo VLAN 11 up on eth0.11 (10.0.11.1)"));
  // The one warning comes from the probe of the absent profile, although the creation succeeds.
  EXPECT_TRUE(warnings(log).size() == 1u && warnings(log)[0].find("connection show quillet-vlan-11 -> rc=10 stderr=Error: "
                                                                 "quillet-vlan-11 - no such connection profile.") !=
                                                std::string::npos);
}

// No absence is scripted, so the probe succeeds and the existing profile is modified instead of
// added. The VLAN is passed as text to show that "11" is accepted like the number.
TEST_F(SegmentLifecycle, CreateSubResetsAStrayProfile) {
  const auto r = create_sub("11");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW_11, MODIFY_11, UP_11}));
}

TEST_F(SegmentLifecycle, CreateSubRefusesBeforeAnyWork) {
  // 10 lies just below 11, which the other tests accept; 255 is too high, and "abc" is no number,
  // which has its own reason.
  const std::vector<std::pair<db::Value, std::string>> cases = {
      {10, "vlan_out_of_range"}, {255, "vlan_out_of_range"}, {"abc", "vlan_not_int"}};
  for (const auto& [vlan, reason] : cases) {
    try {
      create_sub(vlan);
      ADD_FAILURE() << "no error";
    } catch (const SubVendoError& e) {
      EXPECT_EQ(e.reason(), reason);
    }
  }
  // Neither a row nor a command may be left behind, which holds because validation comes first in
  // create_sub().
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(fake_calls("nmcli").empty());
}

// The insert throws before apply_vlan() is reached, so the profile of the existing segment is not
// reset.
TEST_F(SegmentLifecycle, CreateSubOfAStoredVlanIsTakenAndRunsNothing) {
  _insert_row(11);
  try {
    create_sub(11);
    FAIL() << "no error";
  } catch (const SubVendoError& e) {
    EXPECT_EQ(e.reason(), "vlan_taken");
  }
  EXPECT_TRUE(fake_calls("nmcli").empty());
}

TEST_F(SegmentLifecycle, FailedCreationStopsBeforeActivationAndKeepsTheRow) {
  profile_absent();
  // The two words match the start of the longer add command, so its options need not be repeated
  // here.
  fake_reply("nmcli", {"connection", "add"}, {4, "", "Error: failed to add.\n"});
  LogCapture log;
  const auto r = create_sub(11);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Error: failed to add.\n");
  // The missing UP_11 shows that apply_vlan() returned as soon as the profile step failed.
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW_11, ADD_11}));
  EXPECT_TRUE(row_exists(11));
  EXPECT_TRUE(log.contains("WARNING nmcli connection add type vlan con-name quillet-vlan-11 dev eth0 id 11 "
                           "ipv4.method manual ipv4.addresses 10.0.11.1/24 ipv4.never-default yes "
                           "connection.autoconnect yes -> rc=4 stderr=Error: failed to add.\n"));
}

// The probe and the modify succeed by default, so the failure can come from the activation alone.
// Its stderr is returned unchanged, with the newline.
TEST_F(SegmentLifecycle, FailedActivationReturnsItsStderr) {
  fake_reply("nmcli", UP_11, {4, "", "Error: no device eth0.\n"});
  const auto r = create_sub(11);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Error: no device eth0.\n");
  EXPECT_TRUE(row_exists(11));
}

TEST_F(SegmentLifecycle, ActivationTimesOutAfterThirtySeconds) {
  // The reply would exit with 0 after 31000 ms, so it is the 30 second limit that makes this fail.
  fake_reply("nmcli", UP_11, {0, "", "", 31000});
  LogCapture log;
  const auto r = create_sub(11);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "timeout");
  EXPECT_TRUE(row_exists(11));
  EXPECT_EQ(warnings(log), std::vector<std::string>{"WARNING nmcli connection up quillet-vlan-11 timed out after 30s"});
}

TEST_F(SegmentLifecycle, ProfileWritesTimeOutAfterTenSeconds) {
  // The modify call passes no timeout of its own, so the 11000 ms delay tests the default of 10
  // seconds.
  fake_reply("nmcli", {"connection", "modify"}, {0, "", "", 11000});
  LogCapture log;
  const auto r = apply_vlan(11);
  EXPECT_EQ(r.error, "timeout");
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW_11, MODIFY_11}));
  ASSERT_EQ(warnings(log).size(), 1u);
  EXPECT_NE(warnings(log)[0].find("connection.autoconnect yes timed out after 10s"), std::string::npos);
}

TEST_F(SegmentLifecycleNoNmcli, CreateSubKeepsTheRowAndReportsTheMissingTool) {
  LogCapture log;
  const auto r = create_sub(11);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "nmcli not found");
  EXPECT_TRUE(row_exists(11));
  // One warning comes from the probe and one from the add: a probe that could not run reads as an
  // absent profile during creation.
  EXPECT_EQ(warnings(log), (std::vector<std::string>{"WARNING nmcli not found at /usr/bin/nmcli",
                                                     "WARNING nmcli not found at /usr/bin/nmcli"}));
}

// Deletion is stricter than creation about an unanswered probe: it reports a failure, since the
// profile may still exist. The row is deleted all the same.
TEST_F(SegmentLifecycleNoNmcli, DeleteSubCannotCheckTheProfileSoItFailsButDeletesTheRow) {
  _insert_row(11);
  const auto r = delete_sub(11);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "nmcli not found");
  EXPECT_FALSE(row_exists(11));
}

TEST_F(SegmentLifecycle, DeleteSubWithoutProfileOnlyProbes) {
  _insert_row(11);
  profile_absent();
  const auto r = delete_sub(11);
  EXPECT_TRUE(r.ok);
  // An absent profile is a success, and the probe's "no such connection profile" text is not
  // passed on as an error.
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW_11}));
  EXPECT_FALSE(row_exists(11));
}

// No row is inserted, so this shows that removal follows what nmcli reports and not what the
// registry holds.
TEST_F(SegmentLifecycle, DeleteSubRemovesAProfileEvenWithoutARow) {
  LogCapture log;
  const auto r = delete_sub(11);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW_11, DOWN_11, DELETE_11}));
  EXPECT_TRUE(log.contains("INFO removed sub-vendo VLAN 11 profile quillet-vlan-11"));
}

// The valid row 11 is there to show that a refused VLAN, whether out of range or not a number,
// leaves other segments alone.
TEST_F(SegmentLifecycle, DeleteSubRefusesAnInvalidVlanBeforeAnyWork) {
  _insert_row(11);
  EXPECT_THROW(delete_sub(10), SubVendoError);
  EXPECT_THROW(delete_sub("eleven"), SubVendoError);
  EXPECT_TRUE(fake_calls("nmcli").empty());
  EXPECT_TRUE(row_exists(11));
}

TEST_F(SegmentLifecycle, DeactivationFailureDoesNotStopTheRemoval) {
  _insert_row(11);
  // nmcli answers like this when the profile exists but is not up, a normal state for a segment
  // being deleted.
  fake_reply("nmcli", DOWN_11, {10, "", "Error: not an active connection.\n"});
  const auto r = delete_sub(11);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW_11, DOWN_11, DELETE_11}));
  EXPECT_FALSE(row_exists(11));
}

TEST_F(SegmentLifecycle, DeactivationTimesOutAfterFifteenSecondsAndRemovalGoesOn) {
  // 16000 ms passes the 15 second limit of the deactivation; the delete that follows is not
  // delayed and decides the result.
  fake_reply("nmcli", DOWN_11, {0, "", "", 16000});
  LogCapture log;
  EXPECT_TRUE(remove_vlan_profile(11).ok);
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW_11, DOWN_11, DELETE_11}));
  EXPECT_TRUE(log.contains("WARNING nmcli connection down quillet-vlan-11 timed out after 15s"));
}

TEST_F(SegmentLifecycle, RemovalTimesOutAfterTenSeconds) {
  fake_reply("nmcli", DELETE_11, {0, "", "", 11000});
  LogCapture log;
  const auto r = remove_vlan_profile(11);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "timeout");
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW_11, DOWN_11, DELETE_11}));
  EXPECT_EQ(warnings(log),
            std::vector<std::string>{"WARNING nmcli connection delete quillet-vlan-11 timed out after 10s"});
  // The removal is logged only on exit code 0, so a timed-out delete must not claim it.
  EXPECT_FALSE(log.contains("INFO removed sub-vendo VLAN 11 profile quillet-vlan-11"));
}

// The result carries the failure of the profile removal, while the row is gone whatever that step
// returned.
TEST_F(SegmentLifecycle, FailedRemovalStillDeletesTheRow) {
  _insert_row(11);
  fake_reply("nmcli", DELETE_11, {1, "", "Error: permission denied.\n"});
  const auto r = delete_sub(11);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Error: permission denied.\n");
  EXPECT_FALSE(row_exists(11));
}

TEST_F(SegmentLifecycle, ProbeTimeOutIsAFailureAndTheRowStillGoes) {
  _insert_row(11);
  // 6000 ms passes the 5 second limit of the probe. Without an answer neither the deactivation nor
  // the delete is tried.
  fake_reply("nmcli", SHOW_11, {0, "", "", 6000});
  LogCapture log;
  const auto r = delete_sub(11);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "timeout");
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW_11}));
  EXPECT_FALSE(row_exists(11));
  EXPECT_EQ(warnings(log),
            std::vector<std::string>{"WARNING nmcli connection show quillet-vlan-11 timed out after 5s"});
}

TEST_F(SegmentLifecycle, ReconcileOnAnEmptyRegistryRunsNothing) {
  reconcile();
  EXPECT_TRUE(fake_calls("nmcli").empty());
}

TEST_F(SegmentLifecycle, ReconcileGoesOnAfterAFailingSegment) {
  // Inserted as 12 then 11 but handled as 11 then 12, so the failing segment comes first and the
  // other one proves that the loop goes on.
  _insert_row(12);
  _insert_row(11);
  fake_reply("nmcli", UP_11, {4, "", "Error: boom\n"});
  LogCapture log;
  reconcile();
  const auto calls = fake_calls("nmcli");
  // Each segment takes three calls, a probe, a modify and an activation, so index 2 is the
  // activation of VLAN 11 and index 5 that of VLAN 12.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[2], UP_11);
  EXPECT_EQ(calls[5], (std::vector<std::string>{"connection", "up", "quillet-vlan-12"}));
  EXPECT_TRUE(log.contains("WARNING remote_units.reconcile: VLAN 11 apply failed: Error: boom\n"));
  EXPECT_TRUE(log.contains("INFO sub-vendo VLAN 12 up on eth0.12 (10.0.12.1)"));
}

TEST_F(SegmentLifecycle, ReconcileSkipsAVlanThatIsNoSegmentAddress) {
  // Rows stored by hand: 300 and 301 fit no address of the segment scheme.
  auto conn = db::open_db(false);
  conn->execute("INSERT INTO remote_units(vlan, subnet, created_at) VALUES (300, 'x', 1), (301, 'y', 1)");
  // Committed before reconcile() runs, so that its own read of the registry sees both rows.
  conn->commit();
  conn->close();
  LogCapture log;
  reconcile();
  // "failed:" without "apply" marks an exception caught in the loop, not a returned error. The
  // second warning shows that the first exception did not end the loop.
  EXPECT_TRUE(log.contains("WARNING remote_units.reconcile: VLAN 300 failed: "));
  EXPECT_TRUE(log.contains("WARNING remote_units.reconcile: VLAN 301 failed: "));
}

}  // namespace
}  // namespace quillet::remote_units
