// The line tester: its checks, the hold on the scripted chip, the coin
// hand-off around it, its audit row and its answers.
#include "admin/gpio/tester.h"
#include "admin/gpio/test_fixture.h"
#include "log_capture.h"

namespace quillet::quillet_admin {
namespace {

using gpio::LineValue;

// Calls the handler directly instead of going through the route table, so no login is involved and
// the tests see the tester alone.
class LineTester : public GpioToolsTest {
 protected:
  // The handler returns only when the hold is over and the service handed back, so a test can
  // check the outcome at once.
  web::Response post(const std::string& body) {
    web::Request req;
    req.method = "POST";
    req.path = req.target = "/system/gpio-test";
    req.remote_addr = "10.0.10.25";
    req.body = body;
    req.set_header("Content-Type", "application/x-www-form-urlencoded");
    web::Response res;
    system_gpio_test(req, res);
    return res;
  }
  static std::string location(const web::Response& res) { return res.get_header_value("Location"); }
};

TEST_F(LineTester, RefusalsTouchNothing) {
  coin_active();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"value=1", "invalid_gpio"},
      {"line=&value=1", "invalid_gpio"},
      {"line=x&value=1", "invalid_gpio"},
      {"line=11&value=one", "invalid_gpio"},
      {"line=11&value=1&duration_secs=3s", "invalid_gpio"},
      {"line=224&value=1", "invalid_gpio"},
      {"line=-1&value=1", "invalid_gpio"},
      {"line=11&value=2", "gpio_test_invalid_value"},
      {"line=11&value=1&duration_secs=0", "gpio_test_invalid_duration"},
      {"line=11&value=1&duration_secs=11", "gpio_test_invalid_duration"},
      {"line=5&value=1", "gpio_test_not_header_line"},
      {"line=223&value=0", "gpio_test_not_header_line"},
  };
  for (const auto& [body, key] : cases) {
    const auto res = post(body);
    EXPECT_EQ(res.status, 303) << body;
    EXPECT_EQ(location(res), "/system/gpio-tools?error=" + key) << body;
  }
  // The flags are set by hand in place of a real run. The form is valid here, so the busy check
  // alone can refuse it.
  _looper_state.active = true;
  EXPECT_EQ(location(post("line=11&value=1")), "/system/gpio-tools?error=gpio_busy_looper");
  _looper_state.active = false;
  _pulse_finder_state.active = true;
  EXPECT_EQ(location(post("line=11&value=1")), "/system/gpio-tools?error=gpio_busy_finder");
  // The service was scripted as active, so a refusal that came after the hand-off had begun would
  // show up as systemctl calls.
  EXPECT_TRUE(testkit::fake_calls("systemctl").empty());
  EXPECT_TRUE(gpio->operations().empty());
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(LineTester, HoldsTheLineWithTheCoinServiceStoppedAndHandsItBack) {
  coin_active();
  testkit::LogCapture log;
  bool checked = false;
  // Runs in place of the wait, on the test's own thread, and so sees the state in the middle of
  // the hold: line claimed and high, tester busy, service stopped but not yet started again. It
  // returns at once, so no real seconds pass.
  on_sleep = [&](double) {
    checked = true;
    EXPECT_TRUE(gpio->held(11));
    EXPECT_EQ(gpio->consumer(11), "quillet-admin-gpio-test");
    EXPECT_EQ(gpio->level(11), LineValue::Active);
    EXPECT_EQ(_gpio_tool_busy(), "tester");
    EXPECT_EQ(systemctl_verbs(), (std::vector<std::string>{"is-active quillet-coin", "stop quillet-coin"}));
  };
  const auto res = post("line=11&value=1&duration_secs=3");
  // Without this the test could pass although the hook, and the checks in it, had never run.
  EXPECT_TRUE(checked);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(location(res), "/system/gpio-tools?flash=gpio_test_done&line=11&value=1");
  EXPECT_EQ(recorded_sleeps(), std::vector<double>{3});
  // The line is claimed with its value already set, and it is released before the chip is closed.
  EXPECT_EQ(gpio->operations(),
            (std::vector<std::string>{"open", "output 11 quillet-admin-gpio-test initial=1", "release 11", "close"}));
  EXPECT_EQ(systemctl_verbs(),
            (std::vector<std::string>{"is-active quillet-coin", "stop quillet-coin", "start quillet-coin"}));
  EXPECT_EQ(_gpio_tool_busy(), std::nullopt);
  // The whole record is reset, not only its active flag.
  EXPECT_EQ(_tester_state.started_at, 0);
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{
                              R"j(system.gpio-test gpio NULL {"line": 11, "value": 1, "duration_secs": 3, "ok": 1, "error": ""})j"}));
  EXPECT_TRUE(log.contains("INFO gpio test ok: line=11 driven HIGH for 3s")) << log.text();
}

