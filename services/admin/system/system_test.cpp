// The System page and its actions, answered in process inside the sandbox:
// recording systemctl, timedatectl, apt-get and apt-cache, the stateful
// nmcli stand-in, real nft, dpkg and sh.
#include "admin/system/system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>

#include "admin/passwords.h"
#include "admin_fixture.h"
#include "browser_script.h"
#include "fake_commands.h"
#include "fw_conf/fw_conf.h"
#include "ifmgr/nm_standin.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/version.h"
#include "running_program.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet::quillet_admin {
namespace {

namespace fs = std::filesystem;
using testkit::fake_calls;
using testkit::fake_reply;
using Calls = std::vector<std::vector<std::string>>;

// The words nmcli gets when the WAN port's addresses are read. The tests use them both to answer
// that call and to count it, so a change to the library's query must be repeated here.
const std::vector<std::string> WAN_ADDRESSES = {"-g", "IP4.ADDRESS", "device", "show", "eth0"};

// The stand-in must take over nmcli before the library first looks it up.
ifmgr::testing::NmStandIn& nm() {
  // Built at the first call and shared by the tests that run in this process, so what one test
  // leaves in it reaches the next unless SetUp resets it.
  static ifmgr::testing::NmStandIn instance;
  return instance;
}

class SystemTest : public testing::AdminRequestTest {
 protected:
  // The base fixture goes first because it may skip the test. A skip in its SetUp returns from
  // that function alone, so without the IsSkipped check the lines below would still run.
  void SetUp() override {
    AdminRequestTest::SetUp();
    if (IsSkipped()) return;
    nm().reset();
  }

