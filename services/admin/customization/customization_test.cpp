// The abuse and about pages answered in process inside the sandbox, over
// rows made by the abuse library.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>
#include <regex>
#include <fstream>

#include "build_revision.h"
#include "abuse/abuse.h"
#include "admin/box_state.h"
#include "branding/branding.h"
#include "fake_commands.h"
#include "admin/customization/customization.h"
#include "admin_fixture.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/text.h"
#include "platform/version.h"

namespace quillet::quillet_admin {
namespace {

// An address octet with a leading zero is refused, since some parsers read such digits as octal
// and would name another host. MACs count only in the colon form and come out in lower case, so
// one device has one key.
TEST(AbuseKey, OnlyWholeMacsAndStrictAddresses) {
  const struct {
    std::string raw;
    std::optional<std::string> key;
  } cases[] = {
      {"  AA:BB:CC:0d:0E:ff ", "mac:aa:bb:cc:0d:0e:ff"},
      {"10.0.10.25", "ip:10.0.10.25"},
      {" 192.168.0.0\t", "ip:192.168.0.0"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"aa-bb-cc-dd-ee-ff", std::nullopt},
      {"aabbccddeeff", std::nullopt},
      {"mac aa:bb:cc:dd:ee:ff", std::nullopt},
      {"10.0.10", std::nullopt},
      {"10.0.10.256", std::nullopt},
      {"10.0.10.025", std::nullopt},
      {"10.0.010.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_normalize_abuse_key(c.raw), c.key) << c.raw;
}

using PagesTest = testing::AdminRequestTest;

// The lock request carries a valid identifier and duration, so the missing login is the only thing
// that can stop it; the empty lists afterwards show that it did.
TEST_F(PagesTest, WithoutALoginEveryRouteSendsToLogin) {
  const struct {
    std::string method, path, body;
  } cases[] = {{"GET", "/abuse", ""},
               {"POST", "/abuse/unlock", "key=mac:aa:bb:cc:dd:ee:ff"},
               {"POST", "/abuse/reset", "key=x"},
               {"POST", "/abuse/manual-lock", "identifier=10.0.10.5&lock_minutes=5"},
               {"GET", "/about", ""}};
  for (const auto& c : cases) {
    const auto res = call(c.method, c.path, c.body, false);
    EXPECT_EQ(res.status, 302) << c.path;
    EXPECT_EQ(location(res), "/login") << c.path;
  }
  EXPECT_TRUE(abuse::list_locked().empty());
  EXPECT_TRUE(audit_rows().empty());
}

// The second row has a bad identifier and a bad duration and must report the identifier, which
// fixes the order. Durations are whole minutes from 1 to 1440, so 0 and 1441 are the nearest
// misses.
TEST_F(PagesTest, ManualLockChecksIdentifierThenDuration) {
  const struct {
    std::string body, location;
  } cases[] = {
      {"identifier=&lock_minutes=5", "/abuse?error=bad_identifier"},
      {"identifier=aa-bb-cc-dd-ee-ff&lock_minutes=0", "/abuse?error=bad_identifier"},
      {"identifier=10.0.10.5&lock_minutes=", "/abuse?error=bad_duration"},
      {"identifier=10.0.10.5&lock_minutes=0", "/abuse?error=bad_duration"},
      {"identifier=10.0.10.5&lock_minutes=-3", "/abuse?error=bad_duration"},
      {"identifier=10.0.10.5&lock_minutes=1441", "/abuse?error=bad_duration"},
      {"identifier=10.0.10.5&lock_minutes=2.5", "/abuse?error=bad_duration"},
      {"identifier=10.0.10.5&lock_minutes=99999999999999999999999", "/abuse?error=bad_duration"},
  };
  for (const auto& c : cases) EXPECT_EQ(location(call("POST", "/abuse/manual-lock", c.body)), c.location) << c.body;
  // No refused request may leave a lock or an audit row behind.
  EXPECT_TRUE(abuse::list_locked().empty());
  EXPECT_TRUE(audit_rows().empty());

  // A fixed clock makes the end of a lock exact: 1000000 + 1440 * 60 = 1086400, and 1000000 + 60 =
  // 1000060 for the one-minute lock.
  clock::set_now_source([] { return std::int64_t{1'000'000}; });
  // %20 is a blank, so both fields arrive padded and the MAC in upper case. The lock must be
  // stored under the trimmed, lower-case key.
  EXPECT_EQ(location(call("POST", "/abuse/manual-lock", "identifier=%20AA:BB:CC:DD:EE:0F%20&lock_minutes=%201440%20")),
            "/abuse?flash=manual_lock");
  EXPECT_EQ(location(call("POST", "/abuse/manual-lock", "identifier=10.0.10.5&lock_minutes=1")),
            "/abuse?flash=manual_lock");
  const auto locked = abuse::list_locked();
  ASSERT_EQ(locked.size(), 2u);
  EXPECT_EQ(locked[0].key, "mac:aa:bb:cc:dd:ee:0f");
  EXPECT_EQ(locked[0].locked_until_unix, 1'000'000 + 1440 * 60);
  EXPECT_EQ(locked[1].key, "ip:10.0.10.5");
  // Asks the library directly as well, because appearing in the list does not by itself show that
  // the key is refused.
  EXPECT_TRUE(abuse::check_locked("ip:10.0.10.5").locked);
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{
                              "abuse.manual_lock abuse mac:aa:bb:cc:dd:ee:0f {\"lock_minutes\": 1440, "
                              "\"locked_until_unix\": 1086400}",
                              "abuse.manual_lock abuse ip:10.0.10.5 {\"lock_minutes\": 1, \"locked_until_unix\": 1000060}"}));
  // Gives the real clock back; the replaced source would otherwise outlive this test.
  clock::set_now_source(nullptr);
}

// Sets up one lock and one bare counter, so unlock and reset each have a target of their own.
TEST_F(PagesTest, UnlockAndResetAreAuditedApart) {
  abuse::manual_lock("mac:aa:bb:cc:dd:ee:ff", 10);
  abuse::record_attempt("ip:10.0.10.7", 5, 5, 30, 60);
  // A key of blanks counts as no key, the same as a missing field.
  EXPECT_EQ(location(call("POST", "/abuse/unlock", "key=%20%20")), "/abuse?error=no_target");
  EXPECT_EQ(location(call("POST", "/abuse/unlock", "")), "/abuse?error=no_target");
  // The unlock key is trimmed but its case is kept, so the upper-case form matches nothing. The
  // flash still says unlocked; the lock that remains and "found": 0 in the audit row tell the
  // difference.
  EXPECT_EQ(location(call("POST", "/abuse/unlock", "key=MAC:AA:BB:CC:DD:EE:FF")), "/abuse?flash=unlocked");
  EXPECT_EQ(abuse::list_locked().size(), 1u);
  EXPECT_EQ(location(call("POST", "/abuse/unlock", "key=%20mac:aa:bb:cc:dd:ee:ff%20")), "/abuse?flash=unlocked");
  EXPECT_TRUE(abuse::list_locked().empty());
  EXPECT_EQ(location(call("POST", "/abuse/reset", "key=ip:10.0.10.7")), "/abuse?flash=reset");
  EXPECT_TRUE(abuse::list_active_counters().empty());
  // Misses are audited too, with the key as it was posted. The two requests without a key leave no
  // row.
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{"abuse.unlock abuse MAC:AA:BB:CC:DD:EE:FF {\"found\": 0}",
                                                    "abuse.unlock abuse mac:aa:bb:cc:dd:ee:ff {\"found\": 1}",
                                                    "abuse.reset abuse ip:10.0.10.7 {\"found\": 1}"}));
  // The abuse library keeps a log of its own, apart from the admin's audit rows, and records the
  // page's actions under the actor "owner".
  const auto log = abuse::list_log();
  ASSERT_EQ(log.total, 3);
  EXPECT_EQ(log.records[0].event, "unlocked");
  EXPECT_EQ(log.records[0].actor, "owner");
}

