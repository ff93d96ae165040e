// The page handlers' decisions: redirects, the contexts the templates get
// (keys, order, values) and the small routes beside them.
#include "portal/pages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "client_grants/client_grants.h"
#include "fw_conf/fw_conf.h"
#include "fw_rules/fw_rules.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/command.h"
#include "platform/db.h"
#include "remote_units/remote_units.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"
#include "state_db/state_db.h"
#include "tree_paths.h"
#include "web/templates.h"

namespace quillet::quillet_portal {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Handlers and planted rows share this one instant, so expected times can be written out exactly:
// NOW + 3600 is the 1700003600 the logout test looks for in the HTML.
constexpr std::int64_t NOW = 1'700'000'000;
const std::string PHONE_IP = "10.0.10.25";
const std::string PHONE_MAC = "aa:bb:cc:dd:ee:01";

// The JSON type keeps insertion order, so comparing this list with an expected one checks the
// order of the keys as well as their names.
std::vector<std::string> keys(const Json& context) {
  std::vector<std::string> out;
  for (const auto& [key, value] : context.items()) out.push_back(key);
  return out;
}

// Each call opens its own writable connection and commits before returning, so a handler that
// opens another connection afterwards sees the change.
void exec(const std::string& sql, const db::Params& params = {}) {
  auto conn = db::open_db(false);
  conn->execute(sql, params);
  conn->commit();
}

// Adds a code with fixed numbers that the expectations rely on: 60 minutes bought and 10 used
// leave 50, the validity ends at NOW + 3600, and the device was last seen 60 seconds ago. The
// code, status, kind of pause and device vary by call. Row numbers follow the order of the calls,
// which is why later tests expect v1 for the first code added and v2 for the second.
void add_voucher(const std::string& code, const std::string& status, int manual_pause = 0,
                 const std::string& mac = PHONE_MAC) {
  exec(
      "INSERT INTO vouchers (code, mac, minutes_total, minutes_used, validity_minutes, created_at, first_used_at, "
      "expires_at, last_seen_at, status, source, paid_pesos, paid_coins, manual_pause) "
      "VALUES (?, ?, 60, 10, 1440, ?, ?, ?, ?, ?, 'vend', 5, 5, ?)",
      {code, mac, NOW - 600, NOW - 600, NOW + 3600, NOW - 60, status, manual_pause});
}

// Reads the row afresh from the database, to show what a handler did to it and not only what it
// answered. The code must exist, because the fetched row is dereferenced unchecked.
std::string voucher_status(const std::string& code) {
  auto conn = db::open_db(true);
  return *conn->execute("SELECT status FROM vouchers WHERE code = ?", {code}).fetchone()->get_text("status");
}

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so outside the sandbox none of the interface, firewall
    // or database steps below run, and neither does the test body.
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    clock::set_now_source([] { return NOW; });
    state_db::init_db();
    client_grants::init();
    remote_units::init();
    testkit::add_veth("eth1", "peer1");
    testkit::set_address("eth1", "10.0.10.1/24");
    testkit::link_up("eth1");
    // A fatal assertion here also keeps the test body from running, so a ruleset that fails to
    // load shows up as a set-up failure and not as a wrong redirect.
    ASSERT_TRUE(fw_conf::write_and_reload().ok);
    // The run-time chains, as the portal's start-up leaves them: a device
    // is let through only with its mark rule.
    fw_rules::reset_client_mark_chain();
    fw_rules::reset_tether_chain();
  }
  // This runs after a skipped or failed SetUp too, so it may only undo what is harmless to undo
  // twice. Clearing the source keeps the fixed time out of later tests.
  void TearDown() override { clock::set_now_source(nullptr); }

  // Vouchers are stored by MAC while handlers are given an IP, and this neighbour entry is the
  // link between them. A test that leaves it out has a peer whose voucher cannot be found.
  static void phone_present() { testkit::plant_neighbour(PHONE_IP, PHONE_MAC, "eth1"); }
};

