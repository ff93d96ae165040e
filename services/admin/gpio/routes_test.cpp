// The GPIO routes answered in process: the tools page, the pin map, the
// looper's and the pulse finder's start, stop and state, with the login
// checks, the audit rows and the exclusivity between the tools.
#include <thread>

#include "admin/gpio/test_fixture.h"
#include "admin/service.h"
#include "admin/sessions.h"
#include "log_capture.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using namespace std::chrono_literals;

// Fixture for tests that send requests through the admin's routes and meet the looper and the
// pulse finder on their own threads. A test therefore polls the JSON state until the run has got
// far enough, and the teardown ends whichever run is still going.
class GpioRoutes : public GpioToolsTest {
 protected:
  // The base fixture may skip the test, and then nothing further is set up. The hook must come
  // after the base SetUp, which puts the recording sleep in place that calls it. Each sleep the
  // tools ask for takes 5 ms, whatever its length, so a run lasts long enough to be seen without
  // slowing the suite.
  void SetUp() override {
    GpioToolsTest::SetUp();
    if (IsSkipped()) return;
    testing::test_admin();
    // Background runs take real time so a test can meet them running.
    on_sleep = [](double) { std::this_thread::sleep_for(5ms); };
  }
  // The run's thread calls the backend's open and sleep functions, which capture this fixture, so
  // it has to end before the fixture is destroyed.
  void TearDown() override {
    if (IsSkipped()) return;
    // No run may outlive its test's records.
    {
      // The flag is set directly rather than through the stop route, under the same lock the run
      // takes when it reads it. The lock is dropped before the wait below, since the busy check
      // takes it too.
      std::lock_guard lock(_looper_lock);
      _looper_state.stop_requested = true;
    }
    {
      std::lock_guard lock(_pulse_finder_lock);
      _pulse_finder_state.stop_requested = true;
    }
    wait_idle();
  }

  // Goes through the HTTP route rather than reading the record, so the login and the JSON form are
  // tested as well. A body that is not JSON throws and fails the test.
  nlohmann::json state(const std::string& tool) { return nlohmann::json::parse(call("GET", "/api/system/" + tool).body); }
  // The detached run clears its record, then logs its last line and ends:
  // give it that moment before the test's process goes away.
  static void wait_idle() {
    // Gives up after 1000 rounds of 10 ms, about 10 s. The assertion then leaves only this helper,
    // and the calling test goes on with a failure recorded.
    for (int i = 0; i < 1000 && _gpio_tool_busy(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(_gpio_tool_busy(), std::nullopt);
    std::this_thread::sleep_for(100ms);
  }
  // Keeps each row up to its first space, the action: "system.gpio-looper.start gpio NULL NULL"
  // becomes "system.gpio-looper.start". This lets a test compare the order of actions without
  // their details.
  static std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& row : audit_rows()) out.push_back(row.substr(0, row.find(' ')));
    return out;
  }
};