  // The subnet is stored as given, blank ones included, since the collision check has to cope with
  // them. The commit makes the row visible to the code under test, which reads over its own
  // connection.
  static void add_segment(int vlan, const std::string& subnet) {
    auto conn = db::open_db(false);
    conn->execute("INSERT INTO remote_units (vlan, subnet, created_at) VALUES (?, ?, 1)", {vlan, subnet});
    conn->commit();
  }
  // Calls a detached shell makes after its sleep.
  static Calls wait_for_calls(const std::string& command, std::size_t n) {
    // Polls for up to 80 × 50 ms, four seconds, which is twice the default delay of
    // _spawn_delayed. n counts the calls since the last reset, not new ones. On a time-out the
    // calls so far are returned, and the caller's comparison shows what is missing.
    for (int i = 0; i < 80 && fake_calls(command).size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fake_calls(command);
  }
};

// ---- validators and the collision check ----

TEST(SystemValidators, Ipv4AndCidrFollowTheStrictForms) {
  const struct {
    std::string text;
    bool ipv4, cidr;
  } cases[] = {
      {"192.168.1.1", true, false},       {"0.0.0.0", true, false},
      {"255.255.255.255", true, false},   {"192.168.01.1", false, false},
      {"192.168.1", false, false},        {"192.168.1.256", false, false},
      {" 192.168.1.1", false, false},     {"", false, false},
      {"192.168.1.100/24", false, true},  {"192.168.1.100/255.255.255.0", false, true},
      {"192.168.1.100/0.0.0.255", false, true}, {"10.0.0.1/32", false, true},
      {"10.0.0.1/024", false, true},      {"10.0.0.1/0", false, true},
      {"192.168.1.100/33", false, false}, {"192.168.1.100/", false, false},
      {"192.168.1.100/24/1", false, false}, {"192.168.1.100/255.0.255.0", false, false},
      {"192.168.01.100/24", false, false}, {"10.0.0.1/+8", false, false},
  };
  // Both validators get each text, so a form accepted by the wrong one fails here too.
  for (const auto& c : cases) {
    EXPECT_EQ(_is_valid_ipv4(c.text), c.ipv4) << c.text;
    EXPECT_EQ(_is_valid_ipv4_cidr(c.text), c.cidr) << c.text;
  }
}

TEST_F(SystemTest, CollisionComparesEveryWanNetworkWithTheLanAndTheSegments) {
  const struct {
    std::string wan;  // nmcli's answer
    std::vector<std::pair<int, std::string>> segments;
    bool collision;
    std::string wan_ip, wan_subnet;
    std::vector<CollisionConflict> conflicts;
  } cases[] = {
      {"", {}, false, "", "", {}},
      {"10.0.10.50/24", {}, true, "10.0.10.50", "10.0.10.0/24", {{"your customer network", "10.0.10.0/24"}}},
      {"10.0.0.5/16", {{11, "10.0.11.0/24"}, {12, "10.0.12.0/24"}}, true, "10.0.0.5", "10.0.0.0/16",
       {{"your customer network", "10.0.10.0/24"}, {"sub-vendo VLAN 11", "10.0.11.0/24"}, {"sub-vendo VLAN 12", "10.0.12.0/24"}}},
      {"192.168.1.20/24", {{11, "10.0.11.0/24"}}, false, "", "", {}},
      {"10.0.10.7/24 | 10.0.11.9/24", {{11, "10.0.11.1/24"}, {12, " "}}, true, "10.0.11.9", "10.0.11.0/24",
       {{"your customer network", "10.0.10.0/24"}, {"sub-vendo VLAN 11", "10.0.11.0/24"}}},
      {"10.0.10.0/16", {{13, "10.0.10.0/24"}}, true, "10.0.10.0", "10.0.0.0/16", {{"your customer network", "10.0.10.0/24"}}},
      {"10.0.11.200/32", {{11, "10.0.11.0/24"}}, true, "10.0.11.200", "10.0.11.200/32", {{"sub-vendo VLAN 11", "10.0.11.0/24"}}},
      {"10.0.9.200/32", {{11, "10.0.11.0/24"}}, false, "", "", {}},
  };
  for (const auto& c : cases) {
    // Drops the previous case's nmcli answer; the segment rows are cleared just below for the same
    // reason. Left in place, either would add conflicts the next case does not expect.
    testkit::fake_reset();
    {
      auto conn = db::open_db(false);
      conn->execute("DELETE FROM remote_units");
      conn->commit();
    }
    fake_reply("nmcli", WAN_ADDRESSES, {0, c.wan + "\n"});
    for (const auto& [vlan, subnet] : c.segments) add_segment(vlan, subnet);
    const auto r = _wan_lan_collision();
    EXPECT_EQ(r.collision, c.collision) << c.wan;
    // An absent address and an empty one compare equal here, so the cases without a collision can
    // simply write "".
    EXPECT_EQ(r.wan_ip.value_or(""), c.wan_ip) << c.wan;
    EXPECT_EQ(r.wan_subnet.value_or(""), c.wan_subnet) << c.wan;
    EXPECT_EQ(r.conflicts, c.conflicts) << c.wan;
  }
  // nmcli failing: no alarm.
  testkit::fake_reset();
  // Exit status 10 with nothing on stdout leaves no WAN addresses to compare, which must read as
  // no collision and not as an error of the page.
  fake_reply("nmcli", WAN_ADDRESSES, {10, "", "Error"});
  EXPECT_FALSE(_wan_lan_collision().collision);
}

TEST_F(SystemTest, PageWarnsOfACollisionWithEveryOverlappedNetwork) {
  fake_reply("nmcli", WAN_ADDRESSES, {0, "192.168.1.20/24\n"});
  EXPECT_EQ(get("/system").body.find("id=\"wan-collision\""), std::string::npos);

  // Takes back the first answer, so that the second load sees the new WAN address.
  testkit::fake_reset();
  fake_reply("nmcli", WAN_ADDRESSES, {0, "10.0.0.5/16\n"});
  add_segment(11, "10.0.11.0/24");
  const std::string body = get("/system").body;
  // The assertion has to come before the cut below: substr throws when its start is npos.
  const auto start = body.find("id=\"wan-collision\"");
  ASSERT_NE(start, std::string::npos) << body;
  // Cut at the first closing div, so that the same addresses elsewhere on the page cannot satisfy
  // the checks below.
  const std::string warning = body.substr(start, body.find("</div>", start) - start);
  EXPECT_NE(warning.find("Your internet (WAN) address <b>10.0.0.5</b> is in <b>10.0.0.0/16</b>, which overlaps"),
            std::string::npos)
      << warning;
  EXPECT_NE(warning.find("<li>your customer network (10.0.10.0/24)</li><li>sub-vendo VLAN 11 (10.0.11.0/24)</li>"),
            std::string::npos)
      << warning;
}

// ---- message tables ----

// Which keys the tables hold is checked against the full key list in
// messages_test.cpp.
TEST(SystemMessages, TablesHoldTheComposedServiceListAndFixedTexts) {
  // The text names the units in the order of QUILLET_SERVICES and leaves out quillet-pppoe, which
  // the page does not restart. A unit added to that array changes this sentence.
  EXPECT_EQ(SYSTEM_ERROR_MESSAGES().at("unknown_service"),
            "Unknown service. Allowed: quillet-coin, quillet-portal, quillet-session, quillet-api, quillet-admin.");
  // The two switches share one wording for "nothing changed"; editing one text alone fails here.
  EXPECT_EQ(SYSTEM_FLASH_MESSAGES().at("sv_admin_unchanged"), SYSTEM_FLASH_MESSAGES().at("wan_admin_unchanged"));
  EXPECT_EQ(SYSTEM_ERROR_MESSAGES().at("server"), "Server error. Try again.");
}

// ---- the page ----

TEST_F(SystemTest, PageShowsMessagesFromItsOwnTablesOnly) {
  // The false leaves out the session, and the page answers with a redirect to the sign-in form.
  EXPECT_EQ(get("/system", false).status, 302);
  EXPECT_EQ(location(get("/system", false)), "/login");
  // Each load runs every reading of the page: few cases, each telling.
  const struct {
    // A key counts only in the table of its own parameter: "server" is an error key, so as a flash
    // it shows nothing, and "service_restarted" shows nothing as an error. Keys are
    // case-sensitive. The unit is shown beside service_restarted but not beside admin_restarting,
    // although both queries carry it.
    std::string query;
    std::string shown;  // empty: no message
    bool flash, error, extra;
  } cases[] = {
      {"flash=service_restarted&unit=quillet-coin", "Service restarted.", true, false, true},
      {"flash=admin_restarting&unit=quillet-coin", "Admin is restarting itself — this page will reload shortly.", true,
       false, false},
      {"flash=server&error=unknown_service",
       "Allowed: quillet-coin, quillet-portal, quillet-session, quillet-api, quillet-admin.", false, true, false},
      {"flash=SERVICE_RESTARTED&error=service_restarted&unit=quillet-coin", "", false, false, false},
  };
  for (const auto& c : cases) {
    const auto page = get("/system?" + c.query);
    ASSERT_EQ(page.status, 200) << c.query;
    EXPECT_NE(page.body.find("<title>System — Quillet Admin</title>"), std::string::npos);
    if (!c.shown.empty()) {
      EXPECT_NE(page.body.find(c.shown), std::string::npos) << c.query;
    }
    // Compares presence with the expected flag, so a message box that should be absent is caught
    // as well as a missing one.
    EXPECT_EQ(page.body.find("class=\"msg ok\" role=\"status\"") != std::string::npos, c.flash) << c.query;
    EXPECT_EQ(page.body.find("class=\"msg err\" role=\"alert\"") != std::string::npos, c.error) << c.query;
    EXPECT_EQ(page.body.find("id=\"flash-extra\">quillet-coin<") != std::string::npos, c.extra) << c.query;
  }
}

// One state read per unit, all at once: in any order.
Calls state_reads() {
  Calls reads;
  for (const auto& call : fake_calls("systemctl"))
    if (!call.empty() && call.front() == "is-active") reads.push_back(call);
  // The reads come from parallel threads and are recorded in whatever order they start. Sorting
  // makes the list comparable with IS_ACTIVE_EACH.
  std::sort(reads.begin(), reads.end());
  return reads;
}

// Kept in alphabetical order, because state_reads sorts before it is compared. It holds the five
// restartable units and quillet-pppoe, so a new unit needs a line here at its sorted place.
const Calls IS_ACTIVE_EACH = {{"is-active", "quillet-admin"},
                              {"is-active", "quillet-api"},
                              {"is-active", "quillet-coin"},
                              {"is-active", "quillet-portal"},
                              {"is-active", "quillet-pppoe"},
                              {"is-active", "quillet-session"}};

TEST_F(SystemTest, ServicesStatusKeepsTheFixedOrderAndFallsBackToUnknownPerUnit) {
  using Expected = std::vector<std::tuple<std::string, std::string, bool>>;
  // ServiceStatus has no comparison operator, so its fields are copied into tuples that EXPECT_EQ
  // can compare.
  const auto states = [] {
    Expected out;
    for (const auto& s : _services_status()) out.push_back({s.unit, s.active, s.restartable});
    return out;
  };
  // Each unit's own answer, trimmed, whatever the exit status; a blank one
  // and one that outlasts its time-out read as unknown, alone.
  fake_reply("systemctl", {"is-active", "quillet-coin"}, {0, "active\n"});
  // systemctl exits with 3 for an inactive unit. The program still ran to its end, so its output
  // is used, stripped to "inactive", and nothing is logged.
  fake_reply("systemctl", {"is-active", "quillet-portal"}, {3, " inactive \n"});
  // Stripped, this leaves an empty string, which becomes "unknown" without a warning, because the
  // command itself did exit.
  fake_reply("systemctl", {"is-active", "quillet-session"}, {3, "\n"});
  // The answer takes 5000 ms and the read gives up after 3 s. Its outcome is then not Exited,
  // which gives both the "unknown" and the one warning expected below.
  fake_reply("systemctl", {"is-active", "quillet-api"}, {0, "", "", 5000});
  fake_reply("systemctl", {"is-active", "quillet-pppoe"}, {0, "active\n"});
  fake_reply("systemctl", {"is-active", "quillet-admin"}, {3, "failed\n"});
  testkit::LogCapture log;
  // The results are collected by index, so the list keeps the order of QUILLET_SERVICES with
  // quillet-pppoe last, however late quillet-api's read ends.
  EXPECT_EQ(states(), (Expected{{"quillet-coin", "active", true},
                                {"quillet-portal", "inactive", true},
                                {"quillet-session", "unknown", true},
                                {"quillet-api", "unknown", true},
                                {"quillet-admin", "failed", true},
                                {"quillet-pppoe", "active", false}}));
  // A unit that timed out is not asked again: six units, six reads.
  EXPECT_EQ(state_reads(), IS_ACTIVE_EACH);
  // The whole log is compared: neither the exit status 3 nor the blank answer may add a warning.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARNING is-active quillet-api failed: systemctl timed out after 3000 ms"}));
}

// A view reads each source once, starts few processes and never waits for
// the handler lock: another request holding it does not hold the page up.
TEST_F(SystemTest, AViewRunsFewProcessesOffTheHandlerLock) {
  // An address inside the customer LAN, so the warning checked below proves that the page really
  // used the reading counted at the end.
  fake_reply("nmcli", WAN_ADDRESSES, {0, "10.0.10.50/24\n"});
  testkit::fake_default("systemctl", {0, "active\n"});
  // Declared outside the block that holds the lock. If the wait fails, the lock is released first,
  // and only then does the future's destructor wait for its thread; the other way round a view
  // stuck on the lock would hang the test.
  std::future<web::Response> view;
  {
    // Stands for another request in its handler. The view needs its own thread: if it took this
    // mutex, it could not finish while this scope lasts, and the wait below would run out.
    std::lock_guard busy(testing::test_admin().app.handler_mutex());
    view = std::async(std::launch::async, [this] { return get("/system"); });
    ASSERT_EQ(view.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  const auto page = view.get();
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"wan-collision\""), std::string::npos);
  EXPECT_EQ(state_reads(), IS_ACTIVE_EACH);
  // One probe with a single packet and a two-second limit; a second ping could double the wait on
  // a box without internet.
  EXPECT_EQ(fake_calls("ping"), (Calls{{"-c", "1", "-W", "2", "1.1.1.1"}}));
  // The collision and the remote-access card share one reading; the access
  // checks of the card and of the layout (without eth1 the LAN runs
  // degraded here, so they look at the WAN) read once together, as the
  // kernel's addresses did not change in between.
  const auto nmcli = fake_calls("nmcli");
  EXPECT_EQ(std::count(nmcli.begin(), nmcli.end(), WAN_ADDRESSES), 2);
}

// ---- restarts and reboot ----

TEST_F(SystemTest, RestartAcceptsOnlyTheFixedUnits) {
  // The PPPoE server's state is shown, without a Restart button: restarting
  // it would end every subscriber's session.
  fake_reply("systemctl", {"is-active", "quillet-pppoe"}, {3, "activating\n"});
  // Loaded before the posts below, so its state reads are on record by then; this is why actions()
  // filters them out.
  const auto page = get("/system");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<td>quillet-pppoe</td><td><span class=\"state activating\">activating</span></td>"),
            std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("action=\"/system/restart-service/quillet-pppoe\""), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/system/restart-service/quillet-coin\""), std::string::npos);
  // What systemctl was asked besides the page's state reads.
  const auto actions = [] {
    Calls out;
    for (const auto& call : fake_calls("systemctl"))
      if (call.empty() || call.front() != "is-active") out.push_back(call);
    return out;
  };

  // The name must equal a listed unit exactly: another case, the suffix ".service" or an encoded
  // "../" in front does not match. quillet-pppoe is refused too, although the page lists it.
  for (const auto& unit : {"quillet-pppoe", "dnsmasq", "QUILLET-COIN", "quillet-coin.service", "..%2Fquillet-coin"}) {
    const auto res = post(std::string("/system/restart-service/") + unit);
    EXPECT_EQ(res.status, 303) << unit;
    EXPECT_EQ(location(res), "/system?error=unknown_service") << unit;
  }
  // A refused name reaches neither systemctl nor the audit log.
  EXPECT_TRUE(actions().empty());
  EXPECT_TRUE(audit_rows().empty());

  EXPECT_EQ(location(post("/system/restart-service/quillet-coin")), "/system?flash=service_restarted&unit=quillet-coin");
  // A restart that exits with 1 answers restart_failed, while the one below, which outlasts its
  // time-out, answers with the general server error.
  fake_reply("systemctl", {"restart", "quillet-portal"}, {1, "", "  Job failed \n"});
  EXPECT_EQ(location(post("/system/restart-service/quillet-portal")), "/system?error=restart_failed");
  fake_reply("systemctl", {"restart", "quillet-api"}, {0, "", "", 20000});
  EXPECT_EQ(location(post("/system/restart-service/quillet-api")), "/system?error=server");
  EXPECT_EQ(actions(),
            (Calls{{"restart", "quillet-coin"}, {"restart", "quillet-portal"}, {"restart", "quillet-api"}}));
  // The failed and the timed-out restart have their rows too: the audit records the request, not
  // its success. Each row reads action, kind of target, target, details.
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{"system.service-restart service quillet-coin NULL",
                                                    "system.service-restart service quillet-portal NULL",
                                                    "system.service-restart service quillet-api NULL"}));
  EXPECT_EQ(post("/system/restart-service/quillet-coin", "", false).status, 302);
}