TEST_F(PagesTest, AbusePageListsAndPagesTheLog) {
  abuse::manual_lock("mac:aa:bb:cc:dd:ee:ff", 10);
  abuse::record_attempt("ip:10.0.10.7", 5, 5, 30, 60);
  // Sixty rows and the one from manual_lock make 61; record_attempt adds none. With the newest
  // first and 50 to a page, the first page runs from .59 down to .10 and the second holds .9 to .0
  // and the manual lock.
  for (int i = 0; i < 60; ++i) abuse::_write_log("ip:10.0.10." + std::to_string(i), "locked", 5, 100, "system");
  // Flash and error may come together, and both texts must be shown.
  const auto page = call("GET", "/abuse?flash=reset&error=server");
  ASSERT_EQ(page.status, 200);
  for (const std::string part : {"Counter reset.", "Server error. Try again.", "value=\"mac:aa:bb:cc:dd:ee:ff\"",
                                 "value=\"ip:10.0.10.7\"", "ip:10.0.10.59", "href=\"/abuse?offset=50\"", "(61 entries)"})
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  // The log names the customer without the key's kind.
  EXPECT_EQ(page.body.find(">10.0.10.9<"), std::string::npos);
  // The visible text drops the "ip:" prefix while the title keeps the full key.
  EXPECT_NE(page.body.find("<code title=\"ip:10.0.10.59\">10.0.10.59</code>"), std::string::npos);

  // A padded offset is trimmed. Text, a negative number and a fraction all fall back to the first
  // page, and an offset past the end gives an empty page rather than an error. Flash codes are
  // matched with their case, so "Reset" shows no message.
  const struct {
    std::string query;
    std::string present, absent;
  } offsets[] = {
      {"?offset=%2050%20", ">10.0.10.9<", ">10.0.10.10<"},
      {"?offset=abc", "ip:10.0.10.59", ">10.0.10.9<"},
      {"?offset=-5", "ip:10.0.10.59", ">10.0.10.9<"},
      {"?offset=1.5", "ip:10.0.10.59", ">10.0.10.9<"},
      {"?offset=500", "No log entries on this page.", "ip:10.0.10.59"},
      {"?flash=Reset", "(61 entries)", "Counter reset."},
  };
  for (const auto& c : offsets) {
    const auto res = call("GET", "/abuse" + c.query);
    EXPECT_NE(res.body.find(c.present), std::string::npos) << c.query;
    EXPECT_EQ(res.body.find(c.absent), std::string::npos) << c.query;
  }
}