// The last argument of call, false, sends the request without a login. The login redirect is a
// 302, which tells it apart from the 303 the forms answer with once logged in.
TEST_F(GpioRoutes, LoginChecksAnswerRedirectsForPagesAndFormsAndForbiddenForState) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/system/gpio-tools"},
           {"POST", "/system/gpio-pin-map"},
           {"POST", "/system/gpio-test"},
           {"POST", "/system/gpio-looper/start"},
           {"POST", "/system/gpio-looper/stop"},
           {"POST", "/system/pulse-finder/start"},
           {"POST", "/system/pulse-finder/stop"}}) {
    // One body serves every route: 3 and 2 pass the pin map's checks, and 7 with 1 passes the line
    // test's. Only the login check can refuse them, so a route that lacked it would show up in the
    // checks at the end.
    const auto res = call(method, path, "pulse_line=3&slot_power_line=2&line=7&value=1", false);
    EXPECT_EQ(res.status, 302) << path;
    EXPECT_EQ(location(res), "/login") << path;
  }
  // The state routes answer JSON, so their refusal is a 403 with a JSON body and not a redirect to
  // the login page.
  for (const auto& path : {"/api/system/gpio-looper-state", "/api/system/pulse-finder-state"}) {
    const auto res = call("GET", path, "", false);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.body, R"j({"ok":false,"error":"unauth"})j") << path;
  }
  // None of the refused requests may have called systemctl, started a tool or left an audit row.
  EXPECT_TRUE(testkit::fake_calls("systemctl").empty());
  EXPECT_FALSE(_gpio_tool_busy());
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(GpioRoutes, ToolsPageShowsThePinMapTheToolsAndItsMessages) {
  // Only the pulse line is stored. The page must show 5 from the store next to 11, the default for
  // the slot power line.
  settings_store::set_value("pulse_line", "5");
  auto res = call("GET", "/system/gpio-tools?flash=gpio_test_done");
  EXPECT_EQ(res.status, 200);
  // A reference into res, not a copy: the checks on page must all come before res is assigned
  // again below.
  const std::string& page = res.body;
  EXPECT_NE(page.find("<title>GPIO Hardware Tools — Quillet Admin</title>"), std::string::npos);
  EXPECT_NE(page.find("GPIO pulse complete. Watch the hardware — did the expected component react during the held "
                      "phase?"),
            std::string::npos);
  // The pins in force, with the way to the System page's pin-map form.
  EXPECT_NE(page.find(R"j(<strong id="current-pulse">5</strong>)j"), std::string::npos);
  EXPECT_NE(page.find(R"j(<strong id="current-slot">11</strong>)j"), std::string::npos);
  EXPECT_NE(page.find(R"j(<a href="/system#pin-map">)j"), std::string::npos);
  EXPECT_NE(page.find(R"j(<option value="21">PA21 (header pin 26)</option>)j"), std::string::npos);
  EXPECT_NE(page.find("/static/gpio-tools.js"), std::string::npos);

  // An error key the page does not know shows no error box at all, so text from the address does
  // not reach the page as a message.
  res = call("GET", "/system/gpio-tools?error=nonsense");
  EXPECT_EQ(res.body.find("class=\"msg err\""), std::string::npos);
  res = call("GET", "/system/gpio-tools?error=gpio_busy_finder");
  EXPECT_NE(res.body.find("Pulse Pin Finder is currently listening. Stop it before starting another GPIO tool."),
            std::string::npos);
}

// Follows the form from refused values through a save without change and two with one to a restart
// that fails. The order matters, as each save is compared with the values the one before it left,
// and the audit rows are checked together at the end.
TEST_F(GpioRoutes, PinMapChecksStoresAuditsAndRestartsTheCoinServiceOnAChange) {
  // Valid lines run from 0 to 223, so 224 and -1 lie just outside. Empty, absent and non-numeric
  // fields get the same answer as these, while two equal lines have an answer of their own.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"pulse_line=12&slot_power_line=12", "error=gpio_collision"},
      {"pulse_line=224&slot_power_line=11", "error=invalid_gpio"},
      {"pulse_line=12&slot_power_line=-1", "error=invalid_gpio"},
      {"pulse_line=&slot_power_line=11", "error=invalid_gpio"},
      {"slot_power_line=11", "error=invalid_gpio"},
      {"pulse_line=twelve&slot_power_line=11", "error=invalid_gpio"},
  };
  for (const auto& [body, answer] : refusals) {
    const auto res = call("POST", "/system/gpio-pin-map", body);
    EXPECT_EQ(res.status, 303) << body;
    EXPECT_EQ(location(res), "/system?" + answer) << body;
  }
  // A refused form leaves no audit row, so the rows compared at the end come from the saves alone.
  EXPECT_TRUE(audit_rows().empty());

  // Nothing stored yet: the defaults are in force, so 12 and 11 change nothing.
  EXPECT_EQ(location(call("POST", "/system/gpio-pin-map", "pulse_line=+12&slot_power_line= 11 ")),
            "/system?flash=gpio_saved_no_change");
  // A save that changes nothing still writes the values, here as the number 12 rather than the
  // text sent. It is audited with changed 0 and does not restart the service.
  EXPECT_EQ(settings_store::get("pulse_line"), settings_store::Value(12));
  EXPECT_TRUE(testkit::fake_calls("systemctl").empty());

  testkit::LogCapture log;
  // Swapping the two lines counts as a change, although the same two numbers stay in use.
  EXPECT_EQ(location(call("POST", "/system/gpio-pin-map", "pulse_line=11&slot_power_line=12")),
            "/system?flash=gpio_saved");
  EXPECT_EQ(systemctl_verbs(), std::vector<std::string>{"restart quillet-coin"});
  EXPECT_TRUE(log.contains("INFO GPIO pin map applied: pulse=11 slot_power=12 (daemon restarted)"));
  // Both ends of the range, 0 and 223, are accepted.
  EXPECT_EQ(location(call("POST", "/system/gpio-pin-map", "pulse_line=0&slot_power_line=223")),
            "/system?flash=gpio_saved");

  // From here on the restart exits with 1. The spaces and the newline around its message test that
  // the log line carries it stripped.
  testkit::fake_reply("systemctl", {"restart"}, {1, "", " Unit failed. \n"});
  EXPECT_EQ(location(call("POST", "/system/gpio-pin-map", "pulse_line=1&slot_power_line=223")),
            "/system?error=gpio_restart_failed");
  EXPECT_TRUE(log.contains("ERROR quillet-coin restart failed: rc=1 stderr=Unit failed.")) << log.text();
  // Nothing is rolled back.
  EXPECT_EQ(settings_store::get("pulse_line"), settings_store::Value(1));
  // Four rows for four saves, in order. The last one is there with changed 1 although its restart
  // failed, because the new values were stored.
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{
                              R"j(system.gpio-pin-map gpio NULL {"pulse_line": 12, "slot_power_line": 11, "changed": 0})j",
                              R"j(system.gpio-pin-map gpio NULL {"pulse_line": 11, "slot_power_line": 12, "changed": 1})j",
                              R"j(system.gpio-pin-map gpio NULL {"pulse_line": 0, "slot_power_line": 223, "changed": 1})j",
                              R"j(system.gpio-pin-map gpio NULL {"pulse_line": 1, "slot_power_line": 223, "changed": 1})j"}));
}