// The order counts, because the list is compared with what keys() returns. A key added to the
// login context must be added here at the same place.
const std::vector<std::string> LOGIN_KEYS = {
    "title",       "welcome_back", "resumable", "is_sub_vendo", "sub_esp_ready",
    "show_own_coin", "rates",     "banner_url",               "welcome_message", "theme_color",
    "bg_color",    "card_color",  "text_color",               "card_border_color", "insert_coin_label",
    "coin_countdown_secs", "coins_locked", "coins_locked_for"};

TEST_F(Pages, LoginOnAFreshBoxWithoutPeerShowsDefaultsAndTheFullRateCard) {
  // A box with its own slot, whatever this machine's board defaults to.
  settings_store::set_value("device_role", "vendo");
  // The capture has to exist before the handler runs, or the line checked at the end of the test
  // would be missed.
  testkit::LogCapture log;
  const PageAnswer answer = login(std::nullopt);
  EXPECT_EQ(answer.redirect, "");
  EXPECT_EQ(answer.template_name, "login.html");
  EXPECT_EQ(keys(answer.context), LOGIN_KEYS);
  const Json& c = answer.context;
  EXPECT_EQ(c["title"], "Quillet WiFi");
  EXPECT_EQ(c["welcome_message"], "Insert coin or enter voucher code");
  EXPECT_EQ(c["insert_coin_label"], "Insert Coin");
  EXPECT_EQ(c["coin_countdown_secs"], 30);
  // The five colours are compared as one list, so a single failure prints the whole theme,
  // expected and actual.
  EXPECT_EQ((std::vector<Json>{c["theme_color"], c["bg_color"], c["card_color"], c["text_color"],
                               c["card_border_color"]}),
            (std::vector<Json>{"#38bdf8", "#0a0f1c", "#111827", "#e2e8f0", "#1e2d4a"}));
  EXPECT_EQ(c["welcome_back"], false);
  EXPECT_EQ(c["resumable"], Json::array());
  EXPECT_EQ(c["is_sub_vendo"], false);
  EXPECT_EQ(c["sub_esp_ready"], false);
  // Without a banner the key is still present and holds null, so the context has the same keys
  // whether or not a banner is set.
  EXPECT_TRUE(c["banner_url"].is_null());
  ASSERT_TRUE(c["rates"].is_array());
  ASSERT_FALSE(c["rates"].empty());
  EXPECT_EQ(keys(c["rates"][0]), (std::vector<std::string>{"coins", "minutes", "validity_minutes", "name"}));
  EXPECT_TRUE(log.contains("INFO login page requested from unknown")) << log.text();
}

TEST_F(Pages, LoginSendsAClientWithAccessToStatusAndReadsNothingElse) {
  phone_present();
  add_voucher("ACTIVE22", "active");
  testkit::LogCapture log;
  const PageAnswer answer = login(PHONE_IP);
  EXPECT_EQ(answer.redirect, "/status");
  // A default PageAnswer holds a null context, so null here shows that the redirect was decided
  // before any page value was filled in.
  EXPECT_TRUE(answer.context.is_null());
  // No reconnect, no page.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG authorized client 10.0.10.25 on /login → redirecting to /status"}));
}

TEST_F(Pages, LoginReconnectsADevicePausedForAbsenceButOffersAManualPauseForResuming) {
  phone_present();
  add_voucher("AWAY2345", "paused", 0);
  // Asking for the login page is itself what reconnects the device: the answer is a redirect, and
  // the row changes from paused to active, as the next line checks.
  EXPECT_EQ(login(PHONE_IP).redirect, "/status");
  EXPECT_EQ(voucher_status("AWAY2345"), "active");

  // The same row goes back to paused, now with manual_pause set. That flag is the only difference
  // from the first half, so it alone must account for the page being shown instead of a reconnect.
  exec("UPDATE vouchers SET status = 'paused', manual_pause = 1 WHERE code = 'AWAY2345'");
  const PageAnswer answer = login(PHONE_IP);
  EXPECT_EQ(answer.redirect, "");
  EXPECT_EQ(answer.context["welcome_back"], true);
  EXPECT_EQ(answer.context["resumable"][0]["resume"], "v1");
  // 60 minutes in total less the 10 used by add_voucher.
  EXPECT_EQ(answer.context["resumable"][0]["minutes_remaining"], 50);
  EXPECT_EQ(voucher_status("AWAY2345"), "paused");
}

