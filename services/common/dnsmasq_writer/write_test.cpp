/*
 * Exercises writing the managed file and restarting dnsmasq against a real file system and real
 * network interfaces, with systemctl replaced by a fake that records its calls. The fixtures build
 * on each other: the database and clock come first, then a clean output directory, then customer
 * interfaces whose neighbour entries show whether a flush took place. Most checks compare three
 * traces of a call: the file's bytes, the recorded systemctl calls and the entries left. The
 * restart mark on disk carries over from one call to the next, so the order of calls within a test
 * matters. The last tests cover how a systemctl outcome becomes an error text.
 */
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fake_commands.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/db.h"
#include "remote_units/remote_units.h"
#include "static_leases/static_leases.h"
#include "settings_store/settings_store.h"
#include "test_fixture.h"

namespace quillet::dnsmasq_writer {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// A file that cannot be opened reads as an empty string, so this may be called when nothing is in
// place.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask drops the file type and keeps the permission bits. A missing file gives 0, as the
// struct starts zeroed.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Has to match the temp_suffix that write_text passes, or the checks for a leftover temporary look
// at the wrong path.
const std::string TEMP = std::string(MANAGED_PATH) + ".tmp";

// Starts each test with the output directory present, but neither the managed file nor its
// temporary in it.
class Write : public testing::WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    // Made again each time because some tests remove the directory, and the writer does not create
    // it.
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
  // Both the old file and the stale temporary are 0600, so the 0644 expected below can only come
  // from the mode the writer sets.
  chmod(MANAGED_PATH, 0600);
  {
    std::ofstream stale(TEMP);
    // Long filler, so that bytes surviving from the stale temporary would show in the comparison
    // with render().
    stale << std::string(100000, 'x');
  }
  chmod(TEMP.c_str(), 0600);

  const OpResult r = write_only();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, "");
  // A second render can be compared byte for byte because the fixture's clock stands still.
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
  // rfind with position 0 tests for a prefix; the rest of the text comes from the exception.
  EXPECT_EQ(r.error.rfind("write failed: ", 0), 0u) << r.error;
  EXPECT_FALSE(fs::exists("/etc/dnsmasq.d"));
  // write_and_restart returns on the failed write, before it gets to the restart.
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
  // The bind mount needs the right to mount. Without it the test stops here, as the rename would
  // succeed and prove nothing.
  ASSERT_EQ(mount(shadow.c_str(), MANAGED_PATH, nullptr, MS_BIND, nullptr), 0);
  const OpResult r = write_only();
  // Unmounted before the checks, so the last one reads the real file underneath and not the
  // shadow.
  umount(MANAGED_PATH);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("write failed: ", 0), 0u) << r.error;
  EXPECT_FALSE(fs::exists(TEMP));
  EXPECT_EQ(read_file(MANAGED_PATH), "old content\n");
}