// The form's values are valid, so the answer must come from the failed save and not from the
// checks before it.
TEST_F(GpioRoutes, PinMapReportsAFailedSaveWithoutAuditOrRestart) {
  {
    auto conn = db::open_db(false);
    // Without its table the save cannot succeed. The connection is closed at the end of this
    // block, before the request is made.
    conn->execute("DROP TABLE config");
    conn->commit();
  }
  testkit::LogCapture log;
  EXPECT_EQ(location(call("POST", "/system/gpio-pin-map", "pulse_line=3&slot_power_line=2")),
            "/system?error=gpio_save_failed");
  EXPECT_TRUE(log.contains("ERROR gpio-pin-map save failed: ")) << log.text();
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_TRUE(testkit::fake_calls("systemctl").empty());
}

TEST_F(GpioRoutes, LooperStartsReportsItsStateAndHandsTheLinesBackOnAStop) {
  // With the service reported as active, the run has to stop it first and start it again at the
  // end, which the systemctl calls below confirm.
  coin_active();
  // Stopping a looper that does not run is answered with a message, not an error, and leaves no
  // audit row.
  EXPECT_EQ(location(call("POST", "/system/gpio-looper/stop")), "/system/gpio-tools?flash=looper_not_running");
  EXPECT_TRUE(audit_rows().empty());

  EXPECT_EQ(location(call("POST", "/system/gpio-looper/start")), "/system/gpio-tools?flash=looper_started");
  // The record must be active as soon as the start has been answered. The phase is set by the run
  // itself a little later, hence the polling below.
  auto s = state("gpio-looper-state");
  EXPECT_TRUE(s["active"]);
  EXPECT_FALSE(s["completed"]);
  EXPECT_NE(s["started_at"], 0);
  for (int i = 0; i < 500 && s["current_phase"] == ""; ++i, std::this_thread::sleep_for(10ms))
    s = state("gpio-looper-state");
  EXPECT_EQ(s["current_line"], 0);
  EXPECT_EQ(s["current_label"], "PA0  (header pin 13, UART2_TX)");

  // Every other start is refused while the looper runs.
  EXPECT_EQ(location(call("POST", "/system/gpio-looper/start")), "/system/gpio-tools?error=gpio_busy_looper");
  EXPECT_EQ(location(call("POST", "/system/pulse-finder/start")), "/system/gpio-tools?error=gpio_busy_looper");
  EXPECT_EQ(location(call("POST", "/system/gpio-test", "line=7&value=1")), "/system/gpio-tools?error=gpio_busy_looper");

  EXPECT_EQ(location(call("POST", "/system/gpio-looper/stop")), "/system/gpio-tools?flash=looper_stopping");
  // A second stop finds the looper still stopping, or already ended: the
  // sweep notices a stop within one short slice.
  const std::string again = location(call("POST", "/system/gpio-looper/stop"));
  // Which answer the second stop gets depends on timing, and the audit follows it: a stop that
  // finds the looper running adds a row, one that comes too late does not. The expected rows below
  // are built from this.
  const bool still_stopping = again == "/system/gpio-tools?flash=looper_stopping";
  if (!still_stopping) {
    EXPECT_EQ(again, "/system/gpio-tools?flash=looper_not_running");
  }
  wait_idle();
  // The end of a run clears the stop request and notes the time. A stopped sweep does not count as
  // completed.
  s = state("gpio-looper-state");
  EXPECT_FALSE(s["active"]);
  EXPECT_FALSE(s["stop_requested"]);
  EXPECT_FALSE(s["completed"]);
  EXPECT_NE(s["last_finished_at"], 0);
  // One stop and one start for the whole run: the refused starts and the second stop made no
  // systemctl call.
  EXPECT_EQ(systemctl_verbs(),
            (std::vector<std::string>{"is-active quillet-coin", "stop quillet-coin", "start quillet-coin"}));
  std::vector<std::string> expected_actions{"system.gpio-looper.start", "system.gpio-looper.stop"};
  if (still_stopping) expected_actions.push_back("system.gpio-looper.stop");
  EXPECT_EQ(actions(), expected_actions);
  EXPECT_EQ(audit_rows().at(0), "system.gpio-looper.start gpio NULL NULL");
}