TEST_F(SystemTest, SelfRestartAndRebootRunAfterTheAnswer) {
  // The admin cannot restart itself while answering, or the browser would lose the reply. The
  // restart goes through a delayed detached shell, so right after the answer systemctl has no call
  // yet.
  const auto self = post("/system/restart-service/quillet-admin");
  EXPECT_EQ(location(self), "/system?flash=admin_restarting");
  EXPECT_TRUE(fake_calls("systemctl").empty()) << "the restart waits two seconds";
  EXPECT_EQ(wait_for_calls("systemctl", 1), (Calls{{"restart", "quillet-admin"}}));

  // Without a session the request is turned away; the two calls expected below show that it
  // started no reboot.
  EXPECT_EQ(post("/system/reboot", "", false).status, 302);
  const auto page = post("/system/reboot");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Rebooting — Quillet Admin</title>"), std::string::npos);
  // Waits for two calls because the earlier restart still counts. The reboot is the second, and it
  // too comes only after the delay.
  EXPECT_EQ(wait_for_calls("systemctl", 2), (Calls{{"restart", "quillet-admin"}, {"reboot"}}));
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{"system.service-restart service quillet-admin NULL",
                                                    "system.reboot system NULL NULL"}));
}

TEST_F(SystemTest, SpawnDelayedCopiesWordsVerbatim) {
  const std::string mark = testkit::scratch_dir() + "/mark";
  // The shell gets "sleep 0 && false; echo ran >" followed by the path. The semicolon ends the &&
  // list, so echo runs although false failed, and the redirection makes the file. Had the words
  // been quoted, the shell would look for a command named "false;" and write nothing.
  _spawn_delayed({"false;", "echo", "ran", ">" + mark}, 0);
  for (int i = 0; i < 60 && !fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(mark);
  std::string line;
  // If the file never appeared, nothing is read, the line stays empty and the comparison fails.
  std::getline(in, line);
  EXPECT_EQ(line, "ran");
}

// ---- software update ----

class OtaTest : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    // The lines below write under /etc, so they must not run when the base fixture has skipped the
    // test.
    if (IsSkipped()) return;
    fs::create_directories("/etc/apt/sources.list.d");
    // A check needs this file: without it the action ends in ota_check_failed before apt's output
    // matters. The temporary stream closes at the end of the statement, so the text is on disk
    // when the test starts.
    std::ofstream(QUILLET_APT_SOURCES_PATH) << "Types: deb\n";
  }
};