// Two codes paused by the customer on one phone: the page offers both,
// each with its own Resume button, not only the most recent one. Each is
// named by its row and the end of its code: the page is anyone's who copies
// the phone's MAC, and the code itself would connect on any device.
TEST_F(Pages, LoginOffersEveryPausedCodeOfTheDevice) {
  phone_present();
  add_voucher("FIRST234", "paused", 1);
  add_voucher("SECOND23", "paused", 1);
  // SECOND23 was now seen 10 seconds ago against 60 for FIRST234, so it is expected first in the
  // list. Its remaining time becomes 60 - 20 = 40 minutes, which tells the two entries apart.
  exec("UPDATE vouchers SET last_seen_at = ?, minutes_used = 20 WHERE code = 'SECOND23'", {NOW - 10});
  // A paused code of another device, which must appear neither in the list nor in the page.
  add_voucher("ELSEWHER", "paused", 1, "aa:bb:cc:dd:ee:99");
  const PageAnswer answer = login(PHONE_IP);
  ASSERT_EQ(answer.redirect, "");
  EXPECT_EQ(answer.context["welcome_back"], true);
  // Comparing the dumped text checks the number of entries, their order and the order of the keys
  // in each. In the format string doubled braces stand for literal ones, and {0} puts the same
  // expiry into both entries.
  EXPECT_EQ(answer.context["resumable"].dump(),
            Json::parse(fmt::format(R"([{{"resume":"v2","code_end":"D23","minutes_remaining":40,"expires_at":{0},)"
                                    R"("saved":false}},{{"resume":"v1","code_end":"234","minutes_remaining":50,)"
                                    R"("expires_at":{0},"saved":false}}])",
                                    NOW + 3600))
                .dump());
  web::Templates templates(testkit::source_path(QUILLET_PORTAL_TEMPLATES));
  const std::string html = templates.render(answer.template_name, answer.context);
  for (const char* shown : {"data-resume=\"v2\"", "data-resume=\"v1\"", "…D23", "…234"})
    EXPECT_NE(html.find(shown), std::string::npos) << shown << html;
  // The full codes are searched for in the raw HTML, attributes included, so a code hidden in a
  // data attribute would fail as well.
  for (const char* code : {"SECOND23", "FIRST234", "ELSEWHER"}) EXPECT_EQ(html.find(code), std::string::npos) << code;
}

TEST_F(Pages, LoginWithAutoReconnectOffStillOffersTheResume) {
  phone_present();
  add_voucher("AWAY2345", "paused", 0);
  // With this setting on, the same kind of row is reconnected by login. With it off, the row must
  // stay paused and still be offered, although the customer did not pause it by hand.
  settings_store::set_value("portal_mac_auto_reconnect", false);
  const PageAnswer answer = login(PHONE_IP);
  EXPECT_EQ(answer.redirect, "");
  EXPECT_EQ(answer.context["resumable"][0]["code_end"], "345");
  EXPECT_EQ(voucher_status("AWAY2345"), "paused");
}

