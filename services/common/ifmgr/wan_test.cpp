// WAN mode switching against the stateful nmcli stand-in, and the WAN
// read-back against the recording fake's scripted outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "fake_commands.h"
#include "ifmgr/ifmgr.h"
#include "ifmgr/nm_standin.h"
#include "log_capture.h"

namespace quillet::ifmgr {
namespace {

using testing::NmStandIn;
using testkit::FakeReply;
using testkit::fake_calls;
using testkit::fake_default;
using testkit::fake_reply;
using testkit::LogCapture;
using Lines = std::vector<std::string>;
using Calls = std::vector<Lines>;

// The existence checks that _profile_exists issues. They appear in the expected call lists
// wherever the code tests for a profile, whether or not it exists.
const Lines SHOW_DHCP = {"connection", "show", "quillet-wan-dhcp"};
const Lines SHOW_STATIC = {"connection", "show", "quillet-wan-static"};
const Lines SHOW_PPPOE = {"connection", "show", "quillet-wan-pppoe"};

// Runs the mode switches against the profile table, so a test can check both the exact commands
// and the profiles that remain. GoogleTest builds a new fixture object for each test.
class WanModes : public ::testing::Test {
 protected:
  NmStandIn nm;
  // Seeds the DHCP profile as the starting uplink, active and autoconnecting unless told
  // otherwise.
  void add_dhcp(const std::string& active = "yes") {
    nm.add_profile("quillet-wan-dhcp", {{"type", "ethernet"},
                                        {"ifname", "eth0"},
                                        {"ipv4.method", "auto"},
                                        {"connection.autoconnect", "yes"},
                                        {"active", active}});
  }
  // Both at() calls throw when the profile or key is missing, so an absent property fails the test
  // rather than reading as empty.
  std::string prop(const std::string& profile, const std::string& key) { return nm.profiles().at(profile).at(key); }
};

// Pins the whole command order of a switch whose target profile does not exist yet.
TEST_F(WanModes, FirstSwitchToStaticLeavesOnlyTheStaticProfile) {
  add_dhcp();
  LogCapture log;

  const OpResult r = apply_static("192.168.1.50/24", "192.168.1.1", {"8.8.8.8", "1.1.1.1"});

  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, "");
  // The list follows apply_mode: check and add the static profile, go through DHCP, static and
  // PPPoE to set autoconnect, bring static up, then go through the others to delete them. PPPoE
  // does not exist, so both passes only look it up. Static is not looked up in the last pass
  // because it is the one kept.
  EXPECT_EQ(fake_calls("nmcli"),
            (Calls{SHOW_STATIC,
                   {"connection", "add", "type", "ethernet", "con-name", "quillet-wan-static", "ifname", "eth0",
                    "ipv4.method", "manual", "ipv4.addresses", "192.168.1.50/24", "ipv4.gateway", "192.168.1.1",
                    "ipv4.dns", "8.8.8.8,1.1.1.1", "connection.autoconnect", "no"},
                   SHOW_DHCP,
                   {"connection", "modify", "quillet-wan-dhcp", "connection.autoconnect", "no"},
                   SHOW_STATIC,
                   {"connection", "modify", "quillet-wan-static", "connection.autoconnect", "yes"},
                   SHOW_PPPOE,
                   {"connection", "up", "quillet-wan-static"},
                   SHOW_DHCP,
                   {"connection", "delete", "quillet-wan-dhcp"},
                   SHOW_PPPOE}));
  EXPECT_EQ(nm.names(), Lines{"quillet-wan-static"});
  // The profile was added with "no"; the "yes" comes from the later autoconnect pass.
  EXPECT_EQ(prop("quillet-wan-static", "connection.autoconnect"), "yes");
  EXPECT_EQ(prop("quillet-wan-static", "active"), "yes");
  EXPECT_TRUE(log.contains("INFO deleted inactive WAN profile quillet-wan-dhcp"));
}

// The first switch deletes the DHCP profile, so switching back has to take the add branch instead
// of the modify branch.
TEST_F(WanModes, SwitchingBackRecreatesTheDhcpProfile) {
  add_dhcp();
  // Asserted rather than expected, since the rest of the test depends on DHCP having been removed
  // by this switch.
  ASSERT_TRUE(apply_static("192.168.1.50/24", "192.168.1.1", {}).ok);

  const OpResult r = apply_dhcp();

  EXPECT_TRUE(r.ok);
  const Calls calls = fake_calls("nmcli");
  // The recorded calls cover both switches, so the test searches for the one add command instead
  // of comparing the full list.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      Lines{"connection", "add", "type", "ethernet", "con-name", "quillet-wan-dhcp", "ifname", "eth0",
                            "ipv4.method", "auto", "connection.autoconnect", "yes"}),
            calls.end());
  EXPECT_EQ(nm.names(), Lines{"quillet-wan-dhcp"});
  EXPECT_EQ(prop("quillet-wan-dhcp", "connection.autoconnect"), "yes");
  EXPECT_EQ(prop("quillet-wan-dhcp", "active"), "yes");
}