TEST_F(OtaTest, LoadReadsTheRowsWithDefaults) {
  // With no rows stored, the struct's defaults come back, "never" among them.
  EXPECT_EQ(_ota_load_status(), (OtaStatus{0, "never", "", ""}));
  // The time must be a whole number once blanks are trimmed: " 42 " gives 42, while "12.5" gives 0
  // and not 12. An unreadable value falls back to 0 instead of failing the page.
  const struct {
    std::string stored;
    std::int64_t loaded;
  } cases[] = {{"", 0}, {"1700000000", 1700000000}, {"12.5", 0}, {"abc", 0}, {" 42 ", 42}};
  for (const auto& c : cases) {
    set_config("ota_last_check_at", c.stored);
    EXPECT_EQ(_ota_load_status().last_check_at, c.loaded) << c.stored;
  }
  // A round trip over all four fields, compared with the struct's own operator.
  _ota_save_status({7, "update_available", "1.2.0", ""});
  EXPECT_EQ(_ota_load_status(), (OtaStatus{7, "update_available", "1.2.0", ""}));
}

// The last check reads in words with its local time; a check that found
// nothing names no version.
TEST_F(OtaTest, PageTellsTheLastCheckInWords) {
  // The page shows local time, so the zone is pinned and tzset makes the C library take it up. In
  // UTC, 1797265502 is 2026-12-14 16:25:02.
  setenv("TZ", "UTC", 1);
  tzset();
  const struct {
    OtaStatus status;
    std::string shown;
  } cases[] = {
      {{0, "never", "", ""}, R"(<span id="ota-result">not checked yet</span>.)"},
      {{1797265502, "up_to_date", "", ""}, R"(<span id="ota-result">up to date</span>, checked 2026-12-14 16:25:02.)"},
      {{1797265502, "update_available", "1.2.0", ""},
       R"(<span id="ota-result">update available</span> (1.2.0), checked 2026-12-14 16:25:02.)"},
      {{1797265502, "error", "", "apt failed"}, R"(<span id="ota-result">failed</span>, checked 2026-12-14 16:25:02.)"},
  };
  for (const auto& c : cases) {
    _ota_save_status(c.status);
    const auto page = get("/system");
    EXPECT_TRUE(contains(page.body, c.shown)) << c.status.result;
    // An empty version must drop its brackets too; "()" on the page would mean that they were
    // written regardless.
    EXPECT_FALSE(contains(page.body, "()")) << c.status.result;
  }
}