TEST_F(Pages, LoginOnASubVendoSegmentGetsNoBoxRatesAndKnowsWhetherTheUnitIsReachable) {
  // The unit counts as ready only when it is registered and has an address. Being a sub-vendo
  // client depends on neither, as the last case shows with no row at all.
  struct Case {
    std::string address;
    bool registered;
    std::optional<std::string> esp_ip;
    bool esp_ready;
  } cases[] = {
      {"10.0.12.50", true, "10.0.12.2", true},
      {"10.0.12.50", true, std::nullopt, false},
      {"10.0.13.50", false, std::nullopt, false},  // no segment 13: still a sub-vendo client
  };
  for (const auto& c : cases) {
    // The cases share one database, so the unit left by the case before is removed first. The row
    // is then inserted before an address is set on it.
    exec("DELETE FROM remote_units");
    if (c.registered) remote_units::_insert_row(12);
    if (c.esp_ip) remote_units::set_esp_ip(12, *c.esp_ip);
    const Json context = login(c.address).context;
    EXPECT_EQ(context["is_sub_vendo"], true) << c.address;
    EXPECT_EQ(context["sub_esp_ready"], c.esp_ready) << c.address;
    // The rates key stays, as an empty array, so the template gets the same keys on a segment as
    // on the box's own network.
    EXPECT_EQ(context["rates"], Json::array()) << c.address;
  }
}

TEST_F(Pages, LoginShowsTheOwnCoinSlotOnlyOnAVendoAndTheBannerWhenOneIsSet) {
  settings_store::set_value("device_role", "server");
  // The role is changed between two calls in one process, so this also shows that login reads the
  // setting on each request.
  EXPECT_EQ(login(std::nullopt).context["show_own_coin"], false);
  settings_store::set_value("device_role", "vendo");
  EXPECT_EQ(login(std::nullopt).context["show_own_coin"], true);

  fs::create_directories("/var/lib/quillet/branding");
  std::ofstream("/var/lib/quillet/branding/banner.png") << "png";
  // The address carries no file extension: which image is sent, and with what type, is settled by
  // the banner route when it is asked.
  EXPECT_EQ(login(std::nullopt).context["banner_url"], "/branding/banner");
}

// The words of a rendered page a customer reads: its tags left out.
std::string shown_text(const std::string& html) {
  // Each tag becomes a space, so words on either side of it do not run together. Attributes go
  // with their tags, so an id such as coin-start does not count as a word shown. Entities stay
  // escaped, and callers must search for them in that form.
  return std::regex_replace(html, std::regex("<[^>]*>"), " ");
}

