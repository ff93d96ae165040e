// The System page's record and what the page makes of it: the customer LAN
// as the Network page shows it, and the coin acceptor's pin map with its
// form, answered in process with the recording systemctl.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "admin/gpio/header_lines.h"
#include "admin/network/network.h"
#include "admin/system/system.h"
#include "admin_fixture.h"
#include "fake_commands.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "lan_staging/lan_staging.h"
#include "remote_units/remote_units.h"
#include "remote_units/unit_logins.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using json = nlohmann::ordered_json;

class SystemPage : public testing::AdminRequestTest {};

// Pins the record's keys and their order. The JSON type keeps insertion order, so a new, removed
// or moved entry in load_system_data has to be followed in the list below.
TEST_F(SystemPage, RecordHoldsEveryEntryInOrderWithTheNetworkPagesLanRecords) {
  set_config("lan_dns_upstream", " 8.8.4.4 ,8.8.8.8 ");
  // Both ends count, so .120 to .129 makes a pool of 10 addresses.
  set_config("lan_dhcp_pool_start", "10.0.10.120");
  set_config("lan_dhcp_pool_end", "10.0.10.129");
  // One lease sits on the pool's first address and the other at .130, one past its last. Only the
  // first may count, hence "used":1 below.
  std::filesystem::create_directories(std::filesystem::path(dnsmasq_writer::LEASE_FILE).parent_path());
  std::ofstream(dnsmasq_writer::LEASE_FILE) << "1 aa:bb:cc:dd:ee:01 10.0.10.120 a *\n"
                                               "1 aa:bb:cc:dd:ee:02 10.0.10.130 b *\n";
  settings_store::set_value("pulse_line", "5");
  // With the clock held still, nothing that depends on the time can differ between the record and
  // the second reading of the LAN summary further down.
  clock::set_now_source([] { return 1'000'000; });
  lan_staging::create("10.0.10.0/24", "10.0.30.0/24");

  // The port is given here so that it can be found again in the pending move's new_admin_url.
  const json data = load_system_data(8181);
  std::vector<std::string> keys;
  for (const auto& [key, value] : data.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "hostname",  "kernel",  "uptime",          "cpu",       "mem",         "disk",
                      "conntrack", "wan",     "wan_static",      "wan_pppoe", "internet_ok", "wan_collision",
                      "factory_api_password",
                      "lan",       "lan_dns", "lan_dhcp",        "timezone",  "wan_admin",   "sub_vendo_admin",
                      "services",  "ota",     "current_version", "gpio"}));
  EXPECT_EQ(data["lan"]["subnet"], "10.0.10.0/24");
  EXPECT_EQ(data["lan"]["pending"]["new_admin_url"], "http://10.0.30.1:8181/system");
  // Comparing the dumped text checks key order and value types too: in the DHCP record below, size
  // is a number while lease_hours is a string.
  EXPECT_EQ(data["lan_dns"].dump(),
            R"({"value":"8.8.4.4, 8.8.8.8","preset":"custom","ips":["8.8.4.4","8.8.8.8"],"is_custom":true})");
  EXPECT_EQ(data["lan_dhcp"].dump(),
            R"({"start":"10.0.10.120","end":"10.0.10.129","size":10,"used":1,"lease_hours":"12"})");
  // One reader each: the Network page shows the very same records.
  EXPECT_EQ(data["lan"], _lan_subnet_summary(8181));
  EXPECT_EQ(data["lan_dns"], _lan_dns_summary());
  EXPECT_EQ(data["lan_dhcp"], _lan_dhcp_summary());

  const json& gpio = data["gpio"];
  std::vector<std::string> gpio_keys;
  for (const auto& [key, value] : gpio.items()) gpio_keys.push_back(key);
  EXPECT_EQ(gpio_keys, (std::vector<std::string>{"pulse_line", "slot_power_line", "pulse_default", "slot_default",
                                                 "pulse_options", "slot_options", "tester_options"}));
  // Only the pulse line was stored. The slot line was not, so it shows its default, 11.
  EXPECT_EQ(gpio["pulse_line"], 5);
  EXPECT_EQ(gpio["slot_power_line"], 11);
  EXPECT_EQ(gpio["pulse_default"], 12);
  EXPECT_EQ(gpio["slot_default"], 11);
  EXPECT_EQ(gpio["pulse_options"].size(), GPIO_PA_HEADER_OPTIONS.size() + 1);
  EXPECT_EQ(gpio["pulse_options"][0]["label"], "(custom: line 5)");
  EXPECT_EQ(gpio["slot_options"].size(), GPIO_PA_HEADER_OPTIONS.size());
  EXPECT_EQ(gpio["tester_options"][0]["label"], "PA0  (header pin 13, UART2_TX)");
}