TEST_F(OtaTest, CheckTurnsAptOutputIntoTheRecord) {
  // Longer than the 300 characters an error keeps, to show the cut.
  const std::string long_line(1000, 'x');
  const std::string repo = std::string("http://") + QUILLET_APT_HOST + "/debian";
  // The replies of apt-get update and apt-cache policy, then the record they must lead to. Where
  // the update already fails, the policy reply is left empty.
  struct Case {
    testkit::FakeReply update;
    testkit::FakeReply policy;
    std::string result, version, error;
  };
  // What apt-cache prints for a package it knows but has no version of; "(none)" must not be taken
  // for a version.
  const std::string none = "quillet-sbc:\n  Installed: (none)\n  Candidate: (none)\n";
  // When apt-get fails, the Err: line of the product's repo is preferred to the Hit: line before
  // it; otherwise the first non-blank line counts, stdout before stderr, and with no text the exit
  // status is named. apt-get can also exit with 0 although a source failed: that is an error for
  // the product's host and ignored for others. A candidate equal to or older than the running
  // version is up to date, so no downgrade is offered.
  const Case cases[] = {
      {{100, "Hit:1 http://deb.debian.org\nErr:1 " + repo + " bookworm InRelease\n", "Err:2 other\n"}, {}, "error", "",
       "Err:1 " + repo + " bookworm InRelease"},
      {{100, "\n", "Err:2 http://x\n"}, {}, "error", "", "Err:2 http://x"},
      {{100, "  \nReading lists\n", "E: other"}, {}, "error", "", "Reading lists"},
      {{100, " \n", "\n"}, {}, "error", "", "apt update rc=100"},
      {{100, long_line}, {}, "error", "", std::string(300, 'x')},
      {{0, "W: Failed to fetch " + repo + "/dists/InRelease  Could not resolve\n"}, {}, "error", "",
       "Could not reach the Quillet apt repo: Failed to fetch " + repo + "/dists/InRelease  Could not resolve"},
      {{0, "Err:7 " + repo + " bookworm InRelease\n"}, {}, "error", "",
       "Could not reach the Quillet apt repo: Err:7 " + repo + " bookworm InRelease"},
      {{0, "W: Failed to fetch http://deb.debian.org/x\n"}, {0, none}, "up_to_date", "", ""},
      {{0}, {0, "quillet-sbc:\n  Installed: 1.0.0\n"}, "up_to_date", "", ""},
      {{0}, {0, "quillet-sbc:\n  Candidate: " + std::string(SBC_VERSION) + "\n"}, "up_to_date", "", ""},
      {{0}, {0, "quillet-sbc:\n  Candidate: 0.9.0\n"}, "up_to_date", "", ""},
      {{0}, {0, "quillet-sbc:\n  Candidate: 1.0.1-2\n"}, "update_available", "1.0.1-2", ""},
      {{0}, {0, "quillet-sbc:\n  Candidate: 2.0;reboot\n"}, "error", "",
       "apt-cache policy: candidate '2.0;reboot' is no Debian version"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's replies, which are keyed by the same arguments.
    testkit::fake_reset();
    fake_reply("apt-get", {"update"}, c.update);
    fake_reply("apt-cache", {"policy", "quillet-sbc"}, c.policy);
    const auto r = _ota_check_updates();
    EXPECT_EQ(r.result, c.result) << c.update.out;
    EXPECT_EQ(r.available_version, c.version) << c.update.out;
    EXPECT_EQ(r.error, c.error) << c.update.out;
    // The returned record and the stored one must agree in every field, failures included, since
    // the page shows the stored one.
    EXPECT_EQ(_ota_load_status(), r) << "saved";
  }
}

TEST_F(OtaTest, CheckActionAuditsFirstAndRedirectsByResult) {
  // Turned away before the audit: a request without a session leaves no row.
  EXPECT_EQ(post("/system/check-updates", "", false).status, 302);
  EXPECT_TRUE(audit_rows().empty());
  // The final 1 makes this reply serve one call, so the next check gets the one registered after
  // it.
  fake_reply("apt-cache", {"policy"}, {0, "quillet-sbc:\n  Candidate: 1.0.1\n"}, 1);
  EXPECT_EQ(location(post("/system/check-updates")), "/system?flash=ota_update_available");
  fake_reply("apt-cache", {"policy"}, {0, "quillet-sbc:\n  Candidate: (none)\n"}, 1);
  EXPECT_EQ(location(post("/system/check-updates")), "/system?flash=ota_up_to_date");
  // Without the source file the check fails, and the stored error names the path, so an operator
  // can see what is missing.
  fs::remove(QUILLET_APT_SOURCES_PATH);
  EXPECT_EQ(location(post("/system/check-updates")), "/system?error=ota_check_failed");
  EXPECT_NE(_ota_load_status().error.find(QUILLET_APT_SOURCES_PATH), std::string::npos);
  // Three signed-in checks, three rows: the failed one is recorded as well.
  EXPECT_EQ(audit_rows().size(), 3u);
  EXPECT_EQ(audit_rows()[0], "system.ota.check ota NULL NULL");
}

TEST_F(OtaTest, InstallStartsTheUnitOnceForACheckedVersion) {
  // Three records that must not start an install: no version, a result other than
  // update_available, and a version that carries shell syntax. The last shows that a stored
  // version is checked again before use.
  for (const auto& status : {OtaStatus{5, "update_available", "", ""}, OtaStatus{5, "installing", "1.0.1", ""},
                             OtaStatus{5, "update_available", "1.0.1; rm -rf /", ""}}) {
    _ota_save_status(status);
    EXPECT_EQ(location(post("/system/install-update")), "/system?error=ota_no_update") << status.available_version;
  }
  // Refusals come before the unit is started and before the audit row is written.
  EXPECT_TRUE(fake_calls("systemd-run").empty());
  EXPECT_TRUE(audit_rows().empty());

  _ota_save_status({5, "update_available", "1.0.1", ""});
  const auto page = post("/system/install-update");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Updating — Quillet Admin</title>"), std::string::npos);
  EXPECT_NE(page.body.find(">1.0.1<"), std::string::npos);
  // Back, once the restarted admin answers, on the sign-in form that says why.
  EXPECT_NE(page.body.find("data-return=\"/login?signed_out=update\""), std::string::npos);
  // A unit that failed earlier can stay loaded under its name, and systemd-run would then refuse
  // to create it again. Resetting it first lets an install be retried.
  EXPECT_EQ(fake_calls("systemctl"), (Calls{{"reset-failed", "quillet-ota-install"}}));
  const Calls runs = wait_for_calls("systemd-run", 1);
  ASSERT_EQ(runs.size(), 1u);
  // The sleep lets the answer leave first. The date and $? stand outside the single quotes, so the
  // shell expands them. The semicolon before the last echo makes it run after a failed install
  // too, with apt-get's exit status as rc; an && there would leave failures without a closing
  // line.
  const std::string line =
      "sleep 2 && echo '--- ota install started '$(date -u +%FT%TZ) >> /var/log/quillet-ota.log && "
      "DEBIAN_FRONTEND=noninteractive apt-get install -y quillet-sbc >> /var/log/quillet-ota.log 2>&1; "
      "echo '--- ota install finished rc='$? >> /var/log/quillet-ota.log";
  // The install runs in a transient unit of its own, not as a child of the admin, so restarting
  // quillet-admin during the upgrade does not kill apt-get with it.
  EXPECT_EQ(runs[0], (std::vector<std::string>{"--unit=quillet-ota-install", "--collect", "--property=Type=oneshot",
                                                "/bin/sh", "-c", line}));
  const auto stored = _ota_load_status();
  EXPECT_EQ(stored.result, "installing");
  EXPECT_EQ(stored.available_version, "1.0.1");
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{"system.ota.install ota 1.0.1 NULL"}));
  // The stored result is now "installing", so a second click is refused by the same rule as the
  // records above, and no second apt-get is started.
  EXPECT_EQ(location(post("/system/install-update")), "/system?error=ota_no_update");
}