// A box in the server role has no slot: its LAN's customers read no coin
// word and no coin price, on the login page (stock or own welcome text) and
// on the status page. A segment's customers still pay at their unit.
TEST_F(Pages, AServerBoxShowsItsOwnCustomersNoCoins) {
  web::Templates templates(testkit::source_path(QUILLET_PORTAL_TEMPLATES));
  phone_present();
  // A redirect has no template to render, so it is reported as a failure and gives an empty text
  // instead of being passed to the renderer.
  const auto rendered = [&](const PageAnswer& page) {
    EXPECT_TRUE(page.redirect.empty()) << page.redirect;
    return page.redirect.empty() ? shown_text(templates.render(page.template_name, page.context)) : "";
  };
  // Finds the letters in any case and inside longer words, so Coins counts too. The peso sign is
  // looked for separately, because a price can stand without the word.
  const auto speaks_of_coins = [](const std::string& text) {
    return std::regex_search(text, std::regex("coin", std::regex::icase)) || text.find("₱") != std::string::npos;
  };
  struct Case {
    std::string role, welcome;
    bool coins;
  } cases[] = {
      {"vendo", "", true},
      {"server", "", false},
      {"server", "Welcome to Aling Nena's", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " " + c.welcome);
    // The active voucher added at the end of the previous pass would make login redirect to the
    // status page, leaving no login page to read.
    exec("DELETE FROM vouchers");
    // Removing the row brings back the stock welcome text, which differs by role. A text set by an
    // earlier case would otherwise carry over.
    exec("DELETE FROM config WHERE key = 'portal_welcome_message'");
    if (!c.welcome.empty()) settings_store::set_value("portal_welcome_message", c.welcome);
    settings_store::set_value("device_role", c.role);

    const std::string login_page = rendered(login(PHONE_IP));
    EXPECT_EQ(speaks_of_coins(login_page), c.coins) << login_page;
    // An empty welcome in the case means the stock text, chosen by whether the box takes coins.
    // The custom text is expected with its apostrophe as an entity, since only tags were removed.
    EXPECT_NE(login_page.find(c.welcome.empty() ? (c.coins ? "Insert coin or enter voucher code"
                                                            : "Enter your voucher code")
                                                : "Welcome to Aling Nena&apos;s"),
              std::string::npos)
        << login_page;
    EXPECT_NE(login_page.find("Have a voucher code?"), std::string::npos);
    // Added only after the login page is rendered: with an active voucher login would redirect,
    // and without one the status page would.
    add_voucher("ACTIVE22", "active");
    const std::string status = rendered(status_page(PHONE_IP));
    EXPECT_EQ(speaks_of_coins(status), c.coins) << status;
    EXPECT_NE(status.find("Pause and log out"), std::string::npos);
  }

  // On a segment of a server box the unit takes the coins.
  exec("DELETE FROM config WHERE key = 'portal_welcome_message'");
  // The role is still server from the last case, so coin words on this page can come only from the
  // client being on the segment of a unit.
  remote_units::_insert_row(12);
  remote_units::set_esp_ip(12, "10.0.12.2");
  const std::string segment = rendered(login("10.0.12.50"));
  EXPECT_NE(segment.find("Pay with coins"), std::string::npos) << segment;
  EXPECT_NE(segment.find("Insert coin or enter voucher code"), std::string::npos) << segment;
}

// A customer locked out of the slot finds its button disabled on both
// pages, and says why; an ended lock gives it back.
TEST_F(Pages, ALockedCustomersCoinButtonIsDisabled) {
  settings_store::set_value("device_role", "vendo");
  web::Templates templates(testkit::source_path(QUILLET_PORTAL_TEMPLATES));
  phone_present();
  // Returns the part of the button's tag from its id to the closing bracket, or an empty string
  // when the page has no such button. The disabled attribute is therefore seen only if the
  // template writes it after the id.
  const auto button = [&](const PageAnswer& page) {
    const std::string html = templates.render(page.template_name, page.context);
    const auto at = html.find(R"(id="coin-start")");
    return at == std::string::npos ? std::string() : html.substr(at, html.find('>', at) - at);
  };
  // The page says how long the lock still lasts, rounded up to the minute.
  for (const std::int64_t locked_until : {NOW + 61, NOW}) {
    // The key is the same in both passes, so the second row replaces the first and the lock moves
    // from running to ended.
    exec("INSERT OR REPLACE INTO abuse_throttle (key, fail_count, last_attempt_at, locked_until_unix, "
         "consecutive_locks) VALUES (?, 10, ?, ?, 1)",
         {"mac:" + PHONE_MAC, NOW - 10, locked_until});
    const bool locked = locked_until > NOW;
    // In the second pass the voucher from the first would turn the login request into a redirect,
    // with no button to inspect.
    exec("DELETE FROM vouchers");
    const PageAnswer login_page = login(PHONE_IP);
    EXPECT_EQ(login_page.context["coins_locked"], locked);
    EXPECT_EQ(button(login_page).find("disabled") != std::string::npos, locked) << button(login_page);
    add_voucher("ACTIVE22", "active");
    const PageAnswer status = status_page(PHONE_IP);
    EXPECT_EQ(status.context["coins_locked"], locked);
    EXPECT_EQ(button(status).find("disabled") != std::string::npos, locked) << button(status);
    // Both templates must contain this exact sentence while the lock runs and must not contain it
    // once the lock has ended.
    const std::string said = "the coin slot is locked for you. Try again in 2 min.";
    EXPECT_EQ(templates.render("status.html", status.context).find(said) != std::string::npos, locked);
    EXPECT_EQ(templates.render("login.html", login_page.context).find(said) != std::string::npos, locked);
  }
}

