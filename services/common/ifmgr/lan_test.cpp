// The LAN fallback and the LAN profile move, against the stateful nmcli
// stand-in, veths standing for the ports, and the real lock and marker files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "state_db/state_db.h"
#include "fake_commands.h"
#include "ifmgr/ifmgr.h"
#include "ifmgr/nm_standin.h"
#include "log_capture.h"
#include "netns.h"
#include "settings_store/settings_store.h"

namespace quillet::ifmgr {
namespace {

namespace fs = std::filesystem;
using testing::NmStandIn;
using testkit::fake_calls;
using testkit::fake_reply;
using testkit::LogCapture;
using Lines = std::vector<std::string>;
using Calls = std::vector<Lines>;

const Lines DELETE_FALLBACK = {"connection", "delete", "quillet-lan-fallback"};
const Lines DOWN_FALLBACK = {"connection", "down", "quillet-lan-fallback"};
const Lines UP_FALLBACK = {"connection", "up", "quillet-lan-fallback"};

// The full argument list in the order _create_fallback_profile builds it; only the address varies
// between tests. Reordering the options there breaks the comparison even where nmcli would accept
// it.
Lines add_fallback(const std::string& cidr) {
  return {"connection", "add", "type",    "vlan",        "con-name", "quillet-lan-fallback",
          "ifname",     "eth0.10",        "dev",         "eth0",     "id",
          "10",         "ipv4.method",    "manual",      "ipv4.addresses", cidr,
          "ipv4.never-default", "yes",    "ipv6.method", "ignore",   "connection.autoconnect",
          "no"};
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so a missing marker fails the
  // comparison of its content.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ports are veths in the test's own namespace.
class LanBase : public ::testing::Test {
 protected:
  void SetUp() override { state_db::init_db(); }
  // The peer gets the name plus "-p", as in eth0.10 and eth0.10-p. Linux allows 15 characters for
  // an interface name, which leaves 13 for the port itself.
  static void port(const std::string& name) { testkit::add_veth(name, name + "-p"); }
  static void set(const std::string& key, const std::string& value) { settings_store::set_value(key, value); }
};

// Adds the stateful nmcli to the ports. Tests that need nmcli to be absent use LanBase directly.
class LanFallback : public LanBase {
 protected:
  NmStandIn nm;
  // Sets up the profile and the marker but no eth0.10 interface; a test that wants a fallback in
  // full service also calls port("eth0.10").
  void active_fallback() {
    nm.add_profile("quillet-lan-fallback", {{"ifname", "eth0.10"}, {"active", "yes"}});
    // The stream does not create directories, so RUN_DIR has to exist by now.
    std::ofstream(FALLBACK_MARKER) << "quillet-lan-fallback\n";
  }
};

void expect_state(const LanState& s, const std::string& intent, const std::string& effective, bool degraded,
                  const std::string& reason, bool fallback_active) {
  // These are EXPECTs, so one call reports every field that differs and the test goes on to its
  // checks of calls and logs.
  EXPECT_EQ(s.intent, intent);
  EXPECT_EQ(s.effective, effective);
  EXPECT_EQ(s.degraded, degraded);
  EXPECT_EQ(s.reason, reason);
  EXPECT_EQ(s.fallback_active, fallback_active);
}

TEST_F(LanFallback, HealthyWithoutMarkerRunsNothing) {
  // The trunk eth0 is left out on purpose: with the configured port present, the state is healthy
  // without it.
  port("eth1");
  LogCapture log;

  expect_state(ensure_primary_lan(), "eth1", "eth1", false, "", false);

  EXPECT_EQ(fake_calls("nmcli"), Calls{});
  EXPECT_EQ(log.lines(), Lines{});
  // The lock is taken on the healthy path too, although no command follows.
  EXPECT_TRUE(fs::exists("/run/quillet/lan-resolve.lock"));
}

TEST_F(LanFallback, RecoveryTearsTheFallbackDown) {
  port("eth1");
  active_fallback();
  LogCapture log;

  expect_state(ensure_primary_lan(), "eth1", "eth1", false, "", false);

  // The profile is brought down before it is deleted, and no add or up follows.
  EXPECT_EQ(fake_calls("nmcli"), (Calls{DOWN_FALLBACK, DELETE_FALLBACK}));
  EXPECT_EQ(log.lines(), Lines{"INFO lan-resolve: intent interface is back - tearing down quillet-lan-fallback"});
  EXPECT_FALSE(fs::exists(FALLBACK_MARKER));
  EXPECT_EQ(nm.names(), Lines{});
}

TEST_F(LanFallback, TeardownLeavesAProfileItDidNotBringUp) {
  // Same profile name but no marker, so teardown returns at its first check and the profile stays
  // active.
  nm.add_profile("quillet-lan-fallback", {{"active", "yes"}});
  teardown_fallback_lan();
  EXPECT_EQ(fake_calls("nmcli"), Calls{});
  EXPECT_EQ(nm.names(), Lines{"quillet-lan-fallback"});
}

TEST_F(LanFallback, DegradedBringsTheFallbackUpOnVlan10) {
  // Only the trunk exists. With eth1 absent, the call passes every refusal and creates the
  // fallback.
  port("eth0");
  LogCapture log;

  expect_state(ensure_primary_lan(), "eth1", "eth0.10", true, "iface_missing", true);

  EXPECT_EQ(fake_calls("nmcli"), (Calls{DELETE_FALLBACK, add_fallback("10.0.10.1/24"), UP_FALLBACK}));
  EXPECT_EQ(read_file("/run/quillet/lan-fallback-active"), "quillet-lan-fallback\n");
  const auto profile = nm.profiles().at("quillet-lan-fallback");
  EXPECT_EQ(profile.at("active"), "yes");
  EXPECT_EQ(profile.at("connection.autoconnect"), "no");
  EXPECT_EQ(log.lines(),
            (Lines{"WARNING lan-resolve: configured LAN interface eth1 is MISSING - falling back to eth0.10 "
                   "(10.0.10.1/24). RUNTIME-ONLY; lan_iface stays eth1 and auto-restores when it returns.",
                   "WARNING nmcli connection delete quillet-lan-fallback -> rc=10 stderr=Error: unknown connection "
                   "'quillet-lan-fallback'.",
                   "WARNING lan-resolve: DEGRADED - primary LAN now served on eth0.10. Admin reachable at "
                   "10.0.10.1:8080."}));
}

TEST_F(LanFallback, FallbackFollowsTheLanSubnet) {
  port("eth0");
  set("lan_subnet", "192.168.50.0/24");
  LogCapture log;

  ensure_primary_lan();

  EXPECT_EQ(fake_calls("nmcli").at(1), add_fallback("192.168.50.1/24"));
  EXPECT_TRUE(log.contains("Admin reachable at 192.168.50.1:8080."));
}

TEST_F(LanFallback, SteadyDegradedStateIsQuiet) {
  port("eth0");
  // A plain veth is enough here, since only the existence of an interface with that name matters.
  port("eth0.10");
  active_fallback();
  LogCapture log;

  // Two rounds, to show that the first leaves nothing behind that would make the second act.
  for (int i = 0; i < 2; ++i) expect_state(ensure_primary_lan(), "eth1", "eth0.10", true, "iface_missing", true);

  EXPECT_EQ(fake_calls("nmcli"), Calls{});
  EXPECT_EQ(log.lines(), Lines{});
}

TEST_F(LanFallback, MarkerWithoutTheVlanInterfaceRecreatesTheProfile) {
  port("eth0");
  // The marker says the fallback is up, but no eth0.10 exists, so the early return for a running
  // fallback does not apply.
  active_fallback();

  expect_state(ensure_primary_lan(), "eth1", "eth0.10", true, "iface_missing", true);

  EXPECT_EQ(fake_calls("nmcli"), (Calls{DELETE_FALLBACK, add_fallback("10.0.10.1/24"), UP_FALLBACK}));
  // One profile and not two: the old one was deleted before the new one was added.
  EXPECT_EQ(nm.names(), Lines{"quillet-lan-fallback"});
  EXPECT_TRUE(fs::exists(FALLBACK_MARKER));
}

TEST_F(LanFallback, LeftoverProfileWithoutMarkerIsReplaced) {
  port("eth0");
  port("eth0.10");
  nm.add_profile("quillet-lan-fallback", {{"ipv4.addresses", "192.168.9.1/24"}, {"active", "no"}});

  ensure_primary_lan();

  EXPECT_EQ(nm.names(), Lines{"quillet-lan-fallback"});
  EXPECT_EQ(nm.profiles().at("quillet-lan-fallback").at("ipv4.addresses"), "10.0.10.1/24");
}

TEST_F(LanFallback, RefusalsLeaveNetworkManagerAlone) {
  struct Case {
    std::string lan_iface;
    bool trunk;
    std::string pppoe_vlan;
    bool marker;
    std::string reason;
    std::string line;
  };
  // The rows follow the order of the checks in ensure_primary_lan: same interface, missing trunk,
  // PPPoE on the tag. The rows with a marker show that a refusal neither removes nor rebuilds a
  // fallback that is already there.
  const std::vector<Case> cases = {
      {"eth0.10", true, "100", false, "configured_iface_missing",
       "ERROR lan-resolve: configured LAN interface eth0.10 is MISSING and is already the mgmt VLAN - not creating a "
       "duplicate profile. Check the quillet-lan NM profile."},
      {"eth0.10", true, "100", true, "configured_iface_missing",
       "ERROR lan-resolve: configured LAN interface eth0.10 is MISSING and is already the mgmt VLAN - not creating a "
       "duplicate profile. Check the quillet-lan NM profile."},
      {"eth1", false, "100", false, "trunk_missing",
       "ERROR lan-resolve: configured LAN interface eth1 is MISSING and the trunk eth0 is absent too - cannot fall "
       "back."},
      {"eth1", true, "10", false, "pppoe_vlan_conflict",
       "ERROR lan-resolve: configured LAN interface eth1 is MISSING but PPPoE occupies VLAN 10 - refusing to fight it "
       "for the tag. Move PPPoE to another VLAN on /pppoe."},
      // A fallback already up stays up when PPPoE claims the tag.
      {"eth1", true, "10", true, "pppoe_vlan_conflict",
       "ERROR lan-resolve: configured LAN interface eth1 is MISSING but PPPoE occupies VLAN 10 - refusing to fight it "
       "for the tag. Move PPPoE to another VLAN on /pppoe."},
  };
  // All cases share one namespace, so the loop remembers whether eth0 exists and adds or deletes
  // it only when a case needs the other state.
  bool trunk_present = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason + (c.marker ? " with marker" : ""));
    // Without this reset and the removal of the marker, the profile and marker of a case with a
    // fallback would carry over into the next one.
    nm.reset();
    fs::remove(FALLBACK_MARKER);
    if (c.trunk && !trunk_present) port("eth0");
    if (!c.trunk && trunk_present) {
      ASSERT_EQ(std::system("/usr/sbin/ip link del eth0"), 0);
    }
    trunk_present = c.trunk;
    set("lan_iface", c.lan_iface);
    set("pppoe_vlan_id", c.pppoe_vlan);
    // Placed after the reset, which would otherwise drop the profile again.
    if (c.marker) active_fallback();
    LogCapture log;

    // The last argument repeats the marker: a refusal reports fallback_active just as it found it.
    expect_state(ensure_primary_lan(), c.lan_iface, "eth0.10", true, c.reason, c.marker);

    EXPECT_EQ(fake_calls("nmcli"), Calls{});
    EXPECT_EQ(log.lines(), Lines{c.line});
    EXPECT_EQ(fs::exists(FALLBACK_MARKER), c.marker);
    EXPECT_EQ(nm.names().size(), c.marker ? 1u : 0u);
  }
}

TEST_F(LanFallback, FailedAddLeavesNoProfileAndNoMarker) {
  port("eth0");
  // The leftover profile shows that the delete has already happened by the time the add fails,
  // which is why no name remains below.
  nm.add_profile("quillet-lan-fallback", {{"active", "no"}});
  fake_reply("nmcli", {"connection", "add"}, {4, "", "Error: Failed to add 'quillet-lan-fallback' connection.\n"});
  LogCapture log;

  expect_state(ensure_primary_lan(), "eth1", "eth0.10", true, "fallback_failed", false);

  // No "up" follows a failed add.
  EXPECT_EQ(fake_calls("nmcli"), (Calls{DELETE_FALLBACK, add_fallback("10.0.10.1/24")}));
  EXPECT_EQ(nm.names(), Lines{});
  EXPECT_FALSE(fs::exists(FALLBACK_MARKER));
  // The line feed at the end belongs to the text: the error is passed on unstripped, unlike the
  // stderr part of the runner's own warning.
  EXPECT_TRUE(log.contains("ERROR lan-resolve: could not bring up fallback eth0.10: Error: Failed to add "
                           "'quillet-lan-fallback' connection.\n"));
}

TEST_F(LanFallback, FailedUpLeavesTheProfileDownUntilTheNextAttempt) {
  port("eth0");
  fake_reply("nmcli", UP_FALLBACK, {4, "", "Error: Connection activation failed.\n"}, 1);

  expect_state(ensure_primary_lan(), "eth1", "eth0.10", true, "fallback_failed", false);
  // The add went through and only the activation failed, so the profile exists but is down and has
  // no marker.
  EXPECT_EQ(nm.profiles().at("quillet-lan-fallback").at("active"), "no");
  EXPECT_FALSE(fs::exists(FALLBACK_MARKER));

  expect_state(ensure_primary_lan(), "eth1", "eth0.10", true, "iface_missing", true);
  // The second attempt deletes the profile left by the first, so a single one remains.
  EXPECT_EQ(nm.names(), Lines{"quillet-lan-fallback"});
  EXPECT_EQ(nm.profiles().at("quillet-lan-fallback").at("active"), "yes");
}

TEST_F(LanFallback, UnwritableRunDirStillServesTheLan) {
  port("eth0");
  // The directory exists but is read-only, so creating it succeeds and opening the lock file and
  // the marker for writing fails.
  ASSERT_EQ(mount("tmpfs", RUN_DIR.c_str(), "tmpfs", MS_RDONLY, nullptr), 0);
  LogCapture log;

  // fallback_active is true although no marker could be written: the returned state follows the
  // activation, not the file.
  expect_state(ensure_primary_lan(), "eth1", "eth0.10", true, "iface_missing", true);

  EXPECT_EQ(nm.profiles().at("quillet-lan-fallback").at("active"), "yes");
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  // rfind with position 0 can match only at the start of the line, so this is a prefix test. The
  // lock warning has to be the first line, ahead of the fallback messages.
  EXPECT_EQ(lines.front().rfind("WARNING lan-resolve: lock unavailable (", 0), 0u) << lines.front();
  EXPECT_TRUE(log.contains(") - proceeding unlocked"));
  EXPECT_TRUE(log.contains("WARNING lan-resolve: marker write failed ("));
  EXPECT_TRUE(log.contains("Read-only file system"));
}

TEST_F(LanFallback, ConcurrentCallersAreSerialisedByTheLock) {
  port("eth0");
  // A slow add, so that an unserialised second caller would interleave.
  fake_reply("nmcli", {"connection", "add"}, {0, testing::STATE_REPLY, "", 1500});

  // A forked child makes this a contest between two processes, each opening the lock file for
  // itself.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const LanState s = ensure_primary_lan();
    // The exit status carries the child's verdict to the parent, because a failed expectation in
    // the child would not be counted there. _exit skips the exit handlers and stream flushing
    // inherited from the parent.
    _exit(s.fallback_active && s.reason == "iface_missing" ? 0 : 1);
  }
  const LanState s = ensure_primary_lan();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(s.fallback_active);
  EXPECT_EQ(s.reason, "iface_missing");
  // Each caller's delete, add and up run as one block; the later caller may
  // recreate the profile once more.
  const Calls calls = fake_calls("nmcli");
  const Calls one = {DELETE_FALLBACK, add_fallback("10.0.10.1/24"), UP_FALLBACK};
  // An ASSERT, because the iterators below step three calls into the list and must not run past
  // its end.
  ASSERT_TRUE(calls.size() == 3 || calls.size() == 6) << calls.size();
  EXPECT_EQ(Calls(calls.begin(), calls.begin() + 3), one);
  if (calls.size() == 6) {
    // Six calls have to split into two equal blocks; a delete or add from the other caller in
    // between would break one of the comparisons.
    EXPECT_EQ(Calls(calls.begin() + 3, calls.end()), one);
  }
  EXPECT_EQ(nm.names(), Lines{"quillet-lan-fallback"});
  EXPECT_TRUE(fs::exists(FALLBACK_MARKER));
}