// ---- WAN mode ----

TEST_F(SystemTest, WanFormRefusalsChangeNothing) {
  // In a form body "+" is a blank, so "mode=+++" and "username=+" count as empty. Missing fields
  // are reported before malformed ones: the first static case also lacks a prefix length, yet
  // answers static_missing. A DNS server has to be an address; one host name in the list refuses
  // the whole form.
  const struct {
    std::string body, key;
  } cases[] = {
      {"mode=bridge", "invalid_mode"},
      {"mode=+++", "invalid_mode"},
      {"mode=static&address=192.168.1.100&gateway=", "static_missing"},
      {"mode=static&address=192.168.1.100&gateway=192.168.1.1", "invalid_address"},
      {"mode=static&address=192.168.1.100/24&gateway=192.168.001.1", "invalid_gateway"},
      {"mode=static&address=192.168.1.100/24&gateway=192.168.1.1&dns=8.8.8.8,dns.google", "invalid_dns"},
      {"mode=pppoe&username=+&password=x", "pppoe_missing"},
      {"mode=pppoe&username=u&password=", "pppoe_missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(location(post("/system/wan", c.body)), "/system?error=" + c.key) << c.body;
  EXPECT_EQ(location(post("/system/wan", "mode=dhcp", false)), "/login");
  // No nmcli call at all, so a refused form cannot leave a half-changed profile.
  EXPECT_TRUE(fake_calls("nmcli").empty());
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(SystemTest, WanModesReachTheProfilesAndAreAudited) {
  EXPECT_EQ(location(post("/system/wan", "mode=+Static+&address=192.168.1.100/24&gateway=192.168.1.1&dns=8.8.8.8,+,1.1.1.1,")),
            "/system?flash=wan_applied");
  EXPECT_EQ(nm().profiles().at("quillet-wan-static").at("ipv4.addresses"), "192.168.1.100/24");
  EXPECT_EQ(location(post("/system/wan", "mode=PPPoE&username=+juan+&password=+s3cret+")), "/system?flash=wan_applied");
  // The password keeps its blanks, which may be part of it, while the user name is trimmed.
  EXPECT_EQ(nm().profiles().at("quillet-wan-pppoe").at("pppoe.password"), " s3cret ");
  EXPECT_EQ(nm().profiles().at("quillet-wan-pppoe").at("pppoe.username"), "juan");
  // The PPPoE row names the user but not the password, which must stay out of the audit log.
  EXPECT_EQ(audit_rows(),
            (std::vector<std::string>{
                R"(system.wan-mode wan static {"address": "192.168.1.100/24", "gateway": "192.168.1.1", "dns": ["8.8.8.8", "1.1.1.1"]})",
                R"(system.wan-mode wan pppoe {"username": "juan"})"}));
  // Replies match on the leading arguments, so an empty list covers any nmcli call.
  fake_reply("nmcli", {}, {10, "", "Error: failed"});
  EXPECT_EQ(location(post("/system/wan", "mode=dhcp")), "/system?error=wan_apply_failed");
  // Unlike a service restart, a WAN change is audited only after it was applied; the failed one
  // adds no row.
  EXPECT_EQ(audit_rows().size(), 2u);
}

// ---- time zone ----

TEST_F(SystemTest, TimezoneAppliesThroughTimedatectlThenRecordsIt) {
  // The link has to be replaced, since creating one over an existing path fails. The zone's name
  // is read from the link's target, the part after zoneinfo/.
  fs::remove("/etc/localtime");
  fs::create_symlink("../usr/share/zoneinfo/Asia/Manila", "/etc/localtime");
  EXPECT_EQ(_current_timezone(), "Asia/Manila");
  EXPECT_EQ(location(post("/system/timezone", "timezone=+++")), "/system?error=timezone_invalid");
  EXPECT_EQ(location(post("/system/timezone", "timezone=Mars/Base")), "/system?error=timezone_invalid");
  // Choosing the current zone ends early, without timedatectl, an audit row or restarts.
  EXPECT_EQ(location(post("/system/timezone", "timezone=Asia/Manila")), "/system?flash=timezone_unchanged");
  EXPECT_TRUE(fake_calls("timedatectl").empty());

  // Fails once, so that the Berlin change further down goes through.
  fake_reply("timedatectl", {"set-timezone"}, {1, "", "Failed\n"}, 1);
  EXPECT_EQ(location(post("/system/timezone", "timezone=+Asia/Tokyo+")), "/system?error=timezone_apply_failed");
  EXPECT_FALSE(fs::exists("/etc/timezone") && config("system_timezone") == "Asia/Tokyo");

  EXPECT_EQ(location(post("/system/timezone", "timezone=Europe/Berlin")), "/system?flash=timezone_applied");
  EXPECT_EQ(fake_calls("timedatectl"),
            (Calls{{"set-timezone", "Asia/Tokyo"}, {"set-timezone", "Europe/Berlin"}}));
  std::ifstream file("/etc/timezone");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "Europe/Berlin\n");
  EXPECT_EQ(config("system_timezone"), "Europe/Berlin");
  // One row, for the change that took effect; the failed attempt at Tokyo left none. The previous
  // zone comes from the link.
  EXPECT_EQ(audit_rows(),
            (std::vector<std::string>{R"(system.timezone timezone Europe/Berlin {"previous": "Asia/Manila"})"}));
  // The admin is restarted last and by a call of its own, because its restart ends the process
  // that started the others. Running processes keep the old zone until they restart.
  EXPECT_EQ(wait_for_calls("systemctl", 2),
            (Calls{{"restart", "quillet-session", "quillet-portal"}, {"restart", "quillet-admin"}}));
  // The link still names Manila (timedatectl is a stand-in here).
  EXPECT_EQ(_timezone_summary().current, "Asia/Manila");
  fs::remove("/etc/localtime");
  // With the link gone, the zone the action stored is used instead.
  EXPECT_EQ(_timezone_summary().current, "Europe/Berlin");
  // Europe/Berlin is not among _TIMEZONE_OPTIONS, which is what makes it custom.
  EXPECT_TRUE(_timezone_summary().is_custom);
}

// ---- admin access ----

TEST_F(SystemTest, WanAdminToggleStoresReloadsAndAnswersByTheWanAddress) {
  // The kernel's address and nmcli's answer are set alike here and again below, so the two sources
  // do not contradict each other.
  testkit::add_veth("eth0", "eth0-p");
  testkit::set_address("eth0", "192.168.1.50/24");
  fake_reply("nmcli", WAN_ADDRESSES, {0, "192.168.1.50/24\n"});
  // An unticked checkbox sends no field, so an empty body means off. Access is off already, so
  // nothing is stored or audited.
  EXPECT_EQ(location(post("/system/wan-admin", "")), "/system?flash=wan_admin_unchanged");
  EXPECT_TRUE(audit_rows().empty());
  // The value is trimmed and its case ignored, so " On " switches access on.
  EXPECT_EQ(location(post("/system/wan-admin", "enabled=+On+")), "/system?flash=wan_admin_on");
  EXPECT_EQ(config("wan_admin_enabled"), "True");
  std::ifstream rules(fw_conf::MANAGED_PATH);
  const std::string text(std::istreambuf_iterator<char>(rules), {});
  EXPECT_NE(text.find("192.168.1.0/24"), std::string::npos);
  const auto summary = _wan_admin_summary(_wan_addresses());
  EXPECT_TRUE(summary.enabled && summary.active && !summary.blocked);
  EXPECT_EQ(summary.url, "http://192.168.1.50:8080");
  EXPECT_EQ(summary.wan_ip, "192.168.1.50");
  // Both restarts are delayed, so the count of two may be reached only after the answer.
  EXPECT_EQ(wait_for_calls("systemctl", 2), (Calls{{"restart", "quillet-portal"}, {"restart", "quillet-admin"}}));

  // "enabled" is not one of the accepted words for on, so it reads as off. An unclear value thus
  // closes the access.
  EXPECT_EQ(location(post("/system/wan-admin", "enabled=enabled")), "/system?flash=wan_admin_off");
  testkit::fake_reset();
  ASSERT_TRUE(command::run({"/usr/sbin/ip", "addr", "flush", "dev", "eth0"}, std::chrono::seconds(5)).ok());
  testkit::set_address("eth0", "203.0.113.7/24");
  fake_reply("nmcli", WAN_ADDRESSES, {0, "203.0.113.7/24\n"});
  // With a public WAN address the setting is stored as on, but the access stays blocked, and the
  // answer says so instead of reporting plain success.
  EXPECT_EQ(location(post("/system/wan-admin", "enabled=1")), "/system?flash=wan_admin_on_blocked");
  EXPECT_TRUE(_wan_admin_summary(_wan_addresses()).blocked);
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{"system.wan-admin security on NULL",
                                                    "system.wan-admin security off NULL",
                                                    "system.wan-admin security on NULL"}));
}

