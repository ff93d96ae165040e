// The libgpiod backend against a scripted library: this binary is linked
// with --wrap for every libgpiod call the backend makes, since the test
// machines have no GPIO chip.
#include <gpiod.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "gpio/gpio_chip.h"

using namespace quillet::gpio;

namespace {

struct Script {
  std::vector<std::string> calls;
  int request_errno = 0;       // a gpiod_line_request that fails with this
  int wait_result = 0;         // what gpiod_line_event_wait answers
  int wait_errno = 0;
  timespec last_timeout{};
  std::vector<gpiod_line_event> pending;
};
Script script;

char chip_storage;
char line_storage[64];

gpiod_chip* fake_chip() { return reinterpret_cast<gpiod_chip*>(&chip_storage); }
int offset_of(gpiod_line* line) { return static_cast<int>(reinterpret_cast<char*>(line) - line_storage); }

}  // namespace

extern "C" {
gpiod_chip* __wrap_gpiod_chip_open(const char* path) {
  script.calls.push_back(fmt::format("open {}", path));
  return fake_chip();
}
void __wrap_gpiod_chip_close(gpiod_chip*) { script.calls.push_back("close"); }
gpiod_line* __wrap_gpiod_chip_get_line(gpiod_chip*, unsigned offset) {
  if (offset >= sizeof line_storage) {
    errno = EINVAL;
    return nullptr;
  }
  return reinterpret_cast<gpiod_line*>(&line_storage[offset]);
}
int __wrap_gpiod_line_request(gpiod_line* line, const gpiod_line_request_config* config, int default_val) {
  script.calls.push_back(fmt::format("request {} {} type={} flags={} default={}", offset_of(line), config->consumer,
                                     config->request_type, config->flags, default_val));
  if (script.request_errno) {
    errno = script.request_errno;
    return -1;
  }
  return 0;
}
void __wrap_gpiod_line_release(gpiod_line* line) { script.calls.push_back(fmt::format("release {}", offset_of(line))); }
int __wrap_gpiod_line_set_value(gpiod_line* line, int value) {
  script.calls.push_back(fmt::format("set {} {}", offset_of(line), value));
  return 0;
}
int __wrap_gpiod_line_get_value(gpiod_line*) { return 1; }
int __wrap_gpiod_line_event_wait(gpiod_line*, const timespec* timeout) {
  script.last_timeout = *timeout;
  errno = script.wait_errno;
  return script.wait_result;
}
int __wrap_gpiod_line_event_read_multiple(gpiod_line*, gpiod_line_event* events, unsigned num_events) {
  const unsigned n = std::min<unsigned>(num_events, static_cast<unsigned>(script.pending.size()));
  std::copy_n(script.pending.begin(), n, events);
  return static_cast<int>(n);
}
}

namespace {

class GpiodBackend : public ::testing::Test {
 protected:
  void SetUp() override { script = Script{}; }
};

}  // namespace

TEST_F(GpiodBackend, ClaimsTheLinesWithTheirSettingsAndReleasesThemBeforeTheChip) {
  auto chip = open_gpiod_chip("/dev/gpiochip0");
  auto slot = chip->request_output(11, "quillet-coin-slot", LineValue::Inactive);
  auto pulse = chip->request_falling_edges(12, "quillet-coin-pulse");
  slot->set_value(LineValue::Active);
  EXPECT_EQ(slot->get_value(), LineValue::Active);
  slot->release();
  pulse->release();
  chip->close();
  EXPECT_EQ(script.calls,
            (std::vector<std::string>{
                "open /dev/gpiochip0",
                fmt::format("request 11 quillet-coin-slot type={} flags=0 default=0",
                            static_cast<int>(GPIOD_LINE_REQUEST_DIRECTION_OUTPUT)),
                fmt::format("request 12 quillet-coin-pulse type={} flags={} default=0",
                            static_cast<int>(GPIOD_LINE_REQUEST_EVENT_FALLING_EDGE),
                            static_cast<int>(GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP)),
                "set 11 1", "release 11", "release 12", "close"}));
}

TEST_F(GpiodBackend, ClaimFailuresCarryTheirReason) {
  auto chip = open_gpiod_chip("/dev/gpiochip0");
  script.request_errno = EBUSY;
  try {
    chip->request_falling_edges(12, "quillet-coin-pulse");
    ADD_FAILURE() << "claimed";
  } catch (const GpioError& e) {
    EXPECT_EQ(e.reason(), "line_busy");
    EXPECT_EQ(std::string(e.what()),
              "cannot claim line 12 of /dev/gpiochip0 for falling edges: Device or resource busy");
  }
  try {
    chip->request_output(200, "quillet-coin-slot", LineValue::Inactive);
    ADD_FAILURE() << "claimed";
  } catch (const GpioError& e) {
    EXPECT_EQ(e.reason(), "no_such_line");
  }
}

TEST_F(GpiodBackend, WaitGivesEventTimeStampsInNanosecondsOrNothing) {
  auto chip = open_gpiod_chip("/dev/gpiochip0");
  auto pulse = chip->request_falling_edges(12, "quillet-coin-pulse");

  script.wait_result = 1;
  script.pending = {{{5, 200'000'000}, GPIOD_LINE_EVENT_FALLING_EDGE}, {{5, 280'000'001}, GPIOD_LINE_EVENT_FALLING_EDGE}};
  const auto events = pulse->wait_edges(std::chrono::milliseconds(1500));
  EXPECT_EQ(script.last_timeout.tv_sec, 1);
  EXPECT_EQ(script.last_timeout.tv_nsec, 500'000'000);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].timestamp_ns, 5'200'000'000);
  EXPECT_EQ(events[1].timestamp_ns, 5'280'000'001);

  script.wait_result = 0;
  EXPECT_TRUE(pulse->wait_edges(std::chrono::seconds(1)).empty());

  // A signal that interrupts the wait is no failure: the pulse loop then
  // tests its stop event.
  script.wait_result = -1;
  script.wait_errno = EINTR;
  EXPECT_TRUE(pulse->wait_edges(std::chrono::seconds(1)).empty());

  script.wait_errno = EIO;
  try {
    pulse->wait_edges(std::chrono::seconds(1));
    ADD_FAILURE() << "waited";
  } catch (const GpioError& e) {
    EXPECT_EQ(e.reason(), "io_error");
    EXPECT_EQ(std::string(e.what()), "wait for edges on line 12: Input/output error");
  }
}
