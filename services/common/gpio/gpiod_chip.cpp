// libgpiod 1.6 backend of GpioChip. Since Linux 5.7 the edge events of this
// interface carry CLOCK_MONOTONIC time stamps, the clock the debouncer and
// coin_events expect.
#include <gpiod.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fmt/format.h>

#include "gpio/gpio_chip.h"

namespace quillet::gpio {
namespace {

// One read of pending events takes at most this many.
constexpr unsigned EVENT_BUFFER = 16;

// Only EBUSY gets a reason of its own; every other error number is reported as io_error, with its
// text in the message.
[[noreturn]] void fail(const std::string& what, int err) {
  std::string reason = "io_error";
  if (err == EBUSY) reason = "line_busy";
  throw GpioError(reason, fmt::format("{}: {}", what, std::strerror(err)));
}

// Closed when the chip and every request made on it are gone, so a request
// never outlives the handle its line belongs to.
struct ChipHandle {
  explicit ChipHandle(gpiod_chip* c) : chip(c) {}
  // A copy would close the same chip a second time.
  ChipHandle(const ChipHandle&) = delete;
  ChipHandle& operator=(const ChipHandle&) = delete;
  ~ChipHandle() { gpiod_chip_close(chip); }
  gpiod_chip* chip;
};

// Owns its claim on the line and the wake descriptor, and shares the chip handle. A null line_
// marks the request as released: from then on reads, writes and waits throw.
class GpiodLine : public LineRequest {
 public:
  // wake_fd: the eventfd that ends an edge wait early; -1 on an output.
  GpiodLine(std::shared_ptr<ChipHandle> handle, gpiod_line* line, int offset, int wake_fd = -1)
      : handle_(std::move(handle)), line_(line), offset_(offset), wake_fd_(wake_fd) {}
  ~GpiodLine() override { release(); }

  void set_value(LineValue value) override {
    if (!line_) throw GpioError("io_error", "line released");
    if (gpiod_line_set_value(line_, static_cast<int>(value)) < 0)
      fail(fmt::format("set value of line {}", offset_), errno);
  }

  LineValue get_value() override {
    if (!line_) throw GpioError("io_error", "line released");
    const int v = gpiod_line_get_value(line_);
    if (v < 0) fail(fmt::format("read value of line {}", offset_), errno);
    return v ? LineValue::Active : LineValue::Inactive;
  }