// With the profile already present, the switch modifies it in place, and the delete pass finds no
// other WAN profile.
TEST_F(WanModes, ReapplyingTheActiveModeResetsItAndDeletesNothing) {
  add_dhcp();
  // Also on eth0 and autoconnecting, but its name is not in WAN_PROFILES, so neither pass may
  // change it.
  nm.add_profile("Wired connection 1", {{"type", "ethernet"}, {"ifname", "eth0"}, {"connection.autoconnect", "yes"}});
  LogCapture log;

  EXPECT_TRUE(apply_dhcp().ok);

  // The empty values show that the modify clears leftover static settings. Autoconnect is written
  // twice, once with the profile and once by the autoconnect pass.
  EXPECT_EQ(fake_calls("nmcli"),
            (Calls{SHOW_DHCP,
                   {"connection", "modify", "quillet-wan-dhcp", "ipv4.method", "auto", "ipv4.addresses", "",
                    "ipv4.gateway", "", "ipv4.dns", "", "connection.autoconnect", "yes"},
                   SHOW_DHCP,
                   {"connection", "modify", "quillet-wan-dhcp", "connection.autoconnect", "yes"},
                   SHOW_STATIC,
                   SHOW_PPPOE,
                   {"connection", "up", "quillet-wan-dhcp"},
                   SHOW_STATIC,
                   SHOW_PPPOE}));
  // A profile of another name on eth0 is never touched.
  EXPECT_EQ(nm.names(), (Lines{"Wired connection 1", "quillet-wan-dhcp"}));
  EXPECT_EQ(prop("Wired connection 1", "connection.autoconnect"), "yes");
  EXPECT_FALSE(log.contains("deleted inactive"));
}

// An empty DNS list must arrive as an empty property value, not as a missing argument.
TEST_F(WanModes, StaticWithoutDnsGivesTheEmptyText) {
  EXPECT_TRUE(apply_static("10.1.2.3/16", "10.1.0.1", {}).ok);
  EXPECT_EQ(prop("quillet-wan-static", "ipv4.dns"), "");
  EXPECT_EQ(prop("quillet-wan-static", "ipv4.addresses"), "10.1.2.3/16");

  // Changing the existing profile: one DNS server, no separator.
  EXPECT_TRUE(apply_static("10.1.2.4/16", "10.1.0.1", {"9.9.9.9"}).ok);
  // The second call finds the profile that the first one added, so the new address must arrive
  // through a modify command.
  const Calls calls = fake_calls("nmcli");
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      Lines{"connection", "modify", "quillet-wan-static", "ipv4.method", "manual", "ipv4.addresses",
                            "10.1.2.4/16", "ipv4.gateway", "10.1.0.1", "ipv4.dns", "9.9.9.9", "connection.autoconnect",
                            "no"}),
            calls.end());
  EXPECT_EQ(prop("quillet-wan-static", "ipv4.dns"), "9.9.9.9");
}