// A box that keeps the published router-API password says so on the
// dashboard, this page and the Network page until the operator changes it,
// names the units that log in with it and says how to change it; the
// password itself shows where the API credentials are set.
TEST_F(SystemPage, TheFactoryRouterPasswordIsFlaggedUntilChangedAndShownWhereItIsSet) {
  set_config("wizard_completed", "1");
  remote_units::init();
  const std::string warning = "id=\"factory-api-password\"";
  const std::string factory = settings_store::SETTINGS_BY_KEY().at("rosapi_pass")->default_value.text();
  // The page escapes the apostrophe in "the box's LAN", so the expected text does too. Both
  // strings stop before the login time, which depends on the local time zone.
  const std::string lan_unit = "<li>10.0.10.25 (02:00:00:0a:00:19) on the box&apos;s LAN, last login ";
  const std::string segment_unit = "<li>10.0.11.2 (02:00:00:0b:00:02) on VLAN 11, last login ";
  const std::string none_yet = "No unit has logged in with it since the update";
  // No stored row and a stored copy of the factory value are both flagged, since each reads back
  // equal to the default. Any other value is not, and that includes an empty one.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {factory, true}, {"UNIT7PASS2345", false}, {"", false}};
  // The round without logins has to come first, because the logins recorded in the second one
  // stay.
  for (const bool logged_in : {false, true}) {
    if (logged_in) {
      remote_units::record_login({"10.0.10.25", "02:00:00:0a:00:19", 10, 1765000000, true});
      remote_units::record_login({"10.0.11.2", "02:00:00:0b:00:02", 11, 1765000000, true});
      // This unit logs in with a password of its own. It must stay off the list even while the
      // warning is shown.
      remote_units::record_login({"10.0.12.2", "02:00:00:0c:00:02", 12, 1765000000, false});
    }
    for (const auto& [stored, flagged] : cases) {
      SCOPED_TRACE(stored.value_or("<no row>") + (logged_in ? " after unit logins" : ""));
      if (stored) set_config("rosapi_pass", *stored);
      for (const char* page : {"/dashboard", "/system", "/network"}) {
        const auto res = get(page);
        ASSERT_EQ(res.status, 200) << page;
        // Comparing with flagged checks both directions: the warning is there when it should be
        // and gone when it should not.
        EXPECT_EQ(contains(res.body, warning), flagged) << page;
        // Without the warning there is no unit list or advice to look for, so the remaining checks
        // apply to flagged cases only.
        if (!flagged) continue;
        EXPECT_TRUE(contains(res.body, "Network → Router API credentials")) << page;
        EXPECT_TRUE(contains(res.body, "in each unit's own settings")) << page;
        EXPECT_EQ(contains(res.body, lan_unit), logged_in) << page;
        EXPECT_EQ(contains(res.body, segment_unit), logged_in) << page;
        EXPECT_FALSE(contains(res.body, "10.0.12.2")) << page << ": it logs in with another password";
        EXPECT_EQ(contains(res.body, none_yet), !logged_in) << page;
      }
      // The Network page shows the password in force: the stored one, or the default when the case
      // stores none.
      const auto network = get("/network");
      EXPECT_TRUE(contains(network.body, "<code id=\"api-pass-value\">" + stored.value_or(factory) + "</code>"));
    }
    // The last case leaves an empty password behind. The next round's first case stores nothing
    // and expects the warning, so the factory value has to be back by then.
    set_config("rosapi_pass", factory);
  }
}

