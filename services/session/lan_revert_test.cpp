/*
 * Puts an expired or still open LAN change into a test state database, runs one or more revert
 * passes and checks what they leave behind. Each test stages a pending record of old value, new
 * value and deadline, then calls the check and compares log lines, stored settings, the dnsmasq
 * file, the nft rules and the recorded nmcli and systemctl calls. The later tests block deletes on
 * the config table, so the record outlives its revert and a marker file has to stop a second
 * reboot. Database, settings and recorded calls carry over between passes within a test, so loops
 * and second passes put the changed state back and reset the recordings before judging again.
 */
#include "lan_revert/lan_revert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fake_commands.h"
#include "lan_staging/lan_staging.h"
#include "platform/read_file.h"
#include "session/test_fixture.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_session {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testkit::fake_calls;
using testkit::fake_reply;
using testkit::FakeReply;
using testkit::LogCapture;
using Calls = std::vector<std::vector<std::string>>;

const std::string NEW = "192.168.50.0/24";

// The result is dereferenced unchecked, so ask only for keys that have a value.
std::string setting(const std::string& key) { return settings_store::get(key)->to_text(); }

// The LAN as the change left it: on NEW, its pool with it, on port eth0.10.
void changed_lan() {
  settings_store::set_value("lan_subnet", NEW);
  settings_store::set_value("lan_dhcp_pool_start", "192.168.50.100");
  // These pool bounds are also what the dnsmasq file must still show whenever a revert leaves the
  // stored subnet alone.
  settings_store::set_value("lan_dhcp_pool_end", "192.168.50.200");
  settings_store::set_value("lan_iface", "eth0.10");
}

// The pending record; no kind row when kind is none.
void pending(const std::string& old, const std::string& new_value, std::int64_t deadline,
             const std::optional<std::string>& kind = lan_staging::KIND_SUBNET) {
  // Clearing first lets a case without a kind row follow one that had it. While the trigger of
  // refuse_deletes() is in place this statement fails if a record exists, so stage the record
  // before the trigger or drop the trigger first.
  sql("DELETE FROM config WHERE key LIKE 'pending_lan_%'");
  // Only the first element names std::pair; it fixes the type of the list, and the braced elements
  // after it convert to that type.
  for (const auto& [key, value] : {std::pair{lan_staging::KEY_OLD, old}, {lan_staging::KEY_NEW, new_value},
                                   {lan_staging::KEY_DEADLINE, std::to_string(deadline)}}) {
    sql("INSERT INTO config(key, value, updated_at) VALUES (?, ?, ?)", {key, value, NOW - 300});
  }
  if (kind) sql("INSERT INTO config(key, value, updated_at) VALUES (?, ?, ?)", {lan_staging::KEY_KIND, *kind, NOW});
}

// Counts calls whose whole argument list is "reboot", so the dnsmasq restart, which also goes
// through systemctl, does not add to it. The count runs from the last fake_reset().
std::int64_t reboots() {
  std::int64_t n = 0;
  for (const auto& call : fake_calls("systemctl")) n += call == std::vector<std::string>{"reboot"};
  return n;
}

// nmcli's profile commands; the rule file also asks nmcli for the WAN's address.
Calls profile_calls() {
  Calls out;
  // The empty check has to come before front(), which is undefined on an empty vector.
  for (const auto& call : fake_calls("nmcli"))
    if (!call.empty() && call.front() == "connection") out.push_back(call);
  return out;
}

// Blocks deletes on the whole config table but not inserts or updates. Settings can therefore
// still be restored while clearing the pending record fails with "delete refused".
void refuse_deletes() {
  sql("CREATE TRIGGER keep_pending BEFORE DELETE ON config BEGIN SELECT RAISE(ABORT, 'delete refused'); END");
}

// Real schema and settings, the real nft loading the rule file, recording
// systemctl and nmcli.
class LanRevert : public StateDbTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because changed_lan() writes settings into the state it
    // prepares.
    StateDbTest::SetUp();
    changed_lan();
  }
};