TEST_F(SystemTest, SegmentAdminToggleGatesSegmentsAndReportsAFirewallFailure) {
  add_segment(11, "10.0.11.0/24");
  set_config("pppoe_enabled", "True");
  EXPECT_EQ(location(post("/system/sub-vendo-admin", "enabled=yes")), "/system?flash=sv_admin_on");
  EXPECT_EQ(location(post("/system/sub-vendo-admin", "enabled=no")), "/system?flash=sv_admin_off");
  // Read after access was switched off: the segment's interface, VLAN 11 on eth0, must be named in
  // the rules for the block to reach it.
  std::ifstream rules(fw_conf::MANAGED_PATH);
  const std::string text(std::istreambuf_iterator<char>(rules), {});
  EXPECT_NE(text.find("eth0.11"), std::string::npos);
  const auto summary = _sub_vendo_admin_summary();
  EXPECT_FALSE(summary.allowed);
  EXPECT_TRUE(summary.has_segments);

  // The rule file cannot be written: the setting stays, the answer says so.
  fs::create_directories(std::string(fw_conf::MANAGED_PATH) + ".tmp/x");
  // A non-empty directory stands where the temporary rule file would go, so it can be neither
  // opened for writing nor simply replaced.
  EXPECT_EQ(location(post("/system/sub-vendo-admin", "enabled=on")), "/system?error=admin_access_fw_failed");
  EXPECT_EQ(config("sub_vendo_admin_access"), "True");
  // The third row is there although the firewall failed: the setting was stored, so the change is
  // on record.
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{"system.sub-vendo-admin security allow NULL",
                                                    "system.sub-vendo-admin security block NULL",
                                                    "system.sub-vendo-admin security allow NULL"}));
  // Clears the way for later tests that write the rules.
  fs::remove_all(std::string(fw_conf::MANAGED_PATH) + ".tmp");
}