// A rejected bring-up returns the error text unchanged and leaves both profiles in place, with
// autoconnect already moved to the new one.
TEST_F(WanModes, FailedBringUpUndoesNothing) {
  add_dhcp();
  // This rule covers only the bring-up; the add and modify commands still reach the table and
  // change it.
  fake_reply("nmcli", {"connection", "up", "quillet-wan-pppoe"},
             {4, "", "Error: Connection activation failed: PPP authentication failed.\n"});
  LogCapture log;

  const OpResult r = apply_pppoe("joe", "pass word");

  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Error: Connection activation failed: PPP authentication failed.\n");
  // The bring-up being the last recorded call shows that the delete pass never began, not even
  // with a lookup.
  EXPECT_EQ(fake_calls("nmcli").back(), (Lines{"connection", "up", "quillet-wan-pppoe"}));
  EXPECT_EQ(nm.names(), (Lines{"quillet-wan-dhcp", "quillet-wan-pppoe"}));
  // The autoconnect pass runs before the bring-up, so PPPoE holds "yes" and DHCP "no" although the
  // connection failed.
  EXPECT_EQ(prop("quillet-wan-pppoe", "connection.autoconnect"), "yes");
  EXPECT_EQ(prop("quillet-wan-pppoe", "pppoe.password"), "pass word");
  EXPECT_EQ(prop("quillet-wan-dhcp", "connection.autoconnect"), "no");
  EXPECT_FALSE(log.contains("deleted inactive"));
}

// Existing credentials are overwritten by a modify, so no second profile appears.
TEST_F(WanModes, ReapplyingPppoeRewritesTheCredentialsInPlace) {
  nm.add_profile("quillet-wan-pppoe", {{"type", "pppoe"},
                                       {"ifname", "eth0"},
                                       {"pppoe.username", "old"},
                                       {"pppoe.password", "old pw"},
                                       {"connection.autoconnect", "yes"}});

  // The embedded quotes check that the password reaches nmcli as one unchanged argument.
  EXPECT_TRUE(apply_pppoe("joe@isp", "new \"pw\"").ok);

  // PPPoE comes last in the autoconnect pass, so DHCP and static are looked up before it is
  // switched to "yes"; the delete pass then looks up just those two.
  EXPECT_EQ(fake_calls("nmcli"),
            (Calls{SHOW_PPPOE,
                   {"connection", "modify", "quillet-wan-pppoe", "pppoe.username", "joe@isp", "pppoe.password",
                    "new \"pw\"", "connection.autoconnect", "no"},
                   SHOW_DHCP,
                   SHOW_STATIC,
                   SHOW_PPPOE,
                   {"connection", "modify", "quillet-wan-pppoe", "connection.autoconnect", "yes"},
                   {"connection", "up", "quillet-wan-pppoe"},
                   SHOW_DHCP,
                   SHOW_STATIC}));
  EXPECT_EQ(nm.names(), Lines{"quillet-wan-pppoe"});
  EXPECT_EQ(prop("quillet-wan-pppoe", "pppoe.password"), "new \"pw\"");
  EXPECT_EQ(prop("quillet-wan-pppoe", "active"), "yes");
}

// A timeout is treated like any failed bring-up: the error is "timeout" and the old DHCP profile
// survives.
TEST_F(WanModes, BringUpThatOutlastsItsTimeOutDeletesNothing) {
  add_dhcp();
  // A delay of 60000 ms outlasts the 45-second limit that apply_pppoe passes.
  fake_reply("nmcli", {"connection", "up", "quillet-wan-pppoe"}, {0, "", "", 60000});
  LogCapture log;

  const OpResult r = apply_pppoe("joe", "pw");

  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "timeout");
  EXPECT_TRUE(log.contains("WARNING nmcli connection up quillet-wan-pppoe timed out after 45s"));
  EXPECT_EQ(fake_calls("nmcli").back(), (Lines{"connection", "up", "quillet-wan-pppoe"}));
  EXPECT_EQ(nm.names(), (Lines{"quillet-wan-dhcp", "quillet-wan-pppoe"}));
}