TEST_F(LanRevert, NothingPendingOrNotYetExpiredDoesNothing) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> deadline;  // none: no record
  };
  // The boundary is strict: a deadline equal to NOW is still open, and NOW - 1, used by the tests
  // below, is the first expired second.
  const Case cases[] = {{"no record", std::nullopt}, {"deadline is this second", NOW}, {"a minute left", NOW + 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM config WHERE key LIKE 'pending_lan_%'");
    if (c.deadline) pending("10.0.20.0/24", NEW, *c.deadline);
    // Captured at Debug, so even a debug line from an idle pass would fail the test.
    LogCapture log(logging::Level::Debug, SESSION);
    lan_revert::check_lan_revert();
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_THAT(fake_calls("systemctl"), IsEmpty());
    EXPECT_THAT(profile_calls(), IsEmpty());
    EXPECT_EQ(setting("lan_subnet"), NEW);
    // An open record must survive the pass, or the change could no longer be reverted once its
    // deadline goes by.
    EXPECT_EQ(lan_staging::get_active().has_value(), c.deadline.has_value());
  }
}

TEST_F(LanRevert, AnExpiredSubnetChangeIsUndoneAndTheBoxRebootedOnce) {
  struct Case {
    std::string old;
    std::optional<std::string> kind;
    std::string sbc_ip;      // the rule file's box address
    std::string lan_subnet;  // stored afterwards
    std::string dhcp_range;  // in the dnsmasq file
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"10.0.20.0/24", "subnet", "10.0.20.1", "10.0.20.0/24", "dhcp-range=10.0.20.100,10.0.20.200,", {}},
      // A record without its kind is a subnet change.
      {"10.0.20.0/24", std::nullopt, "10.0.20.1", "10.0.20.0/24", "dhcp-range=10.0.20.100,10.0.20.200,", {}},
      // Host bits are cleared.
      {"10.0.20.77/24", "subnet", "10.0.20.1", "10.0.20.0/24", "dhcp-range=10.0.20.100,10.0.20.200,", {}},
      // The settings take only a /24: the stored LAN stays, the box address and profile still go back.
      {"192.168.0.0/16", "subnet", "192.168.0.1", NEW, "dhcp-range=192.168.50.100,192.168.50.200,",
       {"ERROR lan-revert: retarget_db failed (continuing to reboot anyway)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old + (c.kind ? "" : " without kind"));
    // The case before has already moved the settings back to the old subnet. Without this reset a
    // revert that did nothing would still pass.
    changed_lan();
    pending(c.old, NEW, NOW - 1, c.kind);
    // Drops the calls of the previous case; otherwise the exact call lists below would hold its
    // restart and reboot as well.
    testkit::fake_reset();
    LogCapture log(logging::Level::Debug, SESSION);
    lan_revert::check_lan_revert();

    std::vector<std::string> expected = {"WARNING lan-revert: confirm window expired (was moving " + c.old + " -> " +
                                         NEW + "); reverting to " + c.old + " and rebooting"};
    // Step errors belong between the expiry warning and the reboot warning: a failed step is
    // logged and the pass carries on to the reboot.
    expected.insert(expected.end(), c.errors.begin(), c.errors.end());
    expected.push_back("WARNING lan-revert: rebooting now");
    EXPECT_EQ(own(log), expected);
    EXPECT_EQ(setting("lan_subnet"), c.lan_subnet);
    // In the /16 case the file is still written, but from the settings that stayed, so it keeps
    // the 192.168.50.x range.
    EXPECT_THAT(read_file(dnsmasq_writer::MANAGED_PATH), HasSubstr(c.dhcp_range));
    EXPECT_THAT(log.lines(),
                Contains("INFO common.fw_conf: nftables ruleset rewritten and reloaded (sbc_ip=" + c.sbc_ip + ")"));
    EXPECT_THAT(nft({"list", "ruleset"}), HasSubstr(c.sbc_ip));
    // The profile address carries /24 in each case, even where the old value was a /16.
    EXPECT_EQ(profile_calls(),
              (Calls{{"connection", "modify", "quillet-lan", "ipv4.addresses", c.sbc_ip + "/24"},
                     {"connection", "up", "quillet-lan"}}));
    // The exact list checks order and number together: dnsmasq is restarted first, and one reboot
    // follows.
    EXPECT_EQ(fake_calls("systemctl"), (Calls{{"restart", "dnsmasq"}, {"reboot"}}));
    EXPECT_EQ(lan_staging::get_active(), std::nullopt);
    EXPECT_EQ(setting("lan_iface"), "eth0.10");
    // With the record cleared there is nothing to remember across the restart, so no marker may
    // remain.
    EXPECT_FALSE(fs::exists(lan_revert::REVERTED_MARKER));
  }
}

// 300 does not fit in an octet, so neither the box address nor the new settings can be derived.
// The rule file and dnsmasq are still redone from the stored settings, and the record is still
// cleared.
TEST_F(LanRevert, ABadOldSubnetStillRestoresWhatItCanAndReboots) {
  pending("10.0.300.0/24", NEW, NOW - 1);
  LogCapture log(logging::Level::Debug, SESSION);
  lan_revert::check_lan_revert();
  EXPECT_EQ(own(log), (std::vector<std::string>{
                          "WARNING lan-revert: confirm window expired (was moving 10.0.300.0/24 -> " + NEW +
                              "); reverting to 10.0.300.0/24 and rebooting",
                          "ERROR lan-revert: bad old subnet '10.0.300.0/24'; cannot compute SBC IP",
                          "ERROR lan-revert: retarget_db failed (continuing to reboot anyway)",
                          "WARNING lan-revert: rebooting now"}));
  // The error's type and text follow on the next line.
  EXPECT_THAT(log.text(), HasSubstr("retarget_db failed (continuing to reboot anyway)\n"));
  // The rule file takes the box address of the settings as they stand.
  EXPECT_THAT(log.lines(),
              Contains("INFO common.fw_conf: nftables ruleset rewritten and reloaded (sbc_ip=192.168.50.1)"));
  // Without a box address there is nothing to put in the profile, so nmcli is not asked to modify
  // it or bring it up.
  EXPECT_THAT(profile_calls(), IsEmpty());
  EXPECT_EQ(fake_calls("systemctl"), (Calls{{"restart", "dnsmasq"}, {"reboot"}}));
  EXPECT_EQ(setting("lan_subnet"), NEW);
  EXPECT_EQ(lan_staging::get_active(), std::nullopt);
}

TEST_F(LanRevert, AnExpiredPortChangePutsTheOldPortBackWithoutSubnetSteps) {
  // For this kind the old and new values are port names, not subnets; the kind decides how the
  // record is read.
  pending("eth1", "eth0.10", NOW - 1, lan_staging::KIND_IFACE);
  LogCapture log(logging::Level::Debug, SESSION);
  lan_revert::check_lan_revert();
  EXPECT_EQ(own(log), (std::vector<std::string>{"WARNING lan-revert[iface]: confirm window expired (was moving eth1 "
                                                "-> eth0.10); reverting to eth1 and rebooting",
                                                "WARNING lan-revert[iface]: rebooting now"}));
  EXPECT_EQ(setting("lan_iface"), "eth1");
  // The subnet has to stay as it is, since the rebuilt profile, the DHCP range and the rule file
  // below all take their addresses from it.
  EXPECT_EQ(setting("lan_subnet"), NEW);
  // The profile is rebuilt on the old port with the LAN's own address; no
  // modify of its own.
  EXPECT_EQ(profile_calls(),
            (Calls{{"connection", "down", "quillet-lan"},
                   {"connection", "delete", "quillet-lan"},
                   {"connection", "add", "type", "ethernet", "con-name", "quillet-lan", "ifname", "eth1", "ipv4.method",
                    "manual", "ipv4.addresses", "192.168.50.1/24", "ipv4.never-default", "yes", "ipv6.method",
                    "ignore", "connection.autoconnect", "yes"},
                   {"connection", "up", "quillet-lan"}}));
  EXPECT_THAT(read_file(dnsmasq_writer::MANAGED_PATH), HasSubstr("dhcp-range=192.168.50.100,192.168.50.200,"));
  EXPECT_THAT(log.lines(),
              Contains("INFO common.fw_conf: nftables ruleset rewritten and reloaded (sbc_ip=192.168.50.1)"));
  EXPECT_EQ(fake_calls("systemctl"), (Calls{{"restart", "dnsmasq"}, {"reboot"}}));
  EXPECT_EQ(lan_staging::get_active(), std::nullopt);
}

TEST_F(LanRevert, FailingStepsAreLoggedAndTheRevertGoesOn) {
  // Replies are matched on the leading arguments, so the modify fails while "connection up" still
  // succeeds. In the same way the two systemctl commands each get their own failure.
  fake_reply("nmcli", {"connection", "modify"}, {10, "", "Error: failed to modify connection 'quillet-lan'.\n"});
  fake_reply("systemctl", {"restart", "dnsmasq"}, {1, "", "Job for dnsmasq.service failed.\n"});
  fake_reply("systemctl", {"reboot"}, {1, "", "Failed to reboot: access denied\n"});
  pending("10.0.20.0/24", NEW, NOW - 1);
  LogCapture log(logging::Level::Debug, SESSION);
  lan_revert::check_lan_revert();
  // The order of the lines shows the order of the steps: dnsmasq, then the profile, then the
  // reboot.
  EXPECT_EQ(own(log),
            (std::vector<std::string>{
                "WARNING lan-revert: confirm window expired (was moving 10.0.20.0/24 -> " + NEW +
                    "); reverting to 10.0.20.0/24 and rebooting",
                "ERROR lan-revert: dnsmasq write/reload failed: dnsmasq restart failed: Job for dnsmasq.service failed.",
                "ERROR lan-revert: nmcli failed rc=10: Error: failed to modify connection 'quillet-lan'.",
                "WARNING lan-revert: rebooting now",
                "ERROR lan-revert: systemctl failed rc=1: Failed to reboot: access denied"}));
  // The up step ran after the failed modify.
  EXPECT_EQ(profile_calls().back(), (std::vector<std::string>{"connection", "up", "quillet-lan"}));
  // The reboot is tried once even though the command fails. The record is cleared before it, so
  // the next pass finds nothing to act on.
  EXPECT_EQ(reboots(), 1);
  EXPECT_EQ(lan_staging::get_active(), std::nullopt);

  // The record is gone: later passes leave the box as it is.
  LogCapture later(logging::Level::Debug, SESSION);
  lan_revert::check_lan_revert();
  EXPECT_THAT(later.lines(), IsEmpty());
  EXPECT_EQ(reboots(), 1);
}

// A program that ran and exited non-zero is logged as "failed rc=", one that could not start or
// was stopped by the time limit as "raised". The detail is the error text if there is any, else
// the output, trimmed and cut to 200 characters. An error text of only blanks still counts as
// present, so it hides the output and leaves the detail empty.
TEST(LanRevertRun, FailuresAreLoggedWithTheProgramAndADetail) {
  // Shows that trimming comes before cutting: without the two leading spaces, 200 characters hold
  // 195 a and 5 b. Cutting first would leave only 3 b.
  const std::string long_out = "  " + std::string(195, 'a') + std::string(100, 'b') + "\n";
  struct Case {
    std::string name;
    command::Argv cmd;
    FakeReply reply;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"exit 10 with an error text", {"nmcli", "connection", "modify"}, {10, "some output\n", "Error: no such con\n"},
       {"ERROR lan-revert: nmcli failed rc=10: Error: no such con"}},
      {"output only, cut to 200", {"nmcli", "connection", "up"}, {4, long_out, ""},
       {"ERROR lan-revert: nmcli failed rc=4: " + std::string(195, 'a') + "bbbbb"}},
      {"blank error text hides the output", {"nmcli", "connection", "up"}, {2, "output\n", " \n"},
       {"ERROR lan-revert: nmcli failed rc=2: "}},
      {"nothing said", {"systemctl", "reboot"}, {3, "", ""}, {"ERROR lan-revert: systemctl failed rc=3: "}},
      {"success says nothing", {"systemctl", "reboot"}, {0, "ok\n", "warning\n"}, {}},
      {"program missing", {"quillet-no-such-tool", "x"}, {}, {"ERROR lan-revert: quillet-no-such-tool raised: "
                                                               "quillet-no-such-tool: No such file or directory"}},
      {"runs too long", {"nmcli", "connection", "up"}, {0, "", "", 60000},
       {"ERROR lan-revert: nmcli raised: timed out after 1 seconds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::fake_reset();
    // The empty argument list matches any call of the program. For the missing tool the reply
    // plays no part, because there is no program to start.
    fake_reply(c.cmd.front(), {}, c.reply);
    LogCapture log(logging::Level::Debug, SESSION);
    // Only the case that must time out gets the short bound: a loaded
    // machine may take over a second just to start the others.
    lan_revert::_run(c.cmd, std::chrono::seconds(c.reply.delay_ms > 0 ? 1 : 60));
    EXPECT_EQ(own(log), c.logged);
    // Also rules out lines from other loggers, which own() leaves out.
    EXPECT_EQ(log.lines().size(), c.logged.size());
  }
}

// The record cannot be deleted: the box reboots for it once, and the next
// start restores without rebooting again.
TEST_F(LanRevert, ARecordThatCannotBeClearedRebootsOnlyOnce) {
  pending("10.0.20.0/24", NEW, NOW - 1);
  refuse_deletes();
  {
    LogCapture log(logging::Level::Debug, SESSION);
    lan_revert::check_lan_revert();
    // The failed clear is logged ahead of the reboot, so the pass already knows that the record
    // will still be there after the restart.
    EXPECT_EQ(own(log), (std::vector<std::string>{"WARNING lan-revert: confirm window expired (was moving "
                                                  "10.0.20.0/24 -> " +
                                                      NEW + "); reverting to 10.0.20.0/24 and rebooting",
                                                  "ERROR lan-revert: clear() failed (will retry next boot)",
                                                  "WARNING lan-revert: rebooting now"}));
    EXPECT_THAT(log.lines(), Contains("WARNING common.lan_staging: lan_staging.clear: db delete failed: delete refused"));
  }
  EXPECT_EQ(reboots(), 1);
  // The marker is what tells the next start that this change was already reverted and rebooted
  // for.
  EXPECT_TRUE(fs::exists(lan_revert::REVERTED_MARKER));
  ASSERT_TRUE(lan_staging::get_active().has_value());

  // The first pass after the restart: restored again, not rebooted.
  settings_store::set_value("lan_subnet", NEW);
  // Forgets the first reboot, so that the count of 0 below speaks for this pass alone.
  testkit::fake_reset();
  {
    LogCapture log(logging::Level::Debug, SESSION);
    lan_revert::check_lan_revert();
    EXPECT_EQ(own(log), std::vector<std::string>{"ERROR lan-revert: change 10.0.20.0/24 -> " + NEW +
                                                 " was reverted before a reboot but its record could not be "
                                                 "cleared; restoring 10.0.20.0/24 again without rebooting"});
  }
  // The setting was put back to NEW before this pass, so the old value here proves a second
  // restore rather than a leftover of the first.
  EXPECT_EQ(setting("lan_subnet"), "10.0.20.0/24");
  EXPECT_EQ(profile_calls(), (Calls{{"connection", "modify", "quillet-lan", "ipv4.addresses", "10.0.20.1/24"},
                                        {"connection", "up", "quillet-lan"}}));
  EXPECT_EQ(reboots(), 0);

  // Later passes of that process do nothing at all.
  testkit::fake_reset();
  // The trigger still stands and the record is still in the table, so the silence does not come
  // from a cleared record. Two passes show that it lasts.
  for (int pass = 0; pass < 2; ++pass) {
    LogCapture log(logging::Level::Debug, SESSION);
    lan_revert::check_lan_revert();
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  EXPECT_THAT(fake_calls("systemctl"), IsEmpty());
  EXPECT_THAT(profile_calls(), IsEmpty());
}

TEST_F(LanRevert, TheRestoreAfterTheRestartClearsTheRecordWhenItCan) {
  pending("eth1", "eth0.10", NOW - 1, lan_staging::KIND_IFACE);
  refuse_deletes();
  lan_revert::check_lan_revert();
  // Asserted rather than expected: the rest of the test means nothing unless the first pass
  // rebooted and left its marker.
  ASSERT_EQ(reboots(), 1);
  ASSERT_TRUE(fs::exists(lan_revert::REVERTED_MARKER));

  // From here the delete can succeed, which is the one difference from the restart in the test
  // before.
  sql("DROP TRIGGER keep_pending");
  // Moves the port forward again, so that finding eth1 afterwards shows the restore really ran.
  settings_store::set_value("lan_iface", "eth0.10");
  testkit::fake_reset();
  LogCapture log(logging::Level::Debug, SESSION);
  lan_revert::check_lan_revert();
  EXPECT_EQ(own(log), std::vector<std::string>{"ERROR lan-revert: change eth1 -> eth0.10 was reverted before a "
                                               "reboot but its record could not be cleared; restoring eth1 again "
                                               "without rebooting"});
  EXPECT_EQ(setting("lan_iface"), "eth1");
  EXPECT_EQ(reboots(), 0);
  EXPECT_EQ(lan_staging::get_active(), std::nullopt);
  // The marker goes together with the record; left behind, it would outlive the change it stands
  // for.
  EXPECT_FALSE(fs::exists(lan_revert::REVERTED_MARKER));
}

TEST_F(LanRevert, ARememberedChangeDoesNotSpareAnotherChangeItsReboot) {
  // The deadline and the old subnet both differ from the second change below, so the two records
  // cannot be taken for the same change.
  pending("10.0.20.0/24", NEW, NOW - 100);
  refuse_deletes();
  lan_revert::check_lan_revert();
  ASSERT_EQ(reboots(), 1);
  ASSERT_TRUE(fs::exists(lan_revert::REVERTED_MARKER));

  // The operator makes another change, which expires too.
  sql("DROP TRIGGER keep_pending");
  changed_lan();
  // Works only with the trigger gone, because pending() first deletes the record that the first
  // pass could not clear.
  pending("10.0.30.0/24", NEW, NOW - 1);
  testkit::fake_reset();
  LogCapture log(logging::Level::Debug, SESSION);
  lan_revert::check_lan_revert();
  EXPECT_THAT(own(log), Contains("WARNING lan-revert: rebooting now"));
  // The marker of the first change is still on disk when this pass starts. It must not be taken as
  // proof that the second change was already rebooted for.
  EXPECT_THAT(own(log), Not(Contains(HasSubstr("without rebooting"))));
  EXPECT_EQ(reboots(), 1);
  EXPECT_EQ(setting("lan_subnet"), "10.0.30.0/24");
  EXPECT_EQ(lan_staging::get_active(), std::nullopt);
  // Clearing the second record also removes the marker left by the first change.
  EXPECT_FALSE(fs::exists(lan_revert::REVERTED_MARKER));
}

}  // namespace
}  // namespace quillet::quillet_session