// Stored times read as local dates, a lock's time left as a duration, the
// log's count in words; paging links only where there is a page to go to.
TEST_F(PagesTest, AbusePageReadsAsPeopleRead) {
  // Dates are shown in local time, so the zone is pinned to get fixed text; tzset makes the C
  // library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  // This second is 2026-12-14 16:25:02 UTC, the date looked for below.
  clock::set_now_source([] { return std::int64_t{1797265502}; });
  const auto empty = call("GET", "/abuse");
  EXPECT_TRUE(contains(empty.body, "(0 entries)"));
  EXPECT_FALSE(contains(empty.body, "log-newer"));
  EXPECT_FALSE(contains(empty.body, "log-older"));

  // Ninety minutes is 5400 seconds, so the lock ends at 17:55:02 and has "1h 30m" left. Neither
  // the raw 5400 nor the raw Unix time may show up in the page.
  abuse::manual_lock("mac:aa:bb:cc:dd:ee:ff", 90);
  const auto one = call("GET", "/abuse");
  for (const std::string part : {"(1 entry)", ">1h 30m</td>", "2026-12-14 16:25:02", "2026-12-14 17:55:02"})
    EXPECT_TRUE(contains(one.body, part)) << part;
  for (const std::string part : {"1797265502", "5400", "log-newer", "log-older", "(1 entries)", "<th>#</th>",
                                 "data-label=\"#\""})
    EXPECT_FALSE(contains(one.body, part)) << part;
  // A log row's number is named, on a phone as on a desktop.
  EXPECT_TRUE(contains(one.body, "<th>Entry</th>"));
  EXPECT_TRUE(contains(one.body, "<td data-label=\"Entry\">1</td>")) << one.body;

  // With the manual lock this makes 56 entries: a full page of 50 and a second one of 6.
  for (int i = 0; i < 55; ++i) abuse::_write_log("ip:10.0.10." + std::to_string(i), "locked", 5, 100, "system");
  const auto first = call("GET", "/abuse");
  EXPECT_TRUE(contains(first.body, "href=\"/abuse?offset=50\" id=\"log-older\"")) << first.body;
  EXPECT_FALSE(contains(first.body, "log-newer"));
  // The newer link leads to 50 - 50 = 0. Only 6 entries remain from here on, so there is no older
  // page to offer.
  const auto second = call("GET", "/abuse?offset=50");
  EXPECT_TRUE(contains(second.body, "href=\"/abuse?offset=0\" id=\"log-newer\""));
  EXPECT_FALSE(contains(second.body, "log-older"));
  EXPECT_TRUE(contains(second.body, "(56 entries)"));
}