TEST_F(Pages, RootAndStatusFollowAccess) {
  testkit::LogCapture log;
  EXPECT_EQ(root(std::nullopt), "/login");
  // An address with no neighbour entry and no voucher is treated like a missing peer: it is sent
  // to login.
  EXPECT_EQ(root(PHONE_IP), "/login");
  EXPECT_EQ(status_page(std::nullopt).redirect, "/login");
  EXPECT_TRUE(log.contains("DEBUG unauthorized client unknown on /status → redirecting to /login")) << log.text();

  phone_present();
  add_voucher("ACTIVE22", "active");
  EXPECT_EQ(root(PHONE_IP), "/status");
  const PageAnswer answer = status_page(PHONE_IP);
  EXPECT_EQ(answer.redirect, "");
  EXPECT_EQ(answer.template_name, "status.html");
  // The order differs from the login context, and the welcome and resume keys are absent, so this
  // list is kept apart from LOGIN_KEYS.
  EXPECT_EQ(keys(answer.context),
            (std::vector<std::string>{"rates", "is_sub_vendo", "sub_esp_ready", "show_own_coin", "title", "banner_url",
                                      "theme_color", "bg_color", "card_color", "text_color", "card_border_color",
                                      "coin_countdown_secs", "coins_locked", "coins_locked_for"}));
  EXPECT_FALSE(answer.context["rates"].empty());
  EXPECT_EQ(answer.context["is_sub_vendo"], false);
  EXPECT_EQ(answer.context["sub_esp_ready"], false);
  EXPECT_TRUE(log.contains("INFO status page requested from 10.0.10.25")) << log.text();
}

TEST_F(Pages, StatusOnASubVendoSegment) {
  // A grant-holding device on segment 12's interface.
  testkit::add_veth("eth0.12", "peer12");
  // The phone's MAC is planted on the interface of segment 12 this time, to match the vlan of the
  // grant inserted below.
  testkit::plant_neighbour("10.0.12.50", PHONE_MAC, "eth0.12");
  remote_units::_insert_row(12);
  // Access comes from this active grant alone. There is no voucher, so the page is reached only if
  // grants count as access; a redirect would leave the context without the keys checked below.
  exec("INSERT INTO client_grants (vlan, ros_id, name, mac, limit_uptime_s, status, created_at, updated_at) "
       "VALUES (12, '*1', 'u1', ?, 600, 'active', ?, ?)",
       {PHONE_MAC, NOW, NOW});
  // The pair holds a plain C string, and testing its first character tells the empty one apart.
  // The first pass thus leaves the unit without an address, and the second sets one on the same
  // row.
  for (const auto& [esp_ip, ready] : {std::pair{"", false}, {"10.0.12.2", true}}) {
    if (*esp_ip) remote_units::set_esp_ip(12, esp_ip);
    const Json context = status_page("10.0.12.50").context;
    EXPECT_EQ(context["is_sub_vendo"], true);
    EXPECT_EQ(context["sub_esp_ready"], ready) << esp_ip;
    EXPECT_EQ(context["rates"], Json::array());
  }
}