TEST_F(GpioRoutes, PulseFinderStartsEmptiesItsListsAndEndsOnAStop) {
  coin_active();
  // Plants the remains of an earlier run. The start must drop the old event yet keep the time the
  // last run finished. No run exists yet, so the record is written without its lock.
  _pulse_finder_state.events.push_back({12, "old", 1});
  _pulse_finder_state.last_finished_at = 42;
  EXPECT_EQ(location(call("POST", "/system/pulse-finder/start")), "/system/gpio-tools?flash=pulse_finder_started");
  auto s = state("pulse-finder-state");
  EXPECT_TRUE(s["active"]);
  EXPECT_TRUE(s["events"].empty());
  EXPECT_EQ(s["last_finished_at"], 42);
  EXPECT_EQ(location(call("POST", "/system/gpio-looper/start")), "/system/gpio-tools?error=gpio_busy_finder");
  EXPECT_EQ(location(call("POST", "/system/pulse-finder/start")), "/system/gpio-tools?error=gpio_busy_finder");

  // The edge may only be injected once the lines are being watched, or there might be no request
  // to receive it. Both loops give up after about 5 s.
  for (int i = 0; i < 500 && s["watched"].empty(); ++i, std::this_thread::sleep_for(10ms))
    s = state("pulse-finder-state");
  gpio->inject_edge(12, 1, true);
  for (int i = 0; i < 500 && s["events"].empty(); ++i, std::this_thread::sleep_for(10ms))
    s = state("pulse-finder-state");
  EXPECT_EQ(s["events"].at(0)["line"], 12);

  // A pin-map save during a run restarts the coin service all the same.
  EXPECT_EQ(location(call("POST", "/system/gpio-pin-map", "pulse_line=19&slot_power_line=11")),
            "/system?flash=gpio_saved");

  EXPECT_EQ(location(call("POST", "/system/pulse-finder/stop")), "/system/gpio-tools?flash=pulse_finder_stopping");
  wait_idle();
  EXPECT_EQ(location(call("POST", "/system/pulse-finder/stop")), "/system/gpio-tools?flash=pulse_finder_not_running");
  // The event and the watched lines outlast the run, so its result can still be read once it has
  // stopped. Only the next start empties them.
  s = state("pulse-finder-state");
  EXPECT_FALSE(s["active"]);
  EXPECT_EQ(s["events"].size(), 1u);
  EXPECT_EQ(s["watched"].size(), 15u);
  // The restart in the middle comes from the pin-map save; the run still starts the service at its
  // own end.
  EXPECT_EQ(systemctl_verbs(), (std::vector<std::string>{"is-active quillet-coin", "stop quillet-coin",
                                                         "restart quillet-coin", "start quillet-coin"}));
  EXPECT_EQ(actions(), (std::vector<std::string>{"system.pulse-finder.start", "system.gpio-pin-map",
                                                 "system.pulse-finder.stop"}));
}

// Checks the starts of the looper and the pulse finder against an active tester. The flag is set
// by hand because a real test is held inside its own request and would be over before the next
// call.
TEST_F(GpioRoutes, ALineTestIsRefusedWhileTheTesterRuns) {
  _tester_state.active = true;
  EXPECT_EQ(location(call("POST", "/system/gpio-looper/start")), "/system/gpio-tools?error=gpio_busy_tester");
  EXPECT_EQ(location(call("POST", "/system/pulse-finder/start")), "/system/gpio-tools?error=gpio_busy_tester");
  // Left set, this flag would keep wait_idle in the teardown waiting its full time and then fail.
  _tester_state.active = false;
}

}  // namespace
}  // namespace quillet::quillet_admin