// When the profile cannot be written, the switch ends after two calls and the uplink in use keeps
// its settings.
TEST_F(WanModes, FailedWriteStopsTheSwitchAndKeepsThePasswordOutOfTheLog) {
  add_dhcp();
  // The rule gives only the leading arguments, so it applies whatever credentials follow.
  fake_reply("nmcli", {"connection", "add", "type", "pppoe"}, {2, "", "Error: invalid property\n"});
  LogCapture log;

  const OpResult r = apply_pppoe("joe", "it's \"secret\"");

  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Error: invalid property\n");
  EXPECT_EQ(fake_calls("nmcli"),
            (Calls{SHOW_PPPOE,
                   {"connection", "add", "type", "pppoe", "con-name", "quillet-wan-pppoe", "ifname", "eth0",
                    "pppoe.username", "joe", "pppoe.password", "it's \"secret\"", "connection.autoconnect", "no"}}));
  // DHCP still autoconnects because the write failed before the autoconnect pass.
  EXPECT_EQ(prop("quillet-wan-dhcp", "connection.autoconnect"), "yes");
  // Searches the whole captured log for part of the password, so quoting or escaping around it
  // cannot hide a leak.
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
}

// Deletion comes after the uplink is up, so a failure there yields a warning while the switch
// reports success.
TEST_F(WanModes, FailedDeletionIsLoggedAndTheSwitchStillSucceeds) {
  add_dhcp();
  nm.add_profile("quillet-wan-static", {{"ifname", "eth0"}, {"connection.autoconnect", "no"}});
  // DHCP is visited before static, so static being deleted shows that the loop goes on after a
  // failure.
  fake_reply("nmcli", {"connection", "delete", "quillet-wan-dhcp"}, {1, "", "Error: busy\n"});
  LogCapture log;

  EXPECT_TRUE(apply_pppoe("joe", "pw").ok);

  EXPECT_TRUE(log.contains("WARNING delete inactive quillet-wan-dhcp failed: Error: busy\n"));
  EXPECT_TRUE(log.contains("INFO deleted inactive WAN profile quillet-wan-static"));
  EXPECT_EQ(nm.names(), (Lines{"quillet-wan-dhcp", "quillet-wan-pppoe"}));
}

// A name outside the WAN set matches no entry, so no profile is spared: first all lose
// autoconnect, then all are deleted.
TEST_F(WanModes, ForeignKeepDeletesOrDisablesEveryWanProfile) {
  add_dhcp();
  nm.add_profile("quillet-wan-pppoe", {{"ifname", "eth0"}, {"connection.autoconnect", "yes"}});

  _set_autoconnect_for("Wired connection 1");
  EXPECT_EQ(prop("quillet-wan-dhcp", "connection.autoconnect"), "no");
  EXPECT_EQ(prop("quillet-wan-pppoe", "connection.autoconnect"), "no");

  delete_inactive_wan("Wired connection 1");
  EXPECT_EQ(nm.names(), Lines{});
}

// Without nmcli each switch must return the error from writing the profile rather than go on to
// the bring-up.
TEST(WanModesWithoutNmcli, EverySwitchFailsAtItsFirstStep) {
  setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  // All three switches run while the list is being built, before the first check in the loop.
  for (const OpResult& r : {apply_dhcp(), apply_static("10.0.0.2/24", "10.0.0.1", {"8.8.8.8"}), apply_pppoe("a", "b")}) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "nmcli not found");
  }
}

// ---- Read-back -------------------------------------------------------------

const Lines ACTIVE = {"-t", "-f", "NAME,DEVICE", "connection", "show", "--active"};
// The two device reads of wan_state, kept as whole argument lists so they serve both as reply
// rules and as expected calls.
const Lines IP4 = {"-g", "IP4.ADDRESS,IP4.GATEWAY,IP4.DNS", "device", "show", "eth0"};
const Lines STATE = {"-g", "GENERAL.STATE", "device", "show", "eth0"};

