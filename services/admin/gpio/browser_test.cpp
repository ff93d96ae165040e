// The GPIO tools page in a real browser, served in process so that the
// tools run against the scripted chip.
#include <algorithm>
#include <atomic>
#include <thread>

#include "admin/gpio/test_fixture.h"
#include "admin/service.h"
#include "admin/sessions.h"
#include "browser_script.h"
#include "platform/command.h"
#include "settings_store/settings_store.h"
#include "tree_paths.h"

namespace quillet::quillet_admin {
namespace {

using namespace std::chrono_literals;

class GpioBrowser : public GpioToolsTest {};

TEST_F(GpioBrowser, SavesAPinMapAndRunsTheLooperAndThePulseFinder) {
  // The pin card is a vendo's: a box with a coin slot.
  settings_store::set_value("device_role", "vendo");
  Admin admin(service_dirs_at(testkit::build_path(QUILLET_ADMIN_DIR)));
  const int port = admin.app.bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  std::thread server([&] { admin.app.serve(); });
  coin_active();
  on_sleep = [](double) { std::this_thread::sleep_for(50ms); };
  // A coin dropping now and then while the finder listens.
  std::atomic<bool> done = false;
  std::thread coin([&] {
    while (!done) {
      std::this_thread::sleep_for(300ms);
      gpio->inject_edge(12, 1, true);
    }
  });

  const auto r = testkit::run_browser_script(
      "", QUILLET_BROWSER_TEST,
      {"http://127.0.0.1:" + std::to_string(port), testkit::build_path(QUILLET_SCREENSHOT_DIR), sessions.create()});
  done = true;
  coin.join();
  {
    std::lock_guard lock(_looper_lock);
    _looper_state.stop_requested = true;
  }
  {
    std::lock_guard lock(_pulse_finder_lock);
    _pulse_finder_state.stop_requested = true;
  }
  for (int i = 0; i < 1000 && _gpio_tool_busy(); ++i) std::this_thread::sleep_for(10ms);
  admin.app.stop();
  server.join();
  std::this_thread::sleep_for(100ms);  // the last run's closing log line

  EXPECT_TRUE(r.ok()) << r.out << r.err << r.error;
  EXPECT_EQ(settings_store::get("pulse_line"), settings_store::Value(19));
  // The saved map restarted the coin service once (the System page it is
  // saved on asks about every unit around it); then each run handed its
  // lines over and back.
  const auto verbs = systemctl_verbs();
  ASSERT_GE(verbs.size(), 7u);
  EXPECT_EQ(std::count(verbs.begin(), verbs.end() - 6, "restart quillet-coin"), 1) << ::testing::PrintToString(verbs);
  EXPECT_EQ(std::vector<std::string>(verbs.end() - 6, verbs.end()),
            (std::vector<std::string>{"is-active quillet-coin", "stop quillet-coin", "start quillet-coin",
                                      "is-active quillet-coin", "stop quillet-coin", "start quillet-coin"}));
}

}  // namespace
}  // namespace quillet::quillet_admin