  std::vector<EdgeEvent> wait_edges(std::chrono::nanoseconds timeout) override {
    if (!line_) throw GpioError("io_error", "line released");
    // ppoll refuses a negative time, so one counts as zero: a look without waiting. 1500 ms
    // becomes 1 s and 500,000,000 ns.
    const auto ns = timeout.count() < 0 ? 0 : timeout.count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // ppoll skips a negative descriptor, so a wake_fd_ of -1 is harmless here.
    pollfd fds[] = {{gpiod_line_event_get_fd(line_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::ppoll(fds, 2, &ts, nullptr);
    // A signal (SIGTERM, SIGINT) cuts the wait short: no edge came, and the
    // pulse loop gets to test its stop event.
    if (ready < 0 && errno == EINTR) return {};
    if (ready < 0) fail(fmt::format("wait for edges on line {}", offset_), errno);
    // One read sets the eventfd's counter back to zero, so several wakes end one wait only; left
    // unread, it would end every later wait at once. The edges are still looked at afterwards, so
    // a wake does not hide one that came with it.
    if (fds[1].revents & POLLIN) {
      std::uint64_t wakes;
      (void)!::read(wake_fd_, &wakes, sizeof wakes);
    }
    // Time-out or a wake alone. Reading events now could block, as none is pending.
    if (!(fds[0].revents & POLLIN)) return {};
    gpiod_line_event events[EVENT_BUFFER];
    // Events beyond the buffer stay queued, so the next wait returns at once with them: of 20
    // pending, 16 come now and 4 then.
    const int n = gpiod_line_event_read_multiple(line_, events, EVENT_BUFFER);
    if (n < 0) fail(fmt::format("read edges of line {}", offset_), errno);
    std::vector<EdgeEvent> out;
    for (int i = 0; i < n; ++i)
      out.push_back({static_cast<std::int64_t>(events[i].ts.tv_sec) * 1'000'000'000 + events[i].ts.tv_nsec});
    return out;
  }

  // Adds one to the eventfd's counter, which stays set until a wait reads it; a wake sent just
  // before the wait starts is therefore not lost.
  void wake() override {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void release() override {
    // Makes a second release harmless, as when the destructor follows an explicit call.
    if (!line_) return;
    // The line goes before the handle: this may be the last share of the chip, and closing the
    // chip frees its line objects.
    gpiod_line_release(line_);
    line_ = nullptr;
    handle_.reset();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }

 private:
  std::shared_ptr<ChipHandle> handle_;
  gpiod_line* line_;
  int offset_;
  int wake_fd_;
};

// Shares the chip handle with each request it makes, so closing or destroying this object leaves
// claimed lines working; the chip itself closes with the last of them.
class GpiodChip : public GpioChip {
 public:
  GpiodChip(const std::string& path) : path_(path) {
    gpiod_chip* chip = gpiod_chip_open(path.c_str());
    if (!chip)
      throw GpioError("chip_unavailable", fmt::format("cannot open GPIO chip {}: {}", path, std::strerror(errno)));
    handle_ = std::make_shared<ChipHandle>(chip);
  }

  std::unique_ptr<LineRequest> request_output(int offset, const std::string& consumer, LineValue initial) override {
    gpiod_line* line = get_line(offset);
    gpiod_line_request_config config{consumer.c_str(), GPIOD_LINE_REQUEST_DIRECTION_OUTPUT, 0};
    // The initial value goes in with the claim itself, so the output never shows another level in
    // between.
    if (gpiod_line_request(line, &config, static_cast<int>(initial)) < 0)
      fail(fmt::format("cannot claim line {} of {} as output", offset, path_), errno);
    return std::make_unique<GpiodLine>(handle_, line, offset);
  }

  std::unique_ptr<LineRequest> request_falling_edges(int offset, const std::string& consumer) override {
    gpiod_line* line = get_line(offset);
    // Made before the line is claimed, so a failure here leaves no claim to undo. Non-blocking, so
    // neither wake nor the draining read can hang.
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) fail(fmt::format("cannot make the wake of line {}", offset), errno);
    gpiod_line_request_config config{consumer.c_str(), GPIOD_LINE_REQUEST_EVENT_FALLING_EDGE,
                                     GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP};
    if (gpiod_line_request(line, &config, 0) < 0) {
      // Kept aside because close may overwrite errno.
      const int err = errno;
      ::close(wake_fd);
      fail(fmt::format("cannot claim line {} of {} for falling edges", offset, path_), err);
    }
    return std::make_unique<GpiodLine>(handle_, line, offset, wake_fd);
  }

  // Gives up only this object's share; later requests fail in get_line with chip_unavailable.
  void close() override { handle_.reset(); }

 private:
  gpiod_line* get_line(int offset) {
    if (!handle_) throw GpioError("chip_unavailable", fmt::format("GPIO chip {} is closed", path_));
    // A negative offset is caught before the cast, which would turn -1 into 4294967295.
    gpiod_line* line = offset < 0 ? nullptr : gpiod_chip_get_line(handle_->chip, static_cast<unsigned>(offset));
    if (!line) throw GpioError("no_such_line", fmt::format("GPIO chip {} has no line {}", path_, offset));
    return line;
  }

  std::string path_;
  std::shared_ptr<ChipHandle> handle_;
};

}  // namespace

std::unique_ptr<GpioChip> open_gpiod_chip(const std::string& path) { return std::make_unique<GpiodChip>(path); }

}  // namespace quillet::gpio