// Begins with the identity file in its possible states, then checks the record built by
// load_about_data, and last the page made from it.
TEST_F(PagesTest, AboutShowsTheBoxAsItIsNow) {
  std::filesystem::create_directories("/etc/quillet");
  std::ofstream(QLT_ID_PATH) << "  not-a-code \n";
  // The form of the identity is not checked; whatever text the file holds is returned without its
  // surrounding blanks.
  EXPECT_EQ(_read_qlt_id(), "not-a-code");
  std::ofstream(QLT_ID_PATH) << "   \n";
  // A file of blanks counts as no identity, the same as an absent file.
  EXPECT_EQ(_read_qlt_id(), std::nullopt);
  std::filesystem::remove(QLT_ID_PATH);
  EXPECT_EQ(_read_qlt_id(), std::nullopt);
  std::ofstream(QLT_ID_PATH) << "QLT-ABC123-DEF456\n";

  const std::int64_t now = clock::now();
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds, and the seconds are dropped. The text stays
  // "1h 2m" for another 54 seconds, so a slow run does not upset it.
  const auto data = load_about_data(testing::test_admin(), now - 3725);
  EXPECT_EQ(data["admin_uptime"], "1h 2m");
  EXPECT_EQ(data["qlt_id"], "QLT-ABC123-DEF456");
  EXPECT_EQ(data["sbc_version"], SBC_VERSION);
  struct utsname names {};
  ::uname(&names);
  EXPECT_EQ(data["hostname"], names.nodename);
  // Comparing a list rather than a set pins the order of the keys as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sbc_version", "git", "qlt_id", "hostname", "admin_started_at_iso",
                                            "admin_uptime", "system_uptime", "device_role", "board"}));

  const auto page = call("GET", "/about");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("QLT-ABC123-DEF456"), std::string::npos);
  EXPECT_NE(page.body.find(std::string("id=\"about-hostname\">") + names.nodename), std::string::npos);
  // The test's install root is no checkout, but this program was built from
  // one: the page names that revision rather than saying there is none.
  ASSERT_TRUE(data["git"].empty());
  // The expected text follows how the test itself was built: the first character of BUILD_REVISION
  // is zero when no revision was recorded, and then the page must say "not recorded".
  const std::string built = *BUILD_REVISION ? std::string("built from ") + BUILD_REVISION : "not recorded";
  EXPECT_NE(page.body.find("id=\"about-git\">" + built + "</dd>"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("not a source checkout"), std::string::npos);
}