// The line arrives as a 0 between two encoded spaces and is read, driven and reported as 0. With
// duration_secs absent, the recorded sleep is 3.
TEST_F(LineTester, DefaultsToThreeSecondsLowAndLeavesAnInactiveCoinServiceAlone) {
  coin_inactive();
  EXPECT_EQ(location(post("line=%200%20&value=0")), "/system/gpio-tools?flash=gpio_test_done&line=0&value=0");
  EXPECT_EQ(recorded_sleeps(), std::vector<double>{3});
  EXPECT_EQ(gpio->operations().at(1), "output 0 quillet-admin-gpio-test initial=0");
  // A service that was not active is only asked about. Starting it afterwards would bring up
  // something that was off before the test.
  EXPECT_EQ(systemctl_verbs(), std::vector<std::string>{"is-active quillet-coin"});
}

TEST_F(LineTester, ALineHeldElsewhereFailsTheTestAndTheCoinServiceComesBack) {
  coin_active();
  gpio->hold_elsewhere(12, "quillet-coin-pulse");
  testkit::LogCapture log;
  EXPECT_EQ(location(post("line=12&value=1&duration_secs=1")), "/system/gpio-tools?error=gpio_test_failed");
  // No sleep was recorded: the hold does not begin without the line.
  EXPECT_TRUE(recorded_sleeps().empty());
  EXPECT_EQ(systemctl_verbs(),
            (std::vector<std::string>{"is-active quillet-coin", "stop quillet-coin", "start quillet-coin"}));
  EXPECT_EQ(_gpio_tool_busy(), std::nullopt);
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  // The chip's own message reaches the audit row, whereas the redirect carries just the general
  // key.
  EXPECT_EQ(rows[0], R"j(system.gpio-test gpio NULL {"line": 12, "value": 1, "duration_secs": 1, "ok": 0, "error": "cannot claim line 12 of /dev/gpiochip0: Device or resource busy"})j");
  EXPECT_TRUE(log.contains("ERROR gpio test failed: line=12 value=1: cannot claim line 12")) << log.text();
  // The chip is closed even though the claim failed.
  EXPECT_EQ(gpio->operations().back(), "close");
}

TEST_F(LineTester, AMissingChipFailsTheTest) {
  // The scripted chip exists under another path, so opening the one the tester uses fails before
  // any line can be claimed.
  gpio_backend().open_chip = gpio::MemoryGpio::create("/dev/gpiochip9")->opener();
  EXPECT_EQ(location(post("line=12&value=1")), "/system/gpio-tools?error=gpio_test_failed");
  EXPECT_EQ(audit_rows().at(0), R"j(system.gpio-test gpio NULL {"line": 12, "value": 1, "duration_secs": 3, "ok": 0, "error": "cannot open GPIO chip /dev/gpiochip0: No such file or directory"})j");
}

// A chip whose line requests fail to let go.
class SlipperyLine : public gpio::LineRequest {
 public:
  // Takes ownership of a real scripted request and passes everything on to it except release,
  // which throws without reaching it.
  explicit SlipperyLine(std::unique_ptr<gpio::LineRequest> inner) : inner_(std::move(inner)) {}
  void set_value(LineValue v) override { inner_->set_value(v); }
  LineValue get_value() override { return inner_->get_value(); }
  std::vector<gpio::EdgeEvent> wait_edges(std::chrono::nanoseconds t) override { return inner_->wait_edges(t); }
  void wake() override { inner_->wake(); }
  void release() override { throw gpio::GpioError("io_error", "release refused"); }

 private:
  std::unique_ptr<gpio::LineRequest> inner_;
};
// Wraps each request the inner chip hands out in a SlipperyLine. Its close works as usual, so the
// release is the only step that fails.
class SlipperyChip : public gpio::GpioChip {
 public:
  explicit SlipperyChip(std::unique_ptr<gpio::GpioChip> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<gpio::LineRequest> request_output(int o, const std::string& c, LineValue v) override {
    return std::make_unique<SlipperyLine>(inner_->request_output(o, c, v));
  }
  std::unique_ptr<gpio::LineRequest> request_falling_edges(int o, const std::string& c) override {
    return std::make_unique<SlipperyLine>(inner_->request_falling_edges(o, c));
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<gpio::GpioChip> inner_;
};

// The exception comes after the 2 s hold has been counted as done, so the answer and the audit row
// report success with an empty error, and the log alone tells of the release.
TEST_F(LineTester, AFailedReleaseAfterTheFullHoldStillCountsAsDone) {
  // Replaces the opener set by the base fixture but still opens the same scripted chip, so its
  // list of operations can be checked.
  gpio_backend().open_chip = [this](const std::string& path) {
    return std::make_unique<SlipperyChip>(gpio->opener()(path));
  };
  testkit::LogCapture log;
  EXPECT_EQ(location(post("line=7&value=1&duration_secs=2")), "/system/gpio-tools?flash=gpio_test_done&line=7&value=1");
  EXPECT_EQ(audit_rows().at(0), R"j(system.gpio-test gpio NULL {"line": 7, "value": 1, "duration_secs": 2, "ok": 1, "error": ""})j");
  EXPECT_TRUE(log.contains("ERROR gpio test failed: line=7 value=1: release refused")) << log.text();
  // A release that throws must not keep the chip from being closed.
  const auto ops = gpio->operations();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "close"), ops.end());
}

}  // namespace
}  // namespace quillet::quillet_admin
