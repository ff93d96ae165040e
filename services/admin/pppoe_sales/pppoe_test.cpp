// The PPPoE form values, the trunk VLAN check, the unit's control, and the
// PPPoE page with its forms over the admin's routes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "admin/pppoe_sales/pppoe.h"
#include "admin_fixture.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/clock.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using AdminPages = testing::AdminRequestTest;

using testkit::fake_calls;
using testkit::fake_reply;
using Argv = std::vector<std::string>;

TEST(PppoeFormValues, BandwidthInMbpsBecomesWholeKbps) {
  const struct {
    std::optional<std::string> raw;
    std::int64_t kbps;
  } cases[] = {
      {std::nullopt, 0}, {"", 0},           {"   ", 0},        {"0", 0},         {"-3", 0},
      {" 2 ", 2000},     {"1.5", 1500},     {"1e1", 10000},    {"10000", 10000000}, {"0.064", 64},
      {"0.0625", 62},    {"0.1875", 188},   {"0.0005", 0},     {"0.0015", 2},    {"-inf", 0},
      {"1e300", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(_pppoe_mbps_to_kbps(c.raw), c.kbps) << c.raw.value_or("<none>");
  // Each text fails for its own reason: no number at all, a comma where parsing stops,
  // hexadecimal, and a unit left over after the number.
  for (const char* bad : {"abc", "1,5", "0x10", "2 Mbps"}) {
    try {
      _pppoe_mbps_to_kbps(bad);
      ADD_FAILURE() << bad;
    } catch (const pppoe_users::AccountError& e) {
      EXPECT_EQ(e.reason(), "rate_invalid") << bad;
    }
  }
  // These must fail with something other than an AccountError, because the add form turns that
  // type into a message about the cap and the rest into a server error.
  for (const char* general : {"inf", "nan"}) {
    try {
      _pppoe_mbps_to_kbps(general);
      // Reached when nothing was thrown, which is a failure of the same weight as the wrong
      // exception type.
      ADD_FAILURE() << general;
    } catch (const pppoe_users::AccountError&) {
      ADD_FAILURE() << general << " must not read as a bad rate";
    } catch (const std::exception&) {
    }
  }
}

TEST(PppoeFormValues, ExpiryDatesAreTheLastSecondOfTheDayAtUtcPlus8) {
  EXPECT_EQ(_pppoe_expiry_from_date(std::nullopt), std::nullopt);
  EXPECT_EQ(_pppoe_expiry_from_date(""), std::nullopt);
  EXPECT_EQ(_pppoe_expiry_from_date("  "), std::nullopt);
  // 2025-01-31 is day 20119, so 20119 * 86400 + 86399 - 28800 = 1738339199.
  EXPECT_EQ(_pppoe_expiry_from_date("2025-01-31"), 1738339199);
  EXPECT_EQ(_pppoe_expiry_from_date("1970-01-01"), 57599);
  // The single digits are accepted on input and come back padded.
  EXPECT_EQ(_pppoe_date_str(*_pppoe_expiry_from_date("2025-2-5")), "2025-02-05");
  EXPECT_EQ(_pppoe_date_str(*_pppoe_expiry_from_date(" 2024-02-29 ")), "2024-02-29");
  // Dates before 1970 are accepted: this one gives -86400 + 57599 = -28801.
  EXPECT_LT(*_pppoe_expiry_from_date("1969-12-31"), 0);
  // The list covers a day past the month's end, month 13, a two-digit year, another field order, a
  // trailing time, and 29 February in a year that is not a leap year.
  for (const char* bad : {"2025-02-30", "2025-13-01", "25-01-31", "31/01/2025", "2025-01-31 10:00", "2023-02-29"}) {
    try {
      _pppoe_expiry_from_date(bad);
      ADD_FAILURE() << bad;
    } catch (const pppoe_users::AccountError& e) {
      EXPECT_EQ(e.reason(), "expiry_invalid") << bad;
    }
  }
  // The two neighbouring seconds 1738339199 and 1738339200 fall on different days, which fixes
  // midnight at UTC+8. Numeric text and a fractional value are read as well, while unreadable text
  // and a time far beyond year 9999 give an empty string.
  const struct {
    db::Value stored;
    std::string date;
  } shown[] = {
      {db::Value(), ""},          {0, ""},         {"", ""},          {1738339199, "2025-01-31"},
      {1738339200, "2025-02-01"}, {"1738339199", "2025-01-31"}, {"abc", ""}, {1738339199.7, "2025-01-31"},
      {std::int64_t{1} << 62, ""},
  };
  for (const auto& s : shown) EXPECT_EQ(_pppoe_date_str(s.stored), s.date) << s.stored.as_text().value_or("NULL");
  // Every accepted date comes back as itself.
  for (const char* d : {"1000-01-01", "1999-12-31", "2024-02-29", "9999-12-31"})
    EXPECT_EQ(_pppoe_date_str(*_pppoe_expiry_from_date(d)), d);
}

// 1234567 kbps is 1234.567 Mbps and is cut to six significant digits as 1234.57; 10000000 still
// prints as plain 10000, without an exponent.
TEST(PppoeFormValues, CapsShowInMbpsWithSixSignificantDigits) {
  const struct {
    std::int64_t kbps;
    std::string shown;
  } cases[] = {{0, "Unlimited"},      {-5, "Unlimited"},        {5000, "5 Mbps"},         {2500, "2.5 Mbps"},
               {64, "0.064 Mbps"},    {1234567, "1234.57 Mbps"}, {10000000, "10000 Mbps"}};
  for (const auto& c : cases) EXPECT_EQ(kbps_display(c.kbps), c.shown);
}

class TrunkVlans : public AdminPages {};

TEST_F(TrunkVlans, EachHolderOfAVlanIsNamedInCheckOrder) {
  // No LAN port: the management LAN rides the fallback eth0.10.
  EXPECT_EQ(_mgmt_vlan_id(), 10);
  // Id 10 is both the current management LAN and the reserved VLAN here. The current holder is
  // named first, and the two ignore flags do not switch that check off.
  EXPECT_EQ(_vlan_conflict_label(10, true, true), "the management LAN");

  // With a real LAN port the management LAN is untagged, so from here on id 10 is held by the
  // reservation alone.
  testkit::add_veth("eth1", "eth1p");
  EXPECT_EQ(_mgmt_vlan_id(), std::nullopt);
  remote_units::_insert_row(11);
  // 100 is also the PPPoE segment's default VLAN, giving that id two holders: the rows below see
  // the sub-vendo first, then PPPoE once sub-vendos are ignored, then nobody.
  remote_units::_insert_row(100);
  const struct {
    std::int64_t vid;
    bool ignore_pppoe, ignore_subs;
    std::optional<std::string> label;
  } cases[] = {
      {10, false, false, "the reserved management VLAN (the LAN fallback needs it)"},
      {10, true, true, "the reserved management VLAN (the LAN fallback needs it)"},
      {11, false, false, "sub-vendo 11"},
      {11, false, true, std::nullopt},
      {100, false, false, "sub-vendo 100"},
      {100, false, true, "the PPPoE segment"},
      {100, true, true, std::nullopt},
      {300, false, false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_vlan_conflict_label(c.vid, c.ignore_pppoe, c.ignore_subs), c.label) << c.vid;

  // Moves the management LAN to a tagged port, so 20 becomes taken while 10 stays reserved
  // although nothing rides on it.
  testkit::add_veth("eth0.20", "e20p");
  set_config("lan_iface", "eth0.20");
  EXPECT_EQ(_vlan_conflict_label(20), "the management LAN");
  EXPECT_EQ(_vlan_conflict_label(10), "the reserved management VLAN (the LAN fallback needs it)");
}

class PppoeControl : public AdminPages {};

TEST_F(PppoeControl, ReloadSignalGoesOnlyToAnActiveUnitAndNeverFailsTheCaller) {
  // No reply is set up for is-active, so the unit does not count as active and the only call is
  // the state query.
  _pppoe_signal_reload();
  EXPECT_EQ(fake_calls("systemctl"), (std::vector<Argv>{{"is-active", "quillet-pppoe"}}));

  // Clears the recorded calls and replies, so the checks below see this step alone.
  testkit::fake_reset();
  fake_reply("systemctl", {"is-active"}, {0, "active\n"});
  // The command ran and exited with status 1, which is not logged: the unit may have stopped
  // between the query and the signal.
  fake_reply("systemctl", {"kill"}, {1, "", "Failed to kill unit"});
  {
    testkit::LogCapture log;
    _pppoe_signal_reload();
    EXPECT_TRUE(log.lines().empty()) << log.text();
  }
  // The full argument list is compared because --kill-who=main is what keeps the signal away from
  // the pppd processes.
  EXPECT_EQ(fake_calls("systemctl").back(), (Argv{"kill", "--kill-who=main", "-s", "HUP", "quillet-pppoe"}));

  testkit::fake_reset();
  fake_reply("systemctl", {"is-active"}, {0, "active\n"});
  // A delay of 9000 ms outlasts the 8 second limit, so the command does not exit by itself and one
  // warning is due.
  fake_reply("systemctl", {"kill"}, {0, "", "", 9000});
  testkit::LogCapture log;
  _pppoe_signal_reload();
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  // A search from position 0 that must return 0 is a prefix test; the text after it comes from the
  // command runner and is left open.
  EXPECT_EQ(log.lines()[0].rfind("WARNING pppoe SIGHUP failed: ", 0), 0u) << log.text();
}

TEST_F(PppoeControl, SystemctlFailuresCarryTheirTextAndTheStateCheckWantsActive) {
  // With text on both streams stderr wins, and the surrounding spaces and newline are dropped.
  fake_reply("systemctl", {"start"}, {5, "out text\n", "  Unit not found.\n"});
  // An empty stderr falls back to stdout, trimmed in the same way.
  fake_reply("systemctl", {"stop"}, {3, " only stdout \n", ""});
  EXPECT_EQ(_pppoe_systemctl({"start", "x"}).error, "Unit not found.");
  EXPECT_EQ(_pppoe_systemctl({"stop", "x"}).error, "only stdout");
  EXPECT_TRUE(_pppoe_systemctl({"enable", "x"}).ok);
  // The reply takes 3000 ms against a limit of 1 second, so the error comes from the runner and
  // not from the command's output.
  fake_reply("systemctl", {"restart"}, {0, "", "", 3000});
  const auto timed_out = _pppoe_systemctl({"restart", "x"}, 1);
  EXPECT_FALSE(timed_out.ok);
  EXPECT_NE(timed_out.error.find("timed out"), std::string::npos) << timed_out.error;

  // Both conditions are needed: exit 0 with "activating" is not active, and neither is the word
  // "active" with exit 3. Spaces around the word do not matter.
  fake_reply("systemctl", {"is-active"}, {0, "activating\n"}, 1);
  EXPECT_FALSE(_pppoe_service_active());
  fake_reply("systemctl", {"is-active"}, {3, "active\n"}, 1);
  EXPECT_FALSE(_pppoe_service_active());
  fake_reply("systemctl", {"is-active"}, {0, " active \n"}, 1);
  EXPECT_TRUE(_pppoe_service_active());
}

class PppoePage : public AdminPages {
 protected:
  // Dereferences without a test, so it suits only keys that have a stored value or a default.
  static std::string setting(const char* key) { return settings_store::get(key)->to_text(); }
  // The values are joined as they are, without URL encoding, so callers must pass text that is
  // already fit for a form body.
  static std::string config_body(const std::string& enabled, const std::string& vlan, const std::string& subnet,
                                 const std::string& sessions = "30", const std::string& dns = "8.8.8.8") {
    return "pppoe_enabled=" + enabled + "&pppoe_vlan_id=" + vlan + "&pppoe_subnet=" + subnet +
           "&pppoe_max_sessions=" + sessions + "&pppoe_dns=" + dns;
  }
};

TEST_F(PppoePage, WithoutALoginEveryRouteGoesToTheLoginPage) {
  // Gives the account routes something to act on, so an edit or delete that slipped past the login
  // check would show in the list below.
  pppoe_users::create_account("ana", "pw1");
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/pppoe"}, {"POST", "/pppoe/config"}, {"POST", "/pppoe/account/add"},
           {"POST", "/pppoe/account/1/edit"}, {"POST", "/pppoe/account/1/toggle"}, {"POST", "/pppoe/account/1/delete"}}) {
    // The body holds plausible values for the forms, which leaves the missing login, requested by
    // the final false, as the reason for the redirect.
    const auto res = call(method, target, "username=x&password=y&pppoe_vlan_id=120&pppoe_subnet=10.0.120.0/24&"
                                          "pppoe_max_sessions=5", false);
    EXPECT_EQ(res.status, 302) << target;
    EXPECT_EQ(location(res), "/login") << target;
  }
  // The redirect alone would not prove that nothing happened, so the accounts, the audit log and
  // the systemctl calls are checked too.
  EXPECT_EQ(pppoe_users::list_accounts().size(), 1u);
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_TRUE(fake_calls("systemctl").empty());
}

TEST_F(PppoePage, ShowsSettingsDefaultsAccountsAndMessagesButNoPassword) {
  // Nothing has been saved yet, so the subnet, pool start and DNS servers on the page are
  // defaults, and the VLAN interface name carries the default id 100.
  auto page = call("GET", "/pppoe?flash=enabled");
  ASSERT_EQ(page.status, 200);
  for (const char* text : {"<title>PPPoE — Quillet Admin</title>", "PPPoE subscriber server enabled.", "10.0.100.1",
                           "eth0.100", "10.0.100.10", "10.0.100.0/24", "8.8.8.8, 1.1.1.1", "id=\"no-accounts\""})
    EXPECT_NE(page.body.find(text), std::string::npos) << text;

  const auto now = clock::now();
  // The accounts cover the display forms between them: an unlimited cap, whole and fractional
  // Mbps, the 64 kbps minimum, a rounded value, and an expiry one second in the past.
  pppoe_users::create_account("unlimited-down", "secret-one", 0, 2000);
  pppoe_users::create_account("past", "secret-two", 2500, 64, now - 1);
  pppoe_users::create_account("carl", "secret-three", 1234567, 5000, 1738339199);
  page = call("GET", "/pppoe?error=username_taken&src=add");
  for (const char* text : {"That username is already in use.", "id=\"add-error\"", "Unlimited", "2 Mbps", "2.5 Mbps",
                           "0.064 Mbps", "1234.57 Mbps", "2025-01-31", "data-user=\"carl\"", "class=\"expired\""})
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
  // Searches the whole page, so a password placed in a hidden attribute would be found as well.
  for (const char* secret : {"secret-one", "secret-two", "secret-three"})
    EXPECT_EQ(page.body.find(secret), std::string::npos) << secret;

  // Each query lacks one half of the pair that marks the add form: an error without src, src
  // without an error, and an error key without src.
  for (const char* query : {"?error=not_found", "?src=add", "?flash=nope&error=nope"}) {
    page = call("GET", std::string("/pppoe") + query);
    EXPECT_EQ(page.body.find("id=\"add-error\""), std::string::npos) << query;
  }
  EXPECT_NE(call("GET", "/pppoe?error=not_found").body.find("PPPoE account not found."), std::string::npos);
}

TEST_F(PppoePage, SavingTheSettingsDrivesFirewallPortalAndUnit) {
  // On, with the unit stopped: start; the firewall file now carries PPPoE.
  auto res = call("POST", "/pppoe/config", config_body("on", "0120", "10.0.120.7"));
  EXPECT_EQ(location(res), "/pppoe?flash=enabled");
  // The order matters: the portal restart follows the firewall reload, and is-active is asked just
  // before choosing between start and restart.
  EXPECT_EQ(systemctl_calls(),
            "restart quillet-portal | enable quillet-pppoe | is-active quillet-pppoe | start quillet-pppoe | ");
  EXPECT_EQ(setting("pppoe_vlan_id"), "120");
  EXPECT_EQ(setting("pppoe_subnet"), "10.0.120.0/24");
  EXPECT_EQ(setting("pppoe_enabled"), "True");
  // Unlike the stored settings, the audit entry keeps the typed texts.
  EXPECT_EQ(audit_rows(), std::vector<std::string>{"pppoe.config pppoe NULL {\"enabled\": true, \"vlan\": \"0120\", "
                                                   "\"subnet\": \"10.0.120.7\", \"max_sessions\": \"30\"}"});

  // Saved again while running: restart, "config_saved".
  testkit::fake_reset();
  // With the unit reported as active, the same save must lead to a restart, as a plain start would
  // leave the old settings in use.
  fake_reply("systemctl", {"is-active"}, {0, "active\n"});
  res = call("POST", "/pppoe/config", config_body("on", "120", "10.0.120.0/24"));
  EXPECT_EQ(location(res), "/pppoe?flash=config_saved");
  EXPECT_EQ(systemctl_calls(),
            "restart quillet-portal | enable quillet-pppoe | is-active quillet-pppoe | restart quillet-pppoe | ");

  // Off: disable, stop, profile removal, reload, portal.
  testkit::fake_reset();
  res = call("POST", "/pppoe/config", config_body("", "120", "10.0.120.0/24", "30", ""));
  EXPECT_EQ(location(res), "/pppoe?flash=disabled");
  // No is-active query appears, since switching off issues disable and stop whatever the current
  // state is.
  EXPECT_EQ(systemctl_calls(), "disable quillet-pppoe | stop quillet-pppoe | restart quillet-portal | ");
  // An nmcli call is the visible trace of the VLAN profile being removed.
  EXPECT_FALSE(fake_calls("nmcli").empty());
  EXPECT_EQ(setting("pppoe_dns"), "");

  // A failing start after a saved configuration.
  testkit::fake_reset();
  // Firewall and portal succeed here; only the last step fails, after the settings have been
  // written.
  fake_reply("systemctl", {"start"}, {1, "", "unit failed"});
  testkit::LogCapture log;
  res = call("POST", "/pppoe/config", config_body("yes", "120", "10.0.120.0/24"));
  EXPECT_EQ(location(res), "/pppoe?error=apply_failed");
  EXPECT_TRUE(log.contains("pppoe apply failed: service start: unit failed")) << log.text();
  // The failed start does not undo the save, so the server stays switched on in the settings.
  EXPECT_EQ(setting("pppoe_enabled"), "True");
  // Four saves give four entries, the one whose start failed included.
  EXPECT_EQ(audit_rows().size(), 4u);
}

TEST_F(PppoePage, ARefusedSettingChangesNoStoredSetting) {
  // Makes 11 a taken id for the third case; 10 in the second is taken by the management LAN
  // itself.
  remote_units::_insert_row(11);
  const struct {
    std::string body, key;
  } cases[] = {
      {config_body("on", "abc", "10.0.120.0/24"), "config_invalid"},
      {config_body("on", "10", "10.0.120.0/24"), "vlan_taken"},
      {config_body("on", "11", "10.0.120.0/24"), "vlan_taken"},
      {config_body("on", "5000", "10.0.120.0/24"), "config_invalid"},
      {config_body("on", "120", "8.8.8.0/24"), "config_invalid"},
      {config_body("on", "120", "10.0.120.0/24", "0"), "config_invalid"},
      {config_body("on", "120", "10.0.120.0/24", "30", "1.1.1.1,2.2.2.2,3.3.3.3,4.4.4.4"), "config_invalid"},
  };
  // Most cases combine "on" and VLAN 120 with one bad later field, so writing before validating
  // would leave a changed VLAN or switch behind and fail here.
  for (const auto& c : cases) {
    EXPECT_EQ(location(call("POST", "/pppoe/config", c.body)), "/pppoe?error=" + c.key) << c.body;
    EXPECT_EQ(setting("pppoe_vlan_id"), "100") << c.body;
    EXPECT_EQ(setting("pppoe_subnet"), "10.0.100.0/24") << c.body;
    EXPECT_EQ(setting("pppoe_enabled"), "False") << c.body;
  }
  auto conn = db::open_db(true);
  // The getter also returns defaults, so equal values would not prove that nothing was written.
  // The table is queried directly for rows.
  EXPECT_FALSE(conn->execute("SELECT 1 FROM config WHERE key LIKE 'pppoe%'").fetchone());
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_TRUE(fake_calls("systemctl").empty());
  // The segment's own VLAN stays its own.
  EXPECT_EQ(location(call("POST", "/pppoe/config", config_body("", " 100 ", "10.0.100.0/24"))),
            "/pppoe?flash=config_saved");
  // The session limit is missing and has no fallback, so the request fails with 422 before the
  // handler runs and there is no redirect.
  EXPECT_EQ(call("POST", "/pppoe/config", "pppoe_vlan_id=120&pppoe_subnet=10.0.120.0/24").status, 422);
}

TEST_F(PppoePage, AccountsAreAddedEditedToggledAndDeletedWithAReloadSignalWhileActive) {
  // Keeps the unit active for the whole test, so that each change is followed by a signal that can
  // be counted at the end.
  fake_reply("systemctl", {"is-active"}, {0, "active\n"});
  auto res = call("POST", "/pppoe/account/add", "username=+ana%40home+&password=pw1&down_mbps=2.5&up_mbps=0.064&"
                                                "expires_date=2025-01-31");
  EXPECT_EQ(location(res), "/pppoe?flash=account_added");
  // In the form body a plus stands for a space and %40 for @, so the name arrived with spaces
  // around it and was stored without them.
  const auto ana = pppoe_users::get_account("ana@home");
  ASSERT_TRUE(ana);
  EXPECT_EQ(ana->down_kbps, 2500);
  EXPECT_EQ(ana->up_kbps, 64);
  EXPECT_EQ(ana->expires_at, 1738339199);
  EXPECT_EQ(ana->status, "active");
  const Argv hup{"kill", "--kill-who=main", "-s", "HUP", "quillet-pppoe"};
  // The signal must be the last systemctl call, after the state query.
  EXPECT_EQ(fake_calls("systemctl").back(), hup);
  const std::string id = std::to_string(ana->id);

  // Blank password keeps the old one; a blank date clears the expiry.
  res = call("POST", "/pppoe/account/" + id + "/edit", "password=+++&down_mbps=-1&up_mbps=1&expires_date=");
  EXPECT_EQ(location(res), "/pppoe?flash=account_updated");
  auto stored = pppoe_users::get_by_id(ana->id);
  // Three spaces count as a blank password, and the cap of -1 is stored as 0, unlimited.
  EXPECT_EQ(stored->password, "pw1");
  EXPECT_EQ(stored->down_kbps, 0);
  EXPECT_EQ(stored->expires_at, std::nullopt);
  // Posts a password alone; the caps and the date take the route's fallbacks, so this edit also
  // resets the upload cap of 1 Mbps to unlimited.
  EXPECT_EQ(location(call("POST", "/pppoe/account/" + id + "/edit", "password=new2")), "/pppoe?flash=account_updated");
  EXPECT_EQ(pppoe_users::get_by_id(ana->id)->password, "new2");

  EXPECT_EQ(location(call("POST", "/pppoe/account/" + id + "/toggle")), "/pppoe?flash=account_suspended");
  EXPECT_EQ(pppoe_users::get_by_id(ana->id)->status, "suspended");
  // The second toggle must lead back to active, so the direction comes from the stored status and
  // not from the request.
  EXPECT_EQ(location(call("POST", "/pppoe/account/" + id + "/toggle")), "/pppoe?flash=account_activated");
  EXPECT_EQ(location(call("POST", "/pppoe/account/" + id + "/delete")), "/pppoe?flash=account_deleted");
  EXPECT_FALSE(pppoe_users::get_by_id(ana->id));

  std::size_t hups = 0;
  for (const auto& c : fake_calls("systemctl")) hups += c == hup;
  // One signal per change: one add, two edits, two toggles and one delete.
  EXPECT_EQ(hups, 6u);
  // The edits log NULL as their details, so the second one leaves no sign that the password was
  // changed.
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{
                              "pppoe.account.add pppoe_account " + id + " {\"username\": \"ana@home\"}",
                              "pppoe.account.edit pppoe_account " + id + " NULL",
                              "pppoe.account.edit pppoe_account " + id + " NULL",
                              "pppoe.account.toggle pppoe_account " + id + " {\"status\": \"suspended\"}",
                              "pppoe.account.toggle pppoe_account " + id + " {\"status\": \"active\"}",
                              "pppoe.account.delete pppoe_account " + id + " {\"username\": \"ana@home\"}",
                          }));
}