// The revision as the page shows it: git's own hash and "%ci" date of a
// real checkout; nothing for a tree without revision data; one warning
// when git cannot run at all.
TEST_F(PagesTest, RevisionComesFromGitInItsOwnForms) {
  // Uses a real repository, so the test depends on what git prints and not on a fake's idea of it.
  const std::string root = "/var/lib/quillet/checkout";
  std::filesystem::create_directories(root);
  std::ofstream(root + "/README") << "box\n";
  ::setenv("GIT_COMMITTER_DATE", "2026-12-14 16:14:09 +0000", 1);
  ::setenv("GIT_AUTHOR_DATE", "2026-12-13 08:00:00 +0800", 1);
  using namespace std::chrono_literals;
  // Takes its arguments by value because it puts the common ones in front. The name and mail given
  // with -c let the commit work where git has no identity configured.
  const auto git = [&root](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", root, "-c", "user.name=Op", "-c", "user.email=op@box"});
    return command::run(args, 10s);
  };
  ASSERT_TRUE(git({"init", "-q"}).ok());
  ASSERT_TRUE(git({"add", "README"}).ok());
  ASSERT_TRUE(git({"commit", "-q", "-m", "First revision"}).ok());
  const std::string hash = text::strip(git({"rev-parse", "HEAD"}).out);

  // Started after the setup and kept to the end, so it sees the log lines of all three lookups.
  testkit::LogCapture log;
  const GitInfo info = _read_git_info(root);
  // The short hash is the first 10 characters of the full one.
  EXPECT_EQ(info.hash, hash.substr(0, 10));
  // The two dates set above differ on purpose: this is the committer's date, not the author's
  // 08:00:00 +0800.
  EXPECT_EQ(info.date, "2026-12-14 16:14:09 +0000");
  EXPECT_EQ(info.subject, "First revision");

  // A directory with no repository is an ordinary install, so the fields come back empty and
  // nothing is logged.
  std::filesystem::create_directories("/var/lib/quillet/package");
  const GitInfo packaged = _read_git_info("/var/lib/quillet/package");
  EXPECT_TRUE(packaged.hash.empty() && packaged.date.empty() && packaged.subject.empty());
  EXPECT_TRUE(log.lines().empty()) << log.text();

  // Copied into a string before setenv, because the pointer from getenv may stop being valid once
  // the variable changes.
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", "/var/lib/quillet/no-tools", 1);
  // The checkout is still there, but with this PATH the git program cannot be found.
  const GitInfo missing = _read_git_info(root);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(missing.hash.empty() && missing.date.empty() && missing.subject.empty());
  // Comparing the full list shows that the failure is logged once, however many values the lookup
  // wanted.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING git info lookup failed: git: No such file or directory"});
}

}  // namespace
}  // namespace quillet::quillet_admin