// Covers how one line is picked from nmcli's terse output and how its name maps to a mode.
TEST(WanReadBack, ActiveProfileIsTheFirstLineNamingEth0) {
  struct Case {
    std::string out;
    std::optional<std::string> profile;
    std::string mode;
  };
  // The rows cover a match after another device, a VLAN name that only starts with eth0, escaped
  // colons, two eth0 lines where the first wins even though its mode is unknown, blank and
  // colonless lines before a match without a final newline, a trailing space that spoils the
  // match, and empty output.
  const std::vector<Case> cases = {
      {"quillet-lan:eth1\nquillet-wan-dhcp:eth0\n", "quillet-wan-dhcp", "dhcp"},
      {"quillet-lan-fallback:eth0.10\n", std::nullopt, "unknown"},
      {"my\\:wan\\:x:eth0\n", "my:wan:x", "unknown"},
      {"Wired connection 1:eth0\nquillet-wan-static:eth0\n", "Wired connection 1", "unknown"},
      {"\n   \nno colon here\nquillet-wan-pppoe:eth0", "quillet-wan-pppoe", "pppoe"},
      {"quillet-wan-static:eth0 \n", std::nullopt, "unknown"},
      {"", std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    // Clears the previous row's rule, so each row is answered by its own output only.
    testkit::fake_reset();
    fake_reply("nmcli", ACTIVE, {0, c.out, ""});
    EXPECT_EQ(active_eth0_profile(), c.profile) << c.out;
    // Called without a profile, so wan_mode does its own lookup and must agree with the row.
    EXPECT_EQ(wan_mode(), c.mode) << c.out;
  }
}

// A given profile is mapped from its name alone; the empty call list proves that no command ran,
// even for an empty name.
TEST(WanReadBack, ModeOfAGivenProfileRunsNothing) {
  EXPECT_EQ(wan_mode(""), "unknown");
  EXPECT_EQ(wan_mode("quillet-wan-static"), "static");
  EXPECT_EQ(wan_mode("quillet-lan"), "unknown");
  EXPECT_EQ(fake_calls("nmcli"), Calls{});
}

TEST(WanReadBack, StateFromEveryCommandFailing) {
  // The default answers every nmcli call, so each of the reads in wan_state fails.
  fake_default("nmcli", {8, "", "Error: NetworkManager is not running.\n"});
  LogCapture log;

  const WanState s = wan_state();

  // Every field must stay at its default: absent values, an empty DNS list and link state
  // "unknown".
  EXPECT_EQ(s.profile, std::nullopt);
  EXPECT_EQ(s.mode, "unknown");
  EXPECT_EQ(s.address, std::nullopt);
  EXPECT_EQ(s.gateway, std::nullopt);
  EXPECT_EQ(s.dns, Lines{});
  EXPECT_FALSE(s.link_up);
  EXPECT_EQ(s.link_state, "unknown");
  // No active profile: the active read runs twice.
  EXPECT_EQ(fake_calls("nmcli"), (Calls{ACTIVE, ACTIVE, IP4, STATE}));
  // One line for each of the four failed calls; wan_state itself logs nothing.
  EXPECT_EQ(log.lines().size(), 4u);
}

// All three reads succeed, and because a profile is found the active read is not repeated.
TEST(WanReadBack, StateOfAConnectedUplink) {
  fake_reply("nmcli", ACTIVE, {0, "quillet-lan:eth1\nquillet-wan-dhcp:eth0\n", ""});
  // The address line keeps its bar and both addresses as one text, while the DNS line is split and
  // each server trimmed.
  fake_reply("nmcli", IP4, {0, "192.168.1.20/24 | 10.9.0.2/16\n192.168.1.1\n 8.8.8.8 | 1.1.1.1 \n", ""});
  fake_reply("nmcli", STATE, {0, "100 (connected)\n", ""});

  const WanState s = wan_state();

  EXPECT_EQ(s.profile, "quillet-wan-dhcp");
  EXPECT_EQ(s.mode, "dhcp");
  EXPECT_EQ(s.address, "192.168.1.20/24 | 10.9.0.2/16");
  EXPECT_EQ(s.gateway, "192.168.1.1");
  EXPECT_EQ(s.dns, (Lines{"8.8.8.8", "1.1.1.1"}));
  EXPECT_TRUE(s.link_up);
  EXPECT_EQ(s.link_state, "100 (connected)");
  EXPECT_EQ(fake_calls("nmcli"), (Calls{ACTIVE, IP4, STATE}));
}

// Gives each row an odd address reply together with an odd link reply, to check that missing
// pieces leave their own field unset and do not shift the others.
TEST(WanReadBack, StatePiecesReadOnTheirOwn) {
  struct Case {
    std::string ip4;
    std::string general;
    std::optional<std::string> address;
    std::optional<std::string> gateway;
    Lines dns;
    bool link_up;
    std::string link_state;
  };
  // In the first row a blank address line still leaves the gateway on line two. The second has a
  // blank gateway and a DNS line of bars and spaces that yields no servers; its "(disconnected)"
  // must not count as up. The third has no usable text at all, and the fourth stops after the
  // address and has padding around its link state.
  const std::vector<Case> cases = {
      {"\n10.0.0.1\n", "20 (unavailable)\n", std::nullopt, "10.0.0.1", {}, false, "20 (unavailable)"},
      {"10.0.0.5/24\n\n | |  \n", "30 (disconnected)", "10.0.0.5/24", std::nullopt, {}, false, "30 (disconnected)"},
      {"", "  \n", std::nullopt, std::nullopt, {}, false, "unknown"},
      {"10.0.0.5/24", "  100 (connected)  \n", "10.0.0.5/24", std::nullopt, {}, true, "100 (connected)"},
  };
  for (const auto& c : cases) {
    testkit::fake_reset();
    fake_reply("nmcli", ACTIVE, {0, "quillet-wan-static:eth0\n", ""});
    fake_reply("nmcli", IP4, {0, c.ip4, ""});
    fake_reply("nmcli", STATE, {0, c.general, ""});
    const WanState s = wan_state();
    EXPECT_EQ(s.address, c.address) << c.ip4;
    EXPECT_EQ(s.gateway, c.gateway) << c.ip4;
    EXPECT_EQ(s.dns, c.dns) << c.ip4;
    EXPECT_EQ(s.link_up, c.link_up) << c.general;
    EXPECT_EQ(s.link_state, c.link_state) << c.general;
  }
}

// Checks the parsed list through text(), which shows the prefix in use even where nmcli printed
// none.
TEST(WanReadBack, Ipv4InterfacesInOrderWithTheirPrefixes) {
  const Lines cmd = {"-g", "IP4.ADDRESS", "device", "show", "eth0"};
  struct Case {
    std::string out;
    std::vector<std::string> texts;
  };
  // A bare address gets /32. In the last row the plain word, the prefix above 32 and the octet
  // with a leading zero are dropped, while the repeated valid address is kept twice.
  const std::vector<Case> cases = {
      {"192.168.1.20/24 | 10.0.0.5/8\n", {"192.168.1.20/24", "10.0.0.5/8"}},
      {"", {}},
      {"100.72.1.5\n", {"100.72.1.5/32"}},
      {"garbage | 1.2.3.4/33 | 01.2.3.4/8 | 5.6.7.8/24 | 5.6.7.8/24", {"5.6.7.8/24", "5.6.7.8/24"}},
  };
  for (const auto& c : cases) {
    testkit::fake_reset();
    fake_reply("nmcli", cmd, {0, c.out, ""});
    std::vector<std::string> texts;
    for (const auto& entry : wan_ipv4_interfaces()) texts.push_back(entry.text());
    EXPECT_EQ(texts, c.texts) << c.out;
  }
  testkit::fake_reset();
  // The output holds a valid address, but the exit code is not zero, so it must be ignored and the
  // list comes back empty.
  fake_reply("nmcli", cmd, {10, "192.168.1.20/24", "Error: Device 'eth0' not found.\n"});
  EXPECT_TRUE(wan_ipv4_interfaces().empty());
}

// Three reads of an existing profile: complete, short by one line, and failing.
TEST(WanReadBack, StaticProfileDetails) {
  const Lines read = {"-g", "ipv4.addresses,ipv4.gateway,ipv4.dns", "connection", "show", "quillet-wan-static"};
  // Exit code 0 with no output is enough for the existence check, and this rule serves all three
  // calls.
  fake_reply("nmcli", SHOW_STATIC, {0, "", ""});
  // The last argument limits each rule to one use, so the three replies are consumed in the order
  // they were added.
  fake_reply("nmcli", read, {0, " 192.168.1.50/24 \n192.168.1.1\n8.8.8.8,1.1.1.1\n", ""}, 1);
  fake_reply("nmcli", read, {0, "192.168.1.50/24\n192.168.1.1", ""}, 1);
  fake_reply("nmcli", read, {1, "", "Error\n"}, 1);

  EXPECT_EQ(static_profile_details(), (WanStaticDetails{"192.168.1.50/24", "192.168.1.1", "8.8.8.8,1.1.1.1"}));
  // The missing third line becomes empty DNS text instead of making the whole result absent.
  EXPECT_EQ(static_profile_details(), (WanStaticDetails{"192.168.1.50/24", "192.168.1.1", ""}));
  EXPECT_EQ(static_profile_details(), std::nullopt);
}

// If the existence check fails, neither function goes on to the property read, so only the two
// lookups are recorded.
TEST(WanReadBack, MissingProfilesAreNotRead) {
  fake_default("nmcli", {10, "", "Error: no such connection profile.\n"});

  EXPECT_EQ(static_profile_details(), std::nullopt);
  EXPECT_EQ(pppoe_profile_details(), std::nullopt);
  EXPECT_EQ(fake_calls("nmcli"), (Calls{SHOW_STATIC, SHOW_PPPOE}));
}

// The password must appear neither in the result nor in any request.
TEST(WanReadBack, PppoeDetailsHoldTheUserNameOnly) {
  const Lines read = {"-g", "pppoe.username", "connection", "show", "quillet-wan-pppoe"};
  // The existence check's output contains a password on purpose; the details must come from the
  // second command alone.
  fake_reply("nmcli", SHOW_PPPOE, {0, "pppoe.password: hunter2\n", ""});
  fake_reply("nmcli", read, {0, "  joe@isp \n", ""}, 1);
  fake_reply("nmcli", read, {0, "\n", ""}, 1);

  EXPECT_EQ(pppoe_profile_details(), WanPppoeDetails{"joe@isp"});
  // An empty user name still yields details; an absent result is kept for a missing profile or a
  // failed read.
  EXPECT_EQ(pppoe_profile_details(), WanPppoeDetails{""});
  // Looks at every argument of every recorded call, so asking nmcli for the password property
  // would fail here.
  for (const auto& call : fake_calls("nmcli"))
    for (const auto& arg : call) EXPECT_EQ(arg.find("password"), std::string::npos);
}

// One ping per check, with the wait passed to -W; the first call shows that the default is 2
// seconds.
TEST(InternetReachable, OnePingToCloudflareWithTheReplyWait) {
  fake_reply("ping", {}, {0, "", ""}, 1);
  // Exit code 1 means ping ran but got no reply, so the result is false and the log stays empty.
  fake_reply("ping", {}, {1, "", ""}, 1);
  LogCapture log;

  EXPECT_TRUE(internet_reachable());
  EXPECT_FALSE(internet_reachable(5));

  EXPECT_EQ(fake_calls("ping"), (Calls{{"-c", "1", "-W", "2", "1.1.1.1"}, {"-c", "1", "-W", "5", "1.1.1.1"}}));
  EXPECT_EQ(log.lines(), Lines{});
}

// Failures of the run itself, unlike a missing reply, return false and leave a warning.
TEST(InternetReachable, RunLimitAndMissingProgramAreLoggedFailures) {
  // A delay of 5000 ms is well past the 2000 ms limit that a 1-second wait gives.
  fake_reply("ping", {}, {0, "", "", 5000});
  LogCapture log;
  EXPECT_FALSE(internet_reachable(1));
  ASSERT_EQ(log.lines().size(), 1u);
  // The run limit is one second above the reply wait.
  EXPECT_EQ(log.lines()[0], "WARNING internet_reachable check failed: ping timed out after 2000 ms");

  // With no ping on PATH the program cannot start, which must also end as a logged false and not
  // as an exception.
  setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(internet_reachable());
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1], "WARNING internet_reachable check failed: ping: No such file or directory");
}

}  // namespace
}  // namespace quillet::ifmgr
