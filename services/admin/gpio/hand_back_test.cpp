// Giving quillet-coin back whichever way a run ends: the hand-off marker
// that outlives a killed admin, the start-up that acts on it, and the
// admin's shutdown ending a running looper or pulse finder.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "admin/gpio/header_lines.h"
#include "admin/gpio/routes.h"
#include "admin/gpio/test_fixture.h"
#include "log_capture.h"
#include "running_program.h"

namespace quillet::quillet_admin {
namespace hand_back_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Verbs = std::vector<std::string>;

// Both texts are prefixes of log lines; the second one turns up in the expected error of the
// "start cannot run" case.
const HandOffTexts TEXTS = {"tool: stop failed: ", "tool: restart failed: "};

// Adds to the tools' fixture what these tests look at from outside: the marker file and the
// operations recorded by the scripted chip.
class HandBack : public GpioToolsTest {
 protected:
  void SetUp() override {
    GpioToolsTest::SetUp();
    if (IsSkipped()) return;
    // Runs take real time so that the shutdown meets them running.
    on_sleep = [](double) { std::this_thread::sleep_for(10ms); };
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // A failed ASSERT can leave a test while its tool is still running, so the run is ended here
    // before the fixture goes away.
    stop_gpio_tools();
  }
  static bool marked() { return fs::exists(COIN_HANDED_OFF_MARKER); }
  // Whether the chip has seen an operation that begins with prefix.
  bool claimed(const std::string& prefix) const {
    // Matching by prefix leaves out the rest of the operation's text. The blank that ends a prefix
    // such as "input 21 " keeps a longer line number from matching.
    for (const auto& op : gpio->operations())
      if (op.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// Checks the marker at two points, between hand-off and hand-back and again after the hand-back.
// An inactive service is neither stopped nor marked, and a start that could not be run leaves the
// marker in place for the next admin.
TEST_F(HandBack, TheMarkerLastsFromTheStopUntilAStartThatRan) {
  struct Case {
    const char* name;
    bool coin_active;
    bool systemctl_found_at_start;
    bool marked_between;
    bool marked_after;
    Verbs verbs;
  };
  const std::vector<Case> cases = {
      {"coin inactive", false, true, false, false, {"is-active quillet-coin"}},
      {"coin active", true, true, true, false,
       {"is-active quillet-coin", "stop quillet-coin", "start quillet-coin"}},
      {"start cannot run", true, false, true, true, {"is-active quillet-coin", "stop quillet-coin"}},
  };
  // Copied into a string because the later setenv calls may invalidate the pointer that getenv
  // returns.
  const std::string path = std::getenv("PATH");
  for (const auto& c : cases) {
    testkit::fake_reset();
    // The last case ends with the marker still there, so each case clears it instead of relying on
    // the one before.
    fs::remove(COIN_HANDED_OFF_MARKER);
    if (c.coin_active)
      coin_active();
    else
      coin_inactive();
    testkit::LogCapture log;
    const bool was_active = coin_hand_off(TEXTS);
    EXPECT_EQ(marked(), c.marked_between) << c.name;
    // With no systemctl on the path the start cannot run at all, which is why the third case
    // expects only "is-active" and "stop" among the calls.
    if (!c.systemctl_found_at_start) setenv("PATH", "/nonexistent", 1);
    coin_hand_back(was_active, TEXTS);
    // Put back before the next case, which needs to find the fake systemctl again.
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(marked(), c.marked_after) << c.name;
    EXPECT_EQ(systemctl_verbs(), c.verbs) << c.name;
    if (!c.systemctl_found_at_start) {
      EXPECT_EQ(log.lines(), (Verbs{"ERROR tool: restart failed: systemctl: No such file or directory"})) << c.name;
    }
  }
}

// Without a marker the start-up must neither call systemctl nor log; with one it starts
// quillet-coin once and removes the marker.
TEST_F(HandBack, StartUpGivesBackOnlyWhatAnEarlierAdminLeftStopped) {
  testkit::LogCapture log;
  coin_hand_back_left_over();
  EXPECT_TRUE(testkit::fake_calls("systemctl").empty());
  EXPECT_EQ(log.text(), "");

  fs::create_directories(fs::path(COIN_HANDED_OFF_MARKER).parent_path());
  // An empty file is enough, as only its existence counts. It stands for a run that was cut off
  // between stop and start.
  std::ofstream(COIN_HANDED_OFF_MARKER).close();
  coin_hand_back_left_over();
  EXPECT_EQ(systemctl_verbs(), (Verbs{"start quillet-coin"}));
  EXPECT_FALSE(marked());
  EXPECT_EQ(log.lines(), (Verbs{"WARNING gpio tools: quillet-coin was left stopped by a tool run of an earlier "
                                "admin; starting it again"}));
}

// Runs the same shutdown against both tools, started through their real routes, and then checks
// lines, chip, service, marker and log in turn.
TEST_F(HandBack, ShutdownEndsTheRunningToolAndReturnsOnlyOnceAllIsGivenBack) {
  struct Case {
    const char* start;
    const char* claim;  // a claim the run makes early on
    const char* last_line;
  };
  const Case cases[] = {
      {"/system/gpio-looper/start", "output 0 ", "INFO gpio looper: stopped"},
      {"/system/pulse-finder/start", "input 21 ", "INFO pulse finder: done (0 events captured)"},
  };
  {
    // Nothing running: nothing to wait for, nothing said.
    testkit::LogCapture log;
    stop_gpio_tools();
    EXPECT_EQ(log.text(), "");
  }
  for (const auto& c : cases) {
    testkit::fake_reset();
    coin_active();
    testkit::LogCapture log;
    ASSERT_EQ(post(c.start).status, 303) << c.start;
    // Waiting for the claim makes sure that the shutdown meets a run that already holds a line and
    // has stopped quillet-coin.
    ASSERT_TRUE(testkit::wait_until([&] { return claimed(c.claim); }, 10s)) << c.start;
    EXPECT_TRUE(marked()) << c.start;

    stop_gpio_tools();
    EXPECT_EQ(_gpio_tool_busy(), std::nullopt) << c.start;
    for (const auto& [line, label] : GPIO_PA_HEADER_OPTIONS) EXPECT_FALSE(gpio->held(line)) << c.start << " " << line;
    // The chip is closed after everything else, so no line operation may follow it.
    EXPECT_EQ(gpio->operations().back(), "close") << c.start;
    EXPECT_EQ(systemctl_verbs(), (Verbs{"is-active quillet-coin", "stop quillet-coin", "start quillet-coin"}))
        << c.start;
    EXPECT_FALSE(marked()) << c.start;
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty()) << c.start;
    // The run writes this line at its very end. Finding it right after the return shows that
    // stop_gpio_tools waited for the whole run and not just for the lines to be free.
    EXPECT_EQ(lines.back(), c.last_line) << log.text();
    EXPECT_NE(log.text().find("INFO gpio tools: admin stopping, waiting for the running tool to give its lines back"),
              std::string::npos)
        << log.text();
  }
}

TEST_F(HandBack, ShutdownWaitsNoLongerThanItsLimitAndTheMarkerStays) {
  coin_active();
  // The scripted start is slow enough to outlast the 200 ms limit given below, so the wait runs
  // out in the middle of the hand-back.
  testkit::fake_reply("systemctl", {"start"}, {0, "", "", 1500});
  ASSERT_EQ(post("/system/pulse-finder/start").status, 303);
  ASSERT_TRUE(testkit::wait_until([&] { return claimed("input 21 "); }, 10s));

  testkit::LogCapture log;
  stop_gpio_tools(200ms);
  // Returned while the run was still starting quillet-coin again.
  EXPECT_TRUE(marked());
  EXPECT_NE(log.text().find("WARNING gpio tools: the running tool did not end in time; the next admin start gives "
                            "quillet-coin back"),
            std::string::npos)
      << log.text();
  // This second call, with its default limit, waits for the same run to finish. The single "start"
  // in the list below shows that giving up the first wait did not cause another one.
  stop_gpio_tools();
  EXPECT_FALSE(marked());
  EXPECT_EQ(systemctl_verbs(), (Verbs{"is-active quillet-coin", "stop quillet-coin", "start quillet-coin"}));
}

}  // namespace hand_back_test
}  // namespace quillet::quillet_admin