namespace quillet::quillet_admin {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// A fraction counts as 0 and an unknown unit such as "gbps" is taken as kbps. An underscore
// between digits is accepted, so "1_0" is 10. Negative caps pass through here, "-2" mbps giving
// "-2000"; this function converts and does not judge the range.
TEST(CustomizationUnits, CapsReadAndShown) {
  const struct {
    std::string value, unit, kbps;
  } posted[] = {{"5", "mbps", "5000"}, {" 5 ", " MBPS ", "5000"}, {"5", "kbps", "5"}, {"1.5", "mbps", "0"},
                {"", "mbps", "0"},     {"-2", "mbps", "-2000"}, {"700", "gbps", "700"}, {"1_0", "", "10"}};
  for (const auto& c : posted) EXPECT_EQ(_to_kbps(c.value, c.unit), c.kbps) << c.value << c.unit;
  // Only whole multiples of 1000 from 1000 up turn into mbps, so nothing is rounded: 1500 stays
  // 1500 kbps, and -2000 stays in kbps because it lies below 1000.
  const struct {
    nlohmann::ordered_json kbps;
    KbpsDisplay shown;
  } shown[] = {{0, {0, "kbps"}},           {999, {999, "kbps"}},     {1000, {1, "mbps"}},
               {2000, {2, "mbps"}},        {10000000, {10000, "mbps"}}, {-2000, {-2000, "kbps"}},
               {"3000", {3, "mbps"}},      {nullptr, {0, "kbps"}},    {"abc", {0, "kbps"}},
               {"1.5", {0, "kbps"}},       {1500, {1500, "kbps"}}};
  for (const auto& c : shown) EXPECT_EQ(_kbps_display(c.kbps), c.shown) << c.kbps;
}

// The test saves no cap, so 5 and 50 are the values shown on a box whose owner has not set them.
// The banner limit is shown as 1048576 / 1024 = 1024 KB.
TEST_F(PagesTest, CustomizationPageShowsCapsAndMessages) {
  EXPECT_EQ(location(call("GET", "/customization", "", false)), "/login");
  const auto page = call("GET", "/customization?flash=settings_saved&error=server");
  ASSERT_EQ(page.status, 200);
  for (const std::string part : {"Portal settings saved.", "Server error. Try again.", "name=\"portal_bandwidth_per_client_down_value\" type=\"number\" min=\"1\" value=\"5\"",
                                 "name=\"portal_bandwidth_total_wan_down_value\" type=\"number\" min=\"1\" value=\"50\"",
                                 "Largest banner 1024 KB."})
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
}

TEST_F(PagesTest, BandwidthSaveIsAllOrNothingAndSignalsThePortal) {
  // The text ends just after the last "value=", so each request below adds its own upload cap. The
  // padded, mixed-case section and unit must be read like "bandwidth" and "mbps".
  const std::string caps = "section=%20BANDWIDTH%20&portal_bandwidth_per_client_down_value=5&portal_bandwidth_per_client_down_unit=mbps"
                           "&portal_bandwidth_per_client_up_value=2&portal_bandwidth_per_client_up_unit=mbps"
                           "&portal_bandwidth_total_wan_down_value=50&portal_bandwidth_total_wan_down_unit=%20Mbps"
                           "&portal_bandwidth_total_wan_up_value=";
  // Only the last cap is bad in these two requests. The second gives 32 without a unit field, and
  // it is refused as well.
  EXPECT_EQ(location(post("/customization/portal-settings", caps + "0")), "/customization?error=invalid_setting");
  EXPECT_EQ(location(post("/customization/portal-settings", caps + "32")), "/customization?error=invalid_setting");
  // A refused save must not signal the portal, and the valid first cap must not have been stored
  // on its own.
  EXPECT_TRUE(testkit::fake_calls("systemctl").empty());
  EXPECT_EQ(config("portal_bandwidth_per_client_down_kbps"), "<none>");

  EXPECT_EQ(location(post("/customization/portal-settings", caps + "20000&portal_bandwidth_total_wan_up_unit=kbps")),
            "/customization?flash=settings_saved");
  EXPECT_EQ(config("portal_bandwidth_per_client_down_kbps"), "5000");
  EXPECT_EQ(config("portal_bandwidth_total_wan_down_kbps"), "50000");
  // One signal for the whole form, not one for each of its four caps, so the portal is told once
  // everything is stored.
  EXPECT_EQ(testkit::fake_calls("systemctl"), (Calls{{"kill", "--signal=SIGHUP", "quillet-portal"}}));
  // The row holds the converted values in kbps: 5 mbps appears as 5000, while 20000 was posted in
  // kbps and stays as it is.
  EXPECT_EQ(audit_rows(), std::vector<std::string>{
                              "customization.portal_settings settings_store NULL {\"portal_bandwidth_per_client_down_kbps\": "
                              "5000, \"portal_bandwidth_per_client_up_kbps\": 2000, \"portal_bandwidth_total_wan_down_kbps\": "
                              "50000, \"portal_bandwidth_total_wan_up_kbps\": 20000}"});
}

TEST_F(PagesTest, PortalSaveNormalisesAndBringsTheStagedBannerLive) {
  // Only the 8-byte signature is that of a PNG. This is enough here because save_staging is called
  // directly and the upload route's content check does not run.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  branding::save_staging(png, "png");
  const std::string portal = "portal_coin_countdown_secs=45&portal_welcome_message=%20Hi%20&portal_business_name="
                             "&portal_theme_color=%2338BDF8&portal_bg_color=%23000000&portal_card_color=%23111111"
                             "&portal_text_color=%23ffffff&portal_card_border_color=%23222222&portal_insert_coin_label=Coin";
  // Only the background colour is black, so the replacement spoils that one field. A single bad
  // value refuses the whole form, and the staged banner must still be waiting afterwards.
  EXPECT_EQ(location(post("/customization/portal-settings", std::regex_replace(portal, std::regex("%23000000"), "bad"))),
            "/customization?error=invalid_setting");
  EXPECT_TRUE(branding::has_staged_banner());
  // An unknown section name still saves the settings but leaves the staged banner where it is; in
  // the next request, without a section, the banner goes live.
  EXPECT_EQ(location(post("/customization/portal-settings", "section=other&" + portal)), "/customization?flash=settings_saved");
  EXPECT_TRUE(branding::has_staged_banner());
  // "on" does not count as a wish to remove the banner, so the staged picture goes live as with a
  // plain save. The value that removes it is "1", tried further down.
  EXPECT_EQ(location(post("/customization/portal-settings", portal + "&banner_remove=on")),
            "/customization?flash=settings_saved");
  EXPECT_FALSE(branding::has_staged_banner());
  EXPECT_EQ(branding::active_banner_ext(), "png");
  // Colours are stored in lower case, though #38BDF8 was posted.
  EXPECT_EQ(config("portal_theme_color"), "#38bdf8");
  // The welcome text loses its blanks, and an empty business name is accepted and stored as empty.
  EXPECT_EQ(audit_rows().back(),
            "customization.portal_settings settings_store NULL {\"portal_coin_countdown_secs\": 45, "
            "\"portal_welcome_message\": \"Hi\", \"portal_business_name\": \"\", \"portal_theme_color\": \"#38bdf8\", "
            "\"portal_bg_color\": \"#000000\", \"portal_card_color\": \"#111111\", \"portal_text_color\": \"#ffffff\", "
            "\"portal_card_border_color\": \"#222222\", \"portal_insert_coin_label\": \"Coin\"}");
  branding::save_staging(png, "png");
  // With "1" the removal wins over the newly staged picture: both slots end up empty, and the
  // staged one is not brought live.
  EXPECT_EQ(location(post("/customization/portal-settings", portal + "&banner_remove=1")),
            "/customization?flash=settings_saved");
  EXPECT_FALSE(branding::has_active_banner());
  EXPECT_FALSE(branding::has_staged_banner());
  // Unlike a bandwidth save, none of these saves signals the portal.
  EXPECT_TRUE(testkit::fake_calls("systemctl").empty());
}

// A browser leaves an unticked box out of the form, so a missing field has to mean off. The "True"
// row stands between "False" ones, which shows that a later save really switches the flag back.
TEST_F(PagesTest, AutoReconnectIsAFlag) {
  const struct {
    std::string body, stored;
  } cases[] = {{"section=autoreconnect", "False"}, {"section=autoreconnect&portal_mac_auto_reconnect=%20On%20", "True"},
               {"section=autoreconnect&portal_mac_auto_reconnect=1", "True"},
               {"section=autoreconnect&portal_mac_auto_reconnect=nope", "False"}};
  for (const auto& c : cases) {
    EXPECT_EQ(location(post("/customization/portal-settings", c.body)), "/customization?flash=settings_saved");
    // The flag is stored as the text "True" or "False". " On " is read as true here, after
    // trimming and without regard to case, although "on" has no effect for banner_remove.
    EXPECT_EQ(config("portal_mac_auto_reconnect"), c.stored) << c.body;
  }
  // The login is checked whichever section is named, so an unknown one gives the same redirect.
  EXPECT_EQ(location(call("POST", "/customization/portal-settings", "section=abuse", false)), "/login");
}

}  // namespace
}  // namespace quillet::quillet_admin