TEST_F(Write, WriteAndReloadAlwaysRestarts) {
  EXPECT_TRUE(write_and_reload().ok);
  // Capturing starts after the first call, so the single line expected below belongs to the
  // second, which found its own text already in place.
  testkit::LogCapture log;
  const OpResult again = write_and_reload();
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(testkit::fake_calls("systemctl"), (Calls{{"restart", "dnsmasq"}, {"restart", "dnsmasq"}}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO dnsmasq config rewritten and restarted"}));
}

// The box's LAN eth1 and segment 11's eth0.11, each with a unit's pin (a
// permanent entry) and entries ARP keeps, such as an older file's unicast
// answer could have written.
class Reloads : public Write {
 protected:
  void SetUp() override {
    Write::SetUp();
    remote_units::init();
    // The segment's row is what makes eth0.11 a customer interface, both for the render and for
    // the flush.
    remote_units::_insert_row(11);
    for (const auto& [iface, cidr] : IFACES) {
      testkit::add_veth(iface, "p-" + iface);
      testkit::set_address(iface, cidr);
    }
  }

  // The assertion inside leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  static void plant_entries() {
    for (const auto& [iface, cidr] : IFACES)
      for (const auto& [ip, state] : ENTRIES) {
        const auto r = command::run({"/usr/sbin/ip", "neigh", "replace", prefix(iface) + ip, "lladdr",
                                     "02:00:00:00:09:" + ip, "dev", iface, "nud", state},
                                    std::chrono::seconds(10));
        ASSERT_TRUE(r.ok()) << r.err;
      }
  }

  // The entries of both interfaces as "address STATE".
  static std::vector<std::string> entries() {
    std::vector<std::string> found;
    for (const auto& [iface, cidr] : IFACES) {
      // Limited to IPv4, so IPv6 neighbours the kernel learns by itself do not disturb the
      // comparison.
      const auto r = command::run({"/usr/sbin/ip", "-4", "neigh", "show", "dev", iface}, std::chrono::seconds(10));
      std::istringstream lines(r.out);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string address, word, state;
        // The address is the first word of a line and the state the last; the loop runs over
        // whatever stands between.
        words >> address;
        while (words >> word) state = word;
        found.push_back(address + " " + state);
      }
    }
    // Sorted because the kernel's listing order is not fixed; the expected lists below are written
    // in this order.
    std::sort(found.begin(), found.end());
    return found;
  }

  static std::string prefix(const std::string& iface) { return iface == "eth1" ? "10.0.10." : "10.0.11."; }

  static inline const std::vector<std::pair<std::string, std::string>> IFACES = {{"eth1", "10.0.10.1/24"},
                                                                                 {"eth0.11", "10.0.11.1/24"}};
  // The last part of the address and the state to plant it in. Only the permanent one survives a
  // flush.
  static inline const std::vector<std::pair<std::string, std::string>> ENTRIES = {
      {"20", "permanent"}, {"21", "reachable"}, {"22", "stale"}};
};

const std::vector<std::string> ALL_ENTRIES = {"10.0.10.20 PERMANENT", "10.0.10.21 REACHABLE", "10.0.10.22 STALE",
                                              "10.0.11.20 PERMANENT", "10.0.11.21 REACHABLE", "10.0.11.22 STALE"};
const std::vector<std::string> PINS_ONLY = {"10.0.10.20 PERMANENT", "10.0.11.20 PERMANENT"};

// The file in place before a call: none, an older release's text, or this
// text rendered at another time, when the box held another address.
enum class InPlace { None, Older, SameSettings };

// Works from render(), so the database must already hold what the case needs.
void put_in_place(InPlace in_place) {
  fs::remove(MANAGED_PATH);
  if (in_place == InPlace::Older) {
    std::string text = render();
    const std::string line = "dhcp-broadcast\n";
    // Dropping a line that settled() keeps makes this a real change. Were the line gone from the
    // render, erase would throw instead of leaving an equal text.
    std::ofstream(MANAGED_PATH) << text.erase(text.find(line), line.size());
  }
  if (in_place == InPlace::SameSettings) {
    // One day back changes only the time in the "# Rendered by" line, which settled() cuts off.
    // The clock is then put right for the call under test.
    clock::set_now_source([] { return testing::FIXED_NOW - 86400; });
    std::string text = render();
    clock::set_now_source([] { return testing::FIXED_NOW; });
    // The line searched for contains a '/' and counts as settings. The inserted one is a single
    // address without '/', which settled() skips, so the two texts still compare equal.
    const std::string ranges_end = "bogus-nxdomain=::ffff:0.0.0.0/96\n";
    std::ofstream(MANAGED_PATH) << text.insert(text.find(ranges_end) + ranges_end.size(),
                                               "bogus-nxdomain=192.0.2.2\n");
  }
}