TEST_F(LanFallback, WaitsWhileAnotherProcessHoldsTheLanLock) {
  port("eth0");
  fs::create_directories("/run/quillet");
  // flock belongs to the open file and not to the process, so this separate open blocks the thread
  // below just as another process would.
  const int held = open("/run/quillet/lan-resolve.lock", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::atomic<bool> done = false;

  std::thread caller([&] {
    ensure_primary_lan();
    done = true;
  });
  // Gives the caller ample time to reach the lock and, if it did not wait there, to run its
  // commands.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Both observations are taken before the unlock, since the caller may run to its end at any
  // moment afterwards. They are checked only after the join.
  const bool done_while_held = done;
  const Calls calls_while_held = fake_calls("nmcli");
  flock(held, LOCK_UN);
  close(held);
  caller.join();

  EXPECT_FALSE(done_while_held);
  EXPECT_EQ(calls_while_held, Calls{});
  EXPECT_EQ(fake_calls("nmcli"), (Calls{DELETE_FALLBACK, add_fallback("10.0.10.1/24"), UP_FALLBACK}));
}

TEST_F(LanFallback, HangingCommandsGiveUpAfterTheirTimeOuts) {
  port("eth0");
  // A delay of 60 s is longer than either limit, 20 s for the delete and 30 s for the add, so this
  // test takes about 50 s.
  fake_reply("nmcli", DELETE_FALLBACK, {0, "", "", 60000});
  fake_reply("nmcli", {"connection", "add"}, {0, "", "", 60000});
  LogCapture log;

  expect_state(ensure_primary_lan(), "eth1", "eth0.10", true, "fallback_failed", false);

  EXPECT_TRUE(log.contains("WARNING nmcli connection delete quillet-lan-fallback timed out after 20s"));
  EXPECT_TRUE(log.contains(
      "WARNING nmcli connection add type vlan con-name quillet-lan-fallback ifname eth0.10 dev eth0 id 10 "
      "ipv4.method manual ipv4.addresses 10.0.10.1/24 ipv4.never-default yes ipv6.method ignore "
      "connection.autoconnect no timed out after 30s"));
  // The timed-out delete is ignored and the add still runs; the add's own time-out is what ends
  // the attempt, with "timeout" as its error text.
  EXPECT_TRUE(log.contains("ERROR lan-resolve: could not bring up fallback eth0.10: timeout"));
  EXPECT_FALSE(fs::exists(FALLBACK_MARKER));
}

TEST_F(LanBase, MissingNmcliFailsTheFallback) {
  // Has to come before the first nmcli call, because the path is looked up once and then kept.
  setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  port("eth0");
  LogCapture log;

  expect_state(ensure_primary_lan(), "eth1", "eth0.10", true, "fallback_failed", false);
  EXPECT_TRUE(log.contains("ERROR lan-resolve: could not bring up fallback eth0.10: nmcli not found"));
}

// ---- Primary LAN profile ---------------------------------------------------

const Lines DOWN_LAN = {"connection", "down", "quillet-lan"};
const Lines DELETE_LAN = {"connection", "delete", "quillet-lan"};
const Lines UP_LAN = {"connection", "up", "quillet-lan"};

// The part of the add that ports and VLANs share, in the order apply_primary_lan_iface appends it
// after the type-specific start.
Lines common_part(const std::string& ifname, const std::string& cidr) {
  return {"con-name", "quillet-lan", "ifname", ifname, "ipv4.method", "manual", "ipv4.addresses", cidr,
          "ipv4.never-default", "yes", "ipv6.method", "ignore", "connection.autoconnect", "yes"};
}

// Takes a by value and extends that copy, so the caller's lists stay as they are.
Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// None of these tests creates a port: apply_primary_lan_iface does not check that the interface
// exists and leaves that to nmcli.
class PrimaryLan : public LanFallback {
 protected:
  void existing_lan() {
    nm.add_profile("quillet-lan", {{"type", "ethernet"}, {"ifname", "eth1"}, {"active", "yes"}});
  }
};

TEST_F(PrimaryLan, EmptyNameRunsNothing) {
  existing_lan();
  // An empty name, one of blanks and a tab, and no name at all have to be refused alike.
  for (const std::optional<std::string>& name : {std::optional<std::string>(""), std::optional<std::string>(" \t "),
                                                 std::optional<std::string>()}) {
    const OpResult r = apply_primary_lan_iface(name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "empty interface name");
  }
  EXPECT_EQ(fake_calls("nmcli"), Calls{});
}

TEST_F(PrimaryLan, MovesToAVlanInterfaceWithTheLanAddress) {
  existing_lan();
  LogCapture log;

  const OpResult r = apply_primary_lan_iface("eth0.10");

  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(fake_calls("nmcli"),
            (Calls{DOWN_LAN, DELETE_LAN,
                   concat({"connection", "add", "type", "vlan", "dev", "eth0", "id", "10"},
                          common_part("eth0.10", "10.0.10.1/24")),
                   UP_LAN}));
  EXPECT_EQ(nm.names(), Lines{"quillet-lan"});
  EXPECT_EQ(nm.profiles().at("quillet-lan").at("active"), "yes");
  // A single line: the old profile existed, so its down and delete succeeded without a warning.
  EXPECT_EQ(log.lines(), Lines{"WARNING primary LAN profile quillet-lan now serves 10.0.10.1/24 on eth0.10"});
}

TEST_F(PrimaryLan, PlainPortWithAGivenAddress) {
  existing_lan();
  // The blanks around the name are stripped before use, and the given address replaces the one
  // from the settings.
  EXPECT_TRUE(apply_primary_lan_iface(" eth1 ", "192.168.5.1/24").ok);
  // Index 2 is the add, after the down and the delete.
  EXPECT_EQ(fake_calls("nmcli").at(2),
            concat({"connection", "add", "type", "ethernet"}, common_part("eth1", "192.168.5.1/24")));
}

TEST_F(PrimaryLan, VlanNameSplitsAtTheLastDot) {
  set("lan_subnet", "10.0.20.0/24");
  // There is no old profile here; down and delete fail and are passed over, so the add is still
  // the third call.
  EXPECT_TRUE(apply_primary_lan_iface("a.b.5").ok);
  EXPECT_EQ(fake_calls("nmcli").at(2),
            concat({"connection", "add", "type", "vlan", "dev", "a.b", "id", "5"}, common_part("a.b.5", "10.0.20.1/24")));
}

TEST_F(PrimaryLan, MalformedVlanNameKeepsTheOldProfile) {
  existing_lan();
  // A letter as tag, no tag at all, and a tag that only starts with a digit.
  for (const std::string name : {"eth0.x", "eth0.", "eth0.1a"}) {
    const OpResult r = apply_primary_lan_iface(name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "malformed VLAN interface name '" + name + "'");
  }
  // The name is refused before the down and delete, which is what keeps the old profile active.
  EXPECT_EQ(fake_calls("nmcli"), Calls{});
  EXPECT_EQ(nm.profiles().at("quillet-lan").at("active"), "yes");
}

TEST_F(PrimaryLan, MissingOldProfileDoesNotStopTheAdd) {
  LogCapture log;

  EXPECT_TRUE(apply_primary_lan_iface("eth1").ok);

  const auto lines = log.lines();
  // Two warnings for the missing old profile, then the line that reports the new one.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("WARNING nmcli connection down quillet-lan -> rc=10", 0), 0u);
  EXPECT_EQ(lines[1].rfind("WARNING nmcli connection delete quillet-lan -> rc=10", 0), 0u);
  EXPECT_EQ(nm.profiles().at("quillet-lan").at("active"), "yes");
}

TEST_F(PrimaryLan, FailedUpLeavesTheNewProfileInactive) {
  existing_lan();
  fake_reply("nmcli", UP_LAN, {4, "", "Error: Connection activation failed: no device.\n"});

  const OpResult r = apply_primary_lan_iface("eth2");

  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Error: Connection activation failed: no device.\n");
  // The old profile on eth1 is already gone when the activation fails; the new one stays in place,
  // inactive, and eth1 is not restored.
  EXPECT_EQ(nm.profiles().at("quillet-lan").at("ifname"), "eth2");
  EXPECT_EQ(nm.profiles().at("quillet-lan").at("active"), "no");
}

TEST_F(PrimaryLan, HangingCommandsGiveUpAfterTheirTimeOuts) {
  existing_lan();
  // The down uses up its 20 s and the up its 30 s, so this test takes about 50 s as well.
  fake_reply("nmcli", DOWN_LAN, {0, "", "", 60000});
  fake_reply("nmcli", UP_LAN, {0, "", "", 60000});
  LogCapture log;

  const OpResult r = apply_primary_lan_iface("eth2");

  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "timeout");
  EXPECT_TRUE(log.contains("WARNING nmcli connection down quillet-lan timed out after 20s"));
  EXPECT_TRUE(log.contains("WARNING nmcli connection up quillet-lan timed out after 30s"));
  // The time-out of the down stopped neither the delete nor the add: the profile already names the
  // new interface.
  EXPECT_EQ(nm.profiles().at("quillet-lan").at("ifname"), "eth2");
}

TEST_F(LanBase, PrimaryLanWithoutNmcli) {
  setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  const OpResult r = apply_primary_lan_iface("eth1");
  EXPECT_FALSE(r.ok);
  // The down and the delete fail in the same way but are ignored, so this text comes from the add,
  // the first command whose result counts.
  EXPECT_EQ(r.error, "nmcli not found");
}

}  // namespace
}  // namespace quillet::ifmgr