TEST_F(PppoePage, RefusedAccountActionsNameTheirReasonAndChangeNothing) {
  // The existing account serves twice: its name is the duplicate in the add cases, and the refused
  // edits aim at its id.
  const auto bo = pppoe_users::create_account("bo", "pw", 0, 0, 1738339199);
  const std::string id = std::to_string(bo.id);
  testkit::LogCapture log;
  const struct {
    std::string target, body, location;
  } cases[] = {
      {"/pppoe/account/add", "username=bad+name&password=pw&down_mbps=abc", "/pppoe?error=rate_invalid&src=add"},
      {"/pppoe/account/add", "username=bad+name&password=pw", "/pppoe?error=username_invalid&src=add"},
      {"/pppoe/account/add", "username=x&password=a+b", "/pppoe?error=password_invalid&src=add"},
      {"/pppoe/account/add", "username=x&password=pw&down_mbps=0.05", "/pppoe?error=rate_invalid&src=add"},
      {"/pppoe/account/add", "username=x&password=pw&expires_date=2025-02-30", "/pppoe?error=expiry_invalid&src=add"},
      {"/pppoe/account/add", "username=bo&password=pw", "/pppoe?error=username_taken&src=add"},
      {"/pppoe/account/add", "username=x&password=pw&down_mbps=inf", "/pppoe?error=server&src=add"},
      {"/pppoe/account/add", "username=x&password=pw&up_mbps=1e300", "/pppoe?error=rate_invalid&src=add"},
      {"/pppoe/account/" + id + "/edit", "password=+pw", "/pppoe?error=password_invalid"},
      {"/pppoe/account/" + id + "/edit", "up_mbps=x", "/pppoe?error=rate_invalid"},
      {"/pppoe/account/999/edit", "down_mbps=1", "/pppoe?error=not_found"},
      {"/pppoe/account/999/edit", "expires_date=x", "/pppoe?error=expiry_invalid"},
      {"/pppoe/account/999/toggle", "", "/pppoe?error=not_found"},
      {"/pppoe/account/999/delete", "", "/pppoe?error=not_found"},
  };
  // Several rows pin which check comes first. A bad name with a bad cap reports the cap, and an
  // unknown id with a bad date reports the date. A cap of 0.05 is 50 kbps and falls below the 64
  // kbps minimum, while 1e300 is clamped to the largest integer and refused by the store.
  for (const auto& c : cases) EXPECT_EQ(location(call("POST", c.target, c.body)), c.location) << c.target << c.body;
  // Comes from the "inf" case, the one row that ends in the general handler.
  EXPECT_TRUE(log.contains("pppoe account add failed: ")) << log.text();
  // Compares the whole record, so a changed expiry or cap of the existing account would be noticed
  // as well as an extra account.
  EXPECT_EQ(pppoe_users::list_accounts(), std::vector<pppoe_users::Account>{bo});
  EXPECT_TRUE(audit_rows().empty());
  // A refused action must not signal the daemon.
  for (const auto& c : fake_calls("systemctl")) EXPECT_NE(c.at(0), "kill");
  // An account id that is not an integer, and below it an add without a password, are stopped by
  // the route's field declarations, hence 422 instead of a redirect.
  EXPECT_EQ(call("POST", "/pppoe/account/abc/toggle").status, 422);
  EXPECT_EQ(call("POST", "/pppoe/account/add", "username=x").status, 422);
}

}  // namespace
}  // namespace quillet::quillet_admin