// Asked whether the file changed, only a changed file is written and
// restarts dnsmasq; whenever dnsmasq restarts on a changed file, the
// entries ARP keeps on the customer interfaces go, and the pins stay.
TEST_F(Reloads, AChangedFileRestartsDnsmasqAndDropsTheCustomerInterfacesUnpinnedEntries) {
  struct Case {
    bool if_changed;
    InPlace in_place;
    bool restarted;
    std::vector<std::string> left;
  };
  // The last case restarts without a flush: the settled text was already in place, so no restart
  // was marked as owed and _settle_owed_restart returns at once.
  const Case cases[] = {
      {true, InPlace::None, true, PINS_ONLY},        {true, InPlace::Older, true, PINS_ONLY},
      {true, InPlace::SameSettings, false, ALL_ENTRIES}, {false, InPlace::None, true, PINS_ONLY},
      {false, InPlace::Older, true, PINS_ONLY},      {false, InPlace::SameSettings, true, ALL_ENTRIES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.if_changed ? "if changed, " : "always, ") +
                 (c.in_place == InPlace::None ? "no file" : c.in_place == InPlace::Older ? "older file" : "same settings"));
    ASSERT_NO_FATAL_FAILURE(plant_entries());
    ASSERT_EQ(entries(), ALL_ENTRIES);
    put_in_place(c.in_place);
    const std::string before = read_file(MANAGED_PATH);
    // Clears the recorded calls, so each case counts only its own restarts.
    testkit::fake_reset();
    if (c.if_changed)
      EXPECT_EQ(write_and_reload_if_changed().reload, c.restarted ? Reload::Reloaded : Reload::Unchanged);
    else
      EXPECT_TRUE(write_and_reload().ok);
    // An unchanged file keeps even its old render time and the extra address; a restart in these
    // cases comes with the fresh text.
    EXPECT_EQ(read_file(MANAGED_PATH), c.restarted ? render() : before);
    EXPECT_EQ(testkit::fake_calls("systemctl"), (c.restarted ? Calls{{"restart", "dnsmasq"}} : Calls{}));
    EXPECT_EQ(entries(), c.left);
  }
}

// A restart that fails leaves dnsmasq on whatever it ran: the new file is
// in place, the entries stay, and the failure is the answer. The change is
// owed its restart: a later check that finds the file in place restarts
// dnsmasq again, and whichever restart succeeds (that check, the
// operator's save, a lease release's start) is followed by the flush,
// once.
TEST_F(Reloads, AFailedRestartIsOwedUntilOneSucceedsAndThatOneFlushes) {
  using Payer = std::function<bool()>;
  const std::vector<std::pair<std::string, Payer>> payers = {
      {"the check again", [] { return write_and_reload_if_changed().reload == Reload::Reloaded; }},
      {"the operator's save", [] { return write_and_reload().ok; }},
      {"a lease release", [] { return release_lease(std::string_view("02:00:00:00:09:99")).ok; }},
  };
  // Each payer gets its own round, starting from an older file and a fresh debt.
  for (const auto& [payer, pays] : payers) {
    SCOPED_TRACE(payer);
    ASSERT_NO_FATAL_FAILURE(plant_entries());
    put_in_place(InPlace::Older);
    testkit::fake_reset();
    // The failing reply serves the two checks that follow; the payer's own call then has to
    // succeed.
    testkit::fake_reply("systemctl", {"restart"}, {.exit_code = 1, .err = "Job for dnsmasq.service failed.\n"}, 2);
    {
      testkit::LogCapture log;
      EXPECT_EQ(write_and_reload_if_changed().reload, Reload::Failed);
      EXPECT_EQ(read_file(MANAGED_PATH), render());
      // The flush runs only after a successful restart, so the entries are still whole.
      EXPECT_EQ(entries(), ALL_ENTRIES);
      EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                 "ERROR dnsmasq restart after config rewrite failed: Job for dnsmasq.service failed."}));
    }
    // The file is this release's now; the restart is still owed.
    EXPECT_EQ(write_and_reload_if_changed().reload, Reload::Failed);
    // That second check found the text in place and wrote nothing; only the mark left by the first
    // made it try the restart again.
    EXPECT_EQ(entries(), ALL_ENTRIES);

    EXPECT_TRUE(pays());
    EXPECT_EQ(entries(), PINS_ONLY);
    // Counted after the payer has run, since the payers need not call systemctl alike. An equal
    // count afterwards shows that the mark is gone.
    const std::size_t calls = testkit::fake_calls("systemctl").size();
    EXPECT_EQ(write_and_reload_if_changed().reload, Reload::Unchanged);
    EXPECT_EQ(testkit::fake_calls("systemctl").size(), calls);
  }
}

// The one who converges reports the interfaces it flushed.
TEST_F(Reloads, AConvergingRestartNamesTheInterfacesItFlushed) {
  put_in_place(InPlace::Older);
  const Converged converged = write_and_reload_if_changed();
  EXPECT_EQ(converged.reload, Reload::Reloaded);
  // This test plants no entries, yet both interfaces are named: the list tells where the flush
  // ran, not what it removed.
  EXPECT_EQ(converged.flushed, (std::vector<std::string>{"eth1", "eth0.11"}));
  EXPECT_TRUE(write_and_reload_if_changed().flushed.empty());
}