// Checks the rendered page rather than the record behind it. The vendo role is needed because a
// server's page has no pin card.
TEST_F(SystemPage, ShowsTheLanAndThePinMapForm) {
  settings_store::set_value("device_role", "vendo");
  set_config("lan_dns_upstream", "9.9.9.9");
  settings_store::set_value("pulse_line", "5");
  lan_staging::create("10.0.10.0/24", "10.0.30.0/24");

  const auto page = get("/system");
  ASSERT_EQ(page.status, 200);
  const std::string& body = page.body;
  EXPECT_TRUE(contains(body, R"(<dd id="lan-subnet">10.0.10.0/24</dd>)"));
  EXPECT_TRUE(contains(body, R"(<dd id="lan-dns">9.9.9.9</dd>)"));
  // No pool is configured here, so this is the default one: 100 to 250 with both ends counted is
  // 151 addresses, and no lease has been written.
  EXPECT_TRUE(contains(body, R"(<dd id="lan-dhcp">10.0.10.100 – 10.0.10.250 · 0 of 151 in use)"));
  // The expected text ends at the colon, so the test does not depend on the port the fixture's
  // admin uses.
  EXPECT_TRUE(
      contains(body, R"(from 10.0.10.0/24 to 10.0.30.0/24 waits for confirmation at <a href="http://10.0.30.1:)"));
  EXPECT_TRUE(contains(body, R"(<form method="post" action="/system/gpio-pin-map")"));
  EXPECT_TRUE(contains(body, R"(<option value="5" selected>(custom: line 5)</option>)"));
  EXPECT_TRUE(contains(body, R"(<option value="11" selected>PA11 (header pin 5,  I2C0_SCL)</option>)"));
  // The stored line and the default are shown side by side, so the operator can see that 5 is not
  // the usual 12.
  EXPECT_TRUE(contains(body, R"(<strong id="current-pulse">5</strong> (default 12))"));
  // The pin map is saved here, no longer on the tools page.
  const auto tools = get("/system/gpio-tools");
  ASSERT_EQ(tools.status, 200);
  EXPECT_FALSE(contains(tools.body, "action=\"/system/gpio-pin-map\""));
  EXPECT_TRUE(contains(tools.body, R"(<a href="/system#pin-map">)"));
}

// The uplink in an operator's words, not NetworkManager's state numbers.
TEST(WanWords, ModeAndLinkReadAsWords) {
  // The link's words are what stands between the outer parentheses of the state; inner ones stay,
  // as in "connecting (getting IP configuration)". A state without parentheses, such as "20", is
  // shown as it is, and "unknown" becomes "state unknown". Without a profile, link_up alone
  // decides between a working uplink whose type was not chosen and one that is not set up.
  const struct {
    std::optional<std::string> profile;
    std::string mode, link_state;
    bool link_up;
    std::string mode_words, link_words, now_words;
  } cases[] = {
      {"quillet-wan-dhcp", "dhcp", "100 (connected)", true, "DHCP", "connected", "DHCP · connected"},
      {"quillet-wan-static", "static", "30 (disconnected)", false, "Static address", "disconnected",
       "Static address · disconnected"},
      {"quillet-wan-pppoe", "pppoe", "70 (connecting (getting IP configuration))", false, "PPPoE",
       "connecting (getting IP configuration)", "PPPoE · connecting (getting IP configuration)"},
      {"Wired connection 1", "unknown", "100 (connected)", true, "Set up outside this admin (Wired connection 1)",
       "connected", "Set up outside this admin (Wired connection 1) · connected"},
      // A working uplink without a profile is not "not set up".
      {std::nullopt, "unknown", "100 (connected)", true, "Connected, type not chosen yet", "connected",
       "Connected, type not chosen yet"},
      {std::nullopt, "unknown", "unknown", false, "Not set up", "state unknown", "Not set up · state unknown"},
      {std::nullopt, "unknown", "20", false, "Not set up", "20", "Not set up · 20"},
  };
  for (const auto& c : cases) {
    ifmgr::WanState wan;
    wan.profile = c.profile;
    wan.mode = c.mode;
    wan.link_state = c.link_state;
    wan.link_up = c.link_up;
    // now_words joins mode and link with a dot, except for a working uplink without a profile,
    // where the mode's words already say that it is connected.
    const json shown = wan_state_json(wan);
    EXPECT_EQ(shown["mode_words"], c.mode_words) << c.mode;
    EXPECT_EQ(shown["link_words"], c.link_words) << c.link_state;
    EXPECT_EQ(shown["now_words"], c.now_words) << c.mode << " " << c.link_state;
    EXPECT_EQ(shown["link_state"], c.link_state);
    // mode_is holds the mode as its only key, for example {"dhcp": true}.
    EXPECT_EQ(shown["mode_is"], json({{c.mode, true}}));
  }
}

// A hub has no coin acceptor: no pin card. The reboot asks first, and a
// failed update check names its reason right under its message.
TEST_F(SystemPage, PinCardOnlyOnAVendoRebootAsksFirstUpdateFailureSaysWhy) {
  // The role is changed between two loads in the same process. The second page must follow it
  // without a restart, which holds as long as the role is read on each load.
  settings_store::set_value("device_role", "vendo");
  EXPECT_TRUE(contains(get("/system").body, R"(id="pin-map")"));
  settings_store::set_value("device_role", "server");
  const std::string body = get("/system").body;
  EXPECT_FALSE(contains(body, R"(id="pin-map")"));
  EXPECT_FALSE(contains(body, "Coin acceptor pins"));
  // The match ends where the question begins, so its wording can change freely. The script is
  // checked as well as the form's confirm mark.
  EXPECT_TRUE(contains(body, R"(<form method="post" action="/system/reboot" id="reboot-form" class="confirm" data-confirm=")"));
  EXPECT_TRUE(contains(body, R"(<script src="/static/confirm.js"></script>)"));
  // The check's message points at this section.
  EXPECT_TRUE(contains(body, "<h2>WAN Status</h2>"));

}

// A failed update check gives its reason once, and sends the operator to
// the internet only where the page does not find it reachable.
TEST_F(SystemPage, AFailedUpdateCheckGivesItsReasonOnceAndBlamesTheInternetOnlyWhenItIsDown) {
  const std::string reason = "Could not reach the Quillet apt repo: 404 Not Found";
  // Stored directly in place of running a check: the time, the result, no version, and the reason
  // the page has to show.
  _ota_save_status({1'000'000, "error", "", reason});
  // Counts occurrences, since a plain search could not tell a reason shown once from one shown
  // twice.
  const auto count = [](const std::string& body, const std::string& part) {
    std::size_t n = 0;
    for (auto at = body.find(part); at != std::string::npos; at = body.find(part, at + 1)) ++n;
    return n;
  };
  // The exit code of the fake ping decides what internet_ok says: 0 is reachable, 1 is not.
  const struct {
    int ping_exit;
    bool blames_internet;
  } cases[] = {{0, false}, {1, true}};
  for (const auto& c : cases) {
    testkit::fake_reset();
    testkit::fake_reply("ping", {}, {c.ping_exit, ""});
    const std::string body = get("/system?error=ota_check_failed").body;
    EXPECT_EQ(count(body, reason), 1u) << body;
    EXPECT_TRUE(contains(body, R"(<p class="msg err detail" id="ota-error">Reason: )" + reason)) << body;
    // Exactly one of the two messages may appear: the general advice when the ping fails, or the
    // one system_page puts in its place when it succeeds.
    EXPECT_EQ(contains(body, "Verify internet connection"), c.blames_internet) << c.ping_exit;
    EXPECT_EQ(contains(body, "The internet is reachable (WAN Status below)"), !c.blames_internet) << c.ping_exit;
  }
}

// The cases build on each other. The first sends the defaults 12 and 11 and so changes nothing,
// the second stores 19, and the last two are refused: equal lines, and 224, the first number past
// 223.
TEST_F(SystemPage, PinMapFormAnswersBackToTheSystemPageWithItsText) {
  settings_store::set_value("device_role", "vendo");
  const struct {
    std::string form;
    std::string location;
    std::string shown;
    std::string restarts;
  } cases[] = {
      {"pulse_line=12&slot_power_line=11", "/system?flash=gpio_saved_no_change",
       "GPIO pin map unchanged — no daemon restart needed.", ""},
      {"pulse_line=19&slot_power_line=11", "/system?flash=gpio_saved",
       "GPIO pin map saved. quillet-coin restarted with the new pins.", "restart quillet-coin | "},
      {"pulse_line=19&slot_power_line=19", "/system?error=gpio_collision",
       "Coin pulse and slot power lines must be different.", ""},
      {"pulse_line=224&slot_power_line=11", "/system?error=invalid_gpio",
       "GPIO line numbers must be integers between 0 and 223.", ""},
  };
  for (const auto& c : cases) {
    // Drops the systemctl calls recorded so far, so restarts is compared with this case's calls
    // alone. Without it the restart from the second case would show up in the third.
    testkit::fake_reset();
    const auto answer = post("/system/gpio-pin-map", c.form);
    EXPECT_EQ(answer.status, 303) << c.form;
    // An assertion that stops the test, because the page fetched below is the one this redirect
    // names.
    ASSERT_EQ(location(answer), c.location) << c.form;
    EXPECT_EQ(systemctl_calls(), c.restarts) << c.form;
    const auto page = get(c.location);
    EXPECT_TRUE(contains(page.body, c.shown)) << c.form;
  }
  const auto page = get("/system");
  EXPECT_TRUE(contains(page.body, R"(<strong id="current-pulse">19</strong>)"));
  EXPECT_TRUE(contains(page.body, R"(<option value="19" selected>PA19 (header pin 27, I2C1_SDA)</option>)"));
}

// The browser's tab names a menu entry's page as the menu does; a page under
// an entry keeps its own name.
TEST_F(SystemPage, TheTabNamesEachMenuPageAsTheMenuDoes) {
  set_config("wizard_completed", "1");
  // The tab follows the menu's wording, not the path: /collections is "Coin box" and /abuse is
  // "Lockouts". The GPIO tools sit below the System entry and keep their own title.
  const struct {
    const char* path;
    const char* tab;
  } cases[] = {
      {"/dashboard", "Dashboard"},          {"/traffic", "Traffic"},       {"/vouchers", "Vouchers"},
      {"/rates", "Rates"},                  {"/sales", "Sales"},           {"/collections", "Coin box"},
      {"/esp-vouchers", "Remote units"},    {"/pppoe", "PPPoE"},           {"/abuse", "Lockouts"},
      {"/network", "Network"},              {"/system", "System"},         {"/customization", "Customer portal"},
      {"/audit", "Audit log"},              {"/about", "About"},           {"/system/gpio-tools", "GPIO Hardware Tools"},
  };
  for (const auto& c : cases) {
    const auto page = get(c.path);
    ASSERT_EQ(page.status, 200) << c.path;
    // Matching the whole title element keeps the same word in the menu or a heading from passing
    // for the tab.
    EXPECT_TRUE(contains(page.body, std::string("<title>") + c.tab + " — Quillet Admin</title>")) << c.path;
  }
}

}  // namespace
}  // namespace quillet::quillet_admin
