// The VLAN profile's nmcli calls, against the recording fake.
#include <gtest/gtest.h>

#include "fake_commands.h"
#include "log_capture.h"
#include "pppoe_server_conf/pppoe_server_conf.h"
#include "pppoe_server_conf/test_settings.h"

namespace quillet::pppoe_server_conf {
namespace {

using testkit::fake_calls;
using testkit::fake_reply;
using Lines = std::vector<std::string>;
using Calls = std::vector<Lines>;

// These calls are spelled out instead of built from PROFILE_NAME, so a renamed profile makes the
// tests fail.
const Lines SHOW = {"connection", "show", "quillet-pppoe-vlan"};
const Lines ID = {"-g", "vlan.id", "connection", "show", "quillet-pppoe-vlan"};
const Lines UP = {"connection", "up", "quillet-pppoe-vlan"};
const Lines DOWN = {"connection", "down", "quillet-pppoe-vlan"};
const Lines DELETE = {"connection", "delete", "quillet-pppoe-vlan"};

Lines add_call(const std::string& vlan, const std::string& addr) {
  return {"connection", "add", "type", "vlan", "con-name", "quillet-pppoe-vlan", "dev", "eth0", "id", vlan,
          "ipv4.method", "manual", "ipv4.addresses", addr, "ipv4.never-default", "yes", "connection.autoconnect",
          "yes"};
}
Lines modify_call(const std::string& addr) {
  return {"connection", "modify", "quillet-pppoe-vlan", "ipv4.method", "manual", "ipv4.addresses", addr,
          "ipv4.gateway", "", "ipv4.never-default", "yes", "connection.autoconnect", "yes"};
}

// Lines of the library's logger only (nmcli's own warnings come from ifmgr).
Lines info_lines(const testkit::LogCapture& log) {
  Lines out;
  for (const auto& line : log.lines())
    if (line.rfind("INFO ", 0) == 0) out.push_back(line);
  return out;
}

TEST(VlanProfile, MissingProfileIsAddedThenBroughtUp) {
  // The failing show call is what makes the profile count as missing, so no id is queried before
  // the add.
  fake_reply("nmcli", SHOW, {.exit_code = 10, .err = "no such connection profile"});
  testkit::LogCapture log;
  const OpResult r = apply_vlan();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW, add_call("100", "10.0.100.1/24"), UP}));
  EXPECT_EQ(info_lines(log), Lines{"INFO PPPoE VLAN up on eth0.100 (10.0.100.1)"});
}

TEST(VlanProfile, SameIdIsModifiedInPlace) {
  put_setting("pppoe_subnet", "10.7.7.0/24");
  // The line end has to be stripped, or the answer would differ from the wanted 100 and the
  // profile would be recreated.
  fake_reply("nmcli", ID, {.out = "100\n"});
  // No exit code is set, so the up call succeeds; its warning must reach the error field while ok
  // stays true.
  fake_reply("nmcli", UP, {.err = "Warning: shown anyway\n"});
  const OpResult r = apply_vlan();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, "Warning: shown anyway\n");
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW, ID, modify_call("10.7.7.1/24"), UP}));
}

// Blank output strips to nothing, which must lead to modify, not to a delete and add.
TEST(VlanProfile, UnreadableIdIsModifiedNotRecreated) {
  fake_reply("nmcli", ID, {.out = "  \n"});
  EXPECT_TRUE(ensure_vlan_profile().ok);
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW, ID, modify_call("10.0.100.1/24")}));
}

TEST(VlanProfile, ChangedIdRecreatesTheProfile) {
  put_setting("pppoe_vlan_id", "200");
  fake_reply("nmcli", ID, {.out = "100\n"});
  testkit::LogCapture log;
  EXPECT_TRUE(apply_vlan().ok);
  // The second show is remove_vlan_profile's own check for the profile; down and delete then have
  // to come before the add.
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW, ID, SHOW, DOWN, DELETE, add_call("200", "10.0.100.1/24"), UP}));
  EXPECT_EQ(info_lines(log), (Lines{"INFO PPPoE VLAN id changed 100 -> 200; recreating profile quillet-pppoe-vlan",
                                    "INFO removed PPPoE VLAN profile quillet-pppoe-vlan",
                                    "INFO PPPoE VLAN up on eth0.200 (10.0.100.1)"}));
}

TEST(VlanProfile, FailuresCarryTheToolsError) {
  fake_reply("nmcli", SHOW, {.exit_code = 10});
  // Two words are enough to answer the much longer add call, so replies match on leading
  // arguments.
  fake_reply("nmcli", {"connection", "add"}, {.exit_code = 2, .err = "Error: parent eth0 missing"});
  EXPECT_EQ(apply_vlan().error, "Error: parent eth0 missing");
  // Just show and add: after a failed add no up call may follow.
  EXPECT_EQ(fake_calls("nmcli").size(), 2u);

  // Clears the failing show reply, so this time the profile exists and the failure comes from the
  // up call.
  testkit::fake_reset();
  fake_reply("nmcli", UP, {.exit_code = 4, .err = "Error: activation failed"});
  const OpResult up = apply_vlan();
  EXPECT_FALSE(up.ok);
  EXPECT_EQ(up.error, "Error: activation failed");
}

TEST(VlanProfile, RemoveDeletesOnlyAnExistingProfile) {
  // The last argument limits this reply to one use; the second removal below finds the profile.
  fake_reply("nmcli", SHOW, {.exit_code = 10}, 1);
  EXPECT_TRUE(remove_vlan_profile().ok);
  EXPECT_EQ(fake_calls("nmcli"), Calls{SHOW});

  // Down and delete both fail here, so the error text shows which result is passed on: delete's.
  fake_reply("nmcli", DOWN, {.exit_code = 1, .err = "not active"});
  fake_reply("nmcli", DELETE, {.exit_code = 1, .err = "Error: busy"});
  const OpResult r = remove_vlan_profile();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Error: busy");
  // Calls add up over the whole test, so the first show is from the earlier removal.
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW, SHOW, DOWN, DELETE}));
}

}  // namespace
}  // namespace quillet::pppoe_server_conf