// The paused page finds the device's code itself, with the end of its
// validity: nothing comes from the address. It names the code by its end
// and resumes it by its row. A code saved for the device and never started
// has a deadline to start it by instead, which a pause does not touch.
TEST_F(Pages, LogoutShowsTheEndOfTheDevicesPausedCodeAndItsUseByTime) {
  phone_present();
  add_voucher("PAUSED23", "paused", 1);
  const std::string saver_ip = "10.0.10.26", saver_mac = "aa:bb:cc:dd:ee:02";
  testkit::plant_neighbour(saver_ip, saver_mac, "eth1");
  // This is the second row, hence v2 below. It is pending and not paused by hand, so the page must
  // find a code that was never started as well as a paused one.
  add_voucher("SAVED045", "pending", 0, saver_mac);
  // The expected values are JSON so that nullptr can stand for a null in the context. The two
  // peers without a code expect null throughout, except for saved, which is false.
  struct Case {
    std::optional<std::string> peer;
    Json resume, code_end, used, left, total, expires_at, saved;
  } cases[] = {
      {PHONE_IP, "v1", "D23", 10, 50, 60, NOW + 3600, false},
      {saver_ip, "v2", "045", 10, 50, 60, NOW + 3600, true},
      {"10.0.10.99", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false},
      {std::nullopt, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false},
  };
  web::Templates templates(testkit::source_path(QUILLET_PORTAL_TEMPLATES));
  for (const auto& c : cases) {
    const std::string label = c.peer.value_or("(no peer)");
    const PageAnswer answer = logout_page(c.peer);
    EXPECT_EQ(answer.template_name, "logout.html");
    const Json& ctx = answer.context;
    // The keys are the same in all four cases, so the template can read each of them even when the
    // device has no code.
    EXPECT_EQ(keys(ctx), (std::vector<std::string>{"resume", "code_end", "minutes_used", "minutes_remaining",
                                                   "minutes_total", "expires_at", "saved", "theme_color",
                                                   "bg_color", "card_color", "text_color", "card_border_color",
                                                   "sbc_version"}));
    EXPECT_EQ(ctx["resume"], c.resume) << label;
    EXPECT_EQ(ctx["code_end"], c.code_end) << label;
    EXPECT_EQ(ctx["minutes_used"], c.used) << label;
    EXPECT_EQ(ctx["minutes_remaining"], c.left) << label;
    EXPECT_EQ(ctx["minutes_total"], c.total) << label;
    EXPECT_EQ(ctx["expires_at"], c.expires_at) << label;
    EXPECT_EQ(ctx["saved"], c.saved) << label;
    EXPECT_EQ(ctx["sbc_version"], "1.0.0");
    const std::string html = templates.render("logout.html", ctx);
    EXPECT_EQ(html.find("any time"), std::string::npos) << html;
    // 1700003600 is NOW + 3600. The element carries the time in its attribute and has no text of
    // its own, and it must be left out altogether when there is no code.
    EXPECT_EQ(html.find(R"(<dd id="use-by" data-at="1700003600"></dd>)") != std::string::npos, c.resume != nullptr)
        << html;
    // Dumping a string adds its quotes, so the search is for data-resume="v1". For a null it is
    // for data-resume=null, which must not turn up either.
    EXPECT_EQ(html.find("data-resume=" + c.resume.dump()) != std::string::npos, c.resume != nullptr) << html;
    EXPECT_EQ(html.find("PAUSED23"), std::string::npos) << html;
    EXPECT_EQ(html.find("SAVED045"), std::string::npos) << html;
    // With no code both flags are false, since resume is null and saved is false. Neither set of
    // words may then appear on the page.
    const bool paused = c.resume != nullptr && !c.saved, saved = c.saved == true;
    EXPECT_EQ(html.find("<dt>Valid until</dt>") != std::string::npos, paused) << html;
    EXPECT_EQ(html.find("validity keeps running while") != std::string::npos, paused) << html;
    EXPECT_EQ(html.find("<dt>Start by</dt>") != std::string::npos, saved) << html;
    EXPECT_EQ(html.find("<h1>Session paused</h1>") != std::string::npos, paused) << html;
  }
}