// What the file is rendered from cannot be read (the settings or the
// segments): the file in place stays as it is and dnsmasq is not
// restarted, rather than serve the default LAN without the segments.
TEST_F(Write, UnreadableInputsLeaveTheFile) {
  // A subnet other than the default, so a render that fell back to defaults would differ from the
  // file.
  settings_store::set_value("lan_subnet", "10.0.30.0/24");
  static_leases::add("aa:bb:cc:dd:ee:01", "10.0.30.20", "till");
  remote_units::_insert_row(11);
  ASSERT_TRUE(write_only().ok);
  const std::string written = read_file(MANAGED_PATH);
  // One line for each input: the settings, the static leases and the segments. Without them in the
  // file, finding it unchanged later would show little.
  for (const char* wanted : {"dhcp-option=option:router,10.0.30.1", "dhcp-host=aa:bb:cc:dd:ee:01,10.0.30.20",
                             "interface=eth0.11"})
    ASSERT_NE(written.find(wanted), std::string::npos) << wanted;
  for (const std::string table : {"config", "remote_units"}) {
    SCOPED_TRACE(table);
    auto conn = db::open_db(false);
    // Renaming makes the reads fail but keeps the rows, so the same data can be brought back. The
    // commit lets other connections see it.
    conn->execute("ALTER TABLE " + table + " RENAME TO " + table + "_away");
    conn->commit();
    EXPECT_THROW(render(), std::runtime_error);
    // Both writers turn the exception into a failure while rendering, before the file, the restart
    // mark or systemctl is touched.
    EXPECT_FALSE(write_only().ok);
    EXPECT_FALSE(write_and_reload().ok);
    EXPECT_EQ(read_file(MANAGED_PATH), written);
    EXPECT_TRUE(testkit::fake_calls("systemctl").empty());
    // Put back before the next round, so that each round lacks just one table.
    conn->execute("ALTER TABLE " + table + "_away RENAME TO " + table);
    conn->commit();
  }
  // With both tables back the render matches again, so the failures came from the missing tables
  // alone.
  EXPECT_EQ(render(), written);
}

TEST(RunSystemctl, OutcomesAsTexts) {
  struct Case {
    testkit::FakeReply reply;
    std::string expected;
  };
  // 250 characters: the cut at 200 keeps all 150 'e' and the first 50 'f'.
  const std::string long_err = std::string(150, 'e') + std::string(100, 'f');
  // Output is ignored on exit code 0. Otherwise stderr goes before stdout, and stdout is used only
  // when stderr is wholly empty: blank stderr still counts as present, strips to nothing and
  // leaves the exit code as the text.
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
  // The reset in each round leaves only the last case's call, which also shows that the unit
  // defaults to dnsmasq.
  EXPECT_EQ(testkit::fake_calls("systemctl"), (Calls{{"restart", "dnsmasq"}}));
}

TEST(RunSystemctl, CutsCharactersNotBytes) {
  std::string accents;
  // Each accented letter takes two bytes, so the 200 characters kept are 400 bytes; a cut by bytes
  // would keep only 100 letters.
  for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";
  testkit::fake_default("systemctl", {.exit_code = 1, .err = accents});
  EXPECT_EQ(_run_systemctl("stop").error, accents.substr(0, 400));
}

TEST(RunSystemctl, TimeOutAndMissingTool) {
  // The fake answers after five seconds against a limit of one, so the time-out comes first.
  testkit::fake_default("systemctl", {.delay_ms = 5000});
  EXPECT_EQ(_run_systemctl("restart", "dnsmasq", std::chrono::seconds(1)).error,
            "systemctl restart dnsmasq timed out");

  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string saved = getenv("PATH");
  setenv("PATH", testkit::scratch_dir().c_str(), 1);
  const OpResult missing = _run_systemctl("start");
  // Restored before the checks, so a failing one cannot leave later tests without their tools.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(missing.ok);
  // Only the start is compared; what follows is the command runner's own error text.
  EXPECT_EQ(missing.error.rfind("systemctl start dnsmasq error: ", 0), 0u) << missing.error;
}

}  // namespace
}  // namespace quillet::dnsmasq_writer