// ---- the pages in a browser ----

TEST_F(SystemTest, ABrowserDrivesTheSystemPage) {
  testkit::add_lan_client("pc");
  set_config("wizard_completed", "1");
  // A box with its own coin slot: the page has the pin map.
  set_config("device_role", "vendo");
  // The same password is handed to the browser script below, which signs in with it.
  ASSERT_TRUE(set_first_password("Owner pass 1"));
  fs::create_directories("/etc/apt/sources.list.d");
  std::ofstream(QUILLET_APT_SOURCES_PATH) << "Types: deb\n";
  // The first check finds the update server failing while the internet
  // answers; the second finds an update.
  fake_reply("apt-get", {"update"}, {100, "", "E: Failed to fetch http://apt.quillet.example/InRelease  404  Not Found\n"}, 1);
  // Given without a count, so it holds for both checks; the first one fails at apt-get before the
  // candidate matters.
  fake_reply("apt-cache", {"policy"}, {0, "quillet-sbc:\n  Installed: 1.0.0\n  Candidate: 1.0.1\n"});
  // A second WAN address inside the customer LAN: the page warns of it.
  fake_reply("nmcli", WAN_ADDRESSES, {0, "192.168.1.100/24 | 10.0.10.77/24\n"});
  // One unit failed, one whose state comes too late for the first view.
  fake_reply("systemctl", {"is-active", "quillet-session"}, {3, "failed\n"});
  // Five seconds against the read's three: the first view shows quillet-api as unknown. This reply
  // serves one call, and later views get the general "active" below.
  fake_reply("systemctl", {"is-active", "quillet-api"}, {0, "active\n", "", 5000}, 1);
  fake_reply("systemctl", {"is-active"}, {0, "active\n"});

  // The real program runs as a separate process, so the replies and recorded calls have to reach
  // it through the sandbox and not through this process's memory.
  testkit::RunningProgram program(testkit::build_path(QUILLET_ADMIN_PROGRAM));
  // Waits for the port as seen from the client's side of the LAN, so the script does not start
  // before the admin answers there.
  ASSERT_TRUE(testkit::reachable_from_netns("pc", "10.0.10.1", 8080)) << program.output();
  const auto r = testkit::run_browser_script(
      "pc", QUILLET_BROWSER_TEST,
      {"http://10.0.10.1:8080", testkit::build_path(QUILLET_SCREENSHOT_DIR), "Owner pass 1"});
  EXPECT_TRUE(r.ok()) << r.out << r.err << r.error << program.output();

  // Taken once the script has ended, so both counts below look at the same finished record.
  const auto systemctl = fake_calls("systemctl");
  // Once from its Restart button, once for the changed pin map.
  EXPECT_EQ(std::count(systemctl.begin(), systemctl.end(), std::vector<std::string>{"restart", "quillet-coin"}), 2);
  // The dashboard reads the clock status too ("show"); the page set the zone once.
  Calls zone_changes;
  for (const auto& call : fake_calls("timedatectl"))
    if (call.front() != "show") zone_changes.push_back(call);
  EXPECT_EQ(zone_changes, (Calls{{"set-timezone", "Asia/Tokyo"}}));
  EXPECT_EQ(fake_calls("apt-get"), (Calls{{"update"}, {"update"}}));
  EXPECT_EQ(nm().profiles().at("quillet-wan-static").at("ipv4.addresses"), "192.168.1.100/24");
  // Access was switched on and off again, hence the two audit rows below and "False" at the end.
  EXPECT_EQ(config("wan_admin_enabled"), "False");
  std::vector<std::string> actions;
  // Keeps the action's name, the part before the first blank; targets and details are checked in
  // the tests above.
  for (const auto& row : audit_rows()) actions.push_back(row.substr(0, row.find(' ')));
  EXPECT_EQ(actions, (std::vector<std::string>{"auth.login", "system.service-restart", "system.ota.check",
                                               "system.ota.check", "system.wan-mode", "system.timezone", "system.wan-admin",
                                               "system.wan-admin", "system.gpio-pin-map"}));
  EXPECT_EQ(config("pulse_line"), "19");
  // The reboot was asked about and turned down: nothing reboots.
  EXPECT_EQ(std::count(systemctl.begin(), systemctl.end(), std::vector<std::string>{"reboot"}), 0);
  // A normal stop must end with exit status 0; a crash during shutdown would show here.
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace quillet::quillet_admin