TEST_F(Pages, EveryTemplateRendersItsContextEscaped) {
  const std::string hostile = "<script>alert('x')</script> & Co";
  settings_store::set_value("portal_business_name", "<b>Aling & Co</b>");
  settings_store::set_value("portal_welcome_message", hostile);
  phone_present();
  add_voucher("PAUSED23", "paused", 1);
  web::Templates templates(testkit::source_path(QUILLET_PORTAL_TEMPLATES));
  // The order matters: list elements are evaluated from left to right, so login and logout see the
  // code while it is paused. The last one makes it active first, because the status page would
  // otherwise redirect.
  const PageAnswer pages[] = {
      login(PHONE_IP),
      logout_page(PHONE_IP),
      [] {
        exec("UPDATE vouchers SET status = 'active' WHERE code = 'PAUSED23'");
        return status_page(PHONE_IP);
      }(),
  };
  for (const auto& page : pages) {
    // Stops at a page that redirected, because an empty template name cannot be rendered; the
    // message shows where it was sent.
    ASSERT_FALSE(page.template_name.empty()) << page.redirect;
    const std::string html = templates.render(page.template_name, page.context);
    EXPECT_EQ(html.find("<script>alert"), std::string::npos) << page.template_name;
    EXPECT_EQ(html.find("<b>"), std::string::npos) << page.template_name;
    EXPECT_EQ(html.find("<i>"), std::string::npos) << page.template_name;
    // Shows that a real page came out, so the checks above for missing text cannot pass on an
    // empty result.
    EXPECT_NE(html.find("/static/portal.js"), std::string::npos) << page.template_name;
  }
  // The name must arrive escaped and not dropped: both the brackets and the ampersand appear as
  // entities.
  EXPECT_NE(templates.render("login.html", pages[0].context).find("&lt;b&gt;Aling &amp; Co&lt;/b&gt;"),
            std::string::npos);
  EXPECT_NE(templates.render("login.html", pages[0].context).find("…D23"), std::string::npos);
  EXPECT_NE(templates.render("logout.html", pages[1].context).find("…D23"), std::string::npos);
}

// These routes need no tables, clock or interface, so there is no further set-up. The sandbox is
// still required, because the tests create and remove files at the system paths the portal uses.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  }
  // Passes an empty request and returns the response, for handlers with the plain two-argument
  // form. The catch-all takes a third argument and is called directly in its test.
  static web::Response call(void (*handler)(const web::Request&, web::Response&)) {
    web::Request req;
    web::Response res;
    handler(req, res);
    return res;
  }
};

TEST_F(Routes, HealthAnswersEvenWithoutADatabase) {
  fs::remove(db::STATE_DB_PATH);
  const auto res = call(health);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"ok"})");
}

TEST_F(Routes, BannerPrefersPngAndAnswers404WithoutOne) {
  const fs::path dir = "/var/lib/quillet/branding";
  fs::create_directories(dir);
  auto res = call(branding_banner);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"ok":false,"error":"no banner set"})");

  // A check for mere existence would accept this path, so the route has to look for a regular
  // file.
  fs::create_directories(dir / "banner.png");  // a directory is no banner
  EXPECT_EQ(call(branding_banner).status, 404);
  fs::remove(dir / "banner.png");

  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the handler reads them.
  std::ofstream(dir / "banner.jpg") << "jpeg bytes";
  res = call(branding_banner);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "jpeg bytes");
  EXPECT_EQ(res.get_header_value("Content-Type"), "image/jpeg");

  // The JPEG is still there, so this checks which of the two wins, and that the content type
  // follows the file sent.
  std::ofstream(dir / "banner.png") << "png bytes";
  res = call(branding_banner);
  EXPECT_EQ(res.body, "png bytes");
  EXPECT_EQ(res.get_header_value("Content-Type"), "image/png");
}

TEST_F(Routes, CatchAllRedirectsEveryProbeToLogin) {
  testkit::LogCapture log;
  web::Request req;
  web::Response res;
  // The path is given without its leading slash, and the log line below shows it with one.
  captive_portal_catch_all(req, res, "connecttest.txt/a/b");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.get_header_value("Location"), "/login");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO captive portal probe: GET /connecttest.txt/a/b → 302 /login"}));
}

}  // namespace
}  // namespace quillet::quillet_portal
