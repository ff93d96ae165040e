// The libgpiod backend against a scripted library: this binary is linked
// with --wrap for every libgpiod call the backend makes, since the test
// machines have no GPIO chip.
#include <gpiod.h>
#include <poll.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include "gpio/gpio_chip.h"

using namespace quillet::gpio;

namespace {

struct Script {
  std::vector<std::string> calls;
  int request_errno = 0;       // a gpiod_line_request that fails with this
  int line_fd = -1;            // what gpiod_line_event_get_fd answers
  int wait_errno = 0;          // a ppoll that fails with this
  bool block = false;          // ppoll waits its time-out (else it only looks)
  int last_ready = 0;          // what the last ppoll found ready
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
int __wrap_gpiod_line_event_get_fd(gpiod_line*) { return script.line_fd; }
int __real_ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask);
// The backend's edge wait on the real descriptors: the test's pipe for the
// line and the backend's own wake.
int __wrap_ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
  script.last_timeout = *timeout;
  if (script.wait_errno) {
    errno = script.wait_errno;
    return -1;
  }
  const timespec now{0, 0};
  script.last_ready = __real_ppoll(fds, n, script.block ? timeout : &now, mask);
  return script.last_ready;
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

  int line[2];
  ASSERT_EQ(::pipe(line), 0);
  script.line_fd = line[0];
  script.pending = {{{5, 200'000'000}, GPIOD_LINE_EVENT_FALLING_EDGE}, {{5, 280'000'001}, GPIOD_LINE_EVENT_FALLING_EDGE}};
  EXPECT_TRUE(pulse->wait_edges(std::chrono::seconds(1)).empty());
  ASSERT_EQ(::write(line[1], "e", 1), 1);
  const auto events = pulse->wait_edges(std::chrono::milliseconds(1500));
  EXPECT_EQ(script.last_timeout.tv_sec, 1);
  EXPECT_EQ(script.last_timeout.tv_nsec, 500'000'000);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].timestamp_ns, 5'200'000'000);
  EXPECT_EQ(events[1].timestamp_ns, 5'280'000'001);
  ::close(line[0]);
  ::close(line[1]);

  // A signal that interrupts the wait is no failure: the pulse loop then
  // tests its stop event.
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

// A wake ends the wait in progress, or the next one if none is, at once;
// a wait consumes it.
TEST_F(GpiodBackend, AWakeEndsTheEdgeWaitFromAnotherThread) {
  auto chip = open_gpiod_chip("/dev/gpiochip0");
  auto pulse = chip->request_falling_edges(12, "quillet-coin-pulse");
  int line[2];
  ASSERT_EQ(::pipe(line), 0);
  script.line_fd = line[0];
  script.pending = {{{5, 0}, GPIOD_LINE_EVENT_FALLING_EDGE}};

  pulse->wake();
  EXPECT_TRUE(pulse->wait_edges(std::chrono::seconds(1)).empty());
  EXPECT_EQ(script.last_ready, 1);
  EXPECT_TRUE(pulse->wait_edges(std::chrono::seconds(1)).empty());
  EXPECT_EQ(script.last_ready, 0);

  // Woken with an edge pending: the edge comes with it.
  ASSERT_EQ(::write(line[1], "e", 1), 1);
  pulse->wake();
  EXPECT_EQ(pulse->wait_edges(std::chrono::seconds(1)).size(), 1u);
  EXPECT_EQ(script.last_ready, 2);
  char drained;
  ASSERT_EQ(::read(line[0], &drained, 1), 1);

  // A wait of an hour ends once another thread wakes it.
  script.block = true;
  std::thread waker([&] { pulse->wake(); });
  EXPECT_TRUE(pulse->wait_edges(std::chrono::hours(1)).empty());
  waker.join();
  EXPECT_EQ(script.last_ready, 1);

  // An output has no wait to wake.
  chip->request_output(11, "quillet-coin-slot", LineValue::Inactive)->wake();
  ::close(line[0]);
  ::close(line[1]);
}
