#pragma once

// The admin's request fixture plus a scripted GPIO chip at "/dev/gpiochip0"
// and recorded sleeps, for the GPIO tools' tests.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admin/gpio/tool_state.h"
#include "admin_fixture.h"
#include "gpio/memory_chip.h"
#include "fake_commands.h"

namespace quillet::quillet_admin {

class GpioToolsTest : public testing::AdminRequestTest {
 protected:
  void SetUp() override {
    AdminRequestTest::SetUp();
    if (IsSkipped()) return;
    gpio = gpio::MemoryGpio::create("/dev/gpiochip0", 32);
    gpio_backend().open_chip = [this](const std::string& path) {
      {
        std::lock_guard lock(mutex);
        systemctl_calls_at_open.push_back(testkit::fake_calls("systemctl").size());
      }
      return gpio->opener()(path);
    };
    gpio_backend().sleep = [this](std::chrono::duration<double> d) {
      std::function<void(double)> hook;
      {
        std::lock_guard lock(mutex);
        sleeps.push_back(d.count());
        hook = on_sleep;
      }
      if (hook) hook(d.count());
    };
  }

  void coin_active() { testkit::fake_reply("systemctl", {"is-active", "quillet-coin"}, {0, "active\n"}); }
  void coin_inactive(const std::string& out = "inactive\n") {
    testkit::fake_reply("systemctl", {"is-active", "quillet-coin"}, {3, out});
  }
  // systemctl's verbs for quillet-coin, in order.
  static std::vector<std::string> systemctl_verbs() {
    std::vector<std::string> out;
    for (const auto& call : testkit::fake_calls("systemctl")) out.push_back(call.at(0) + " " + call.at(1));
    return out;
  }
  std::vector<double> recorded_sleeps() {
    std::lock_guard lock(mutex);
    return sleeps;
  }

  std::shared_ptr<gpio::MemoryGpio> gpio;
  std::mutex mutex;
  std::vector<double> sleeps;
  std::function<void(double)> on_sleep;
  // How many systemctl calls had been made each time the chip was opened.
  std::vector<std::size_t> systemctl_calls_at_open;
};

}  // namespace quillet::quillet_admin
