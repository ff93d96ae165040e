#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillet::gpio {

// A GPIO failure with its short machine reason: "chip_unavailable",
// "no_such_line", "line_busy", "io_error".
class GpioError : public std::runtime_error {
 public:
  GpioError(std::string reason, const std::string& message)
      : std::runtime_error(message), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// No active-low flag is ever set, so Active is the high level.
enum class LineValue { Inactive = 0, Active = 1 };

struct EdgeEvent {
  std::int64_t timestamp_ns;  // kernel time stamp, monotonic clock
};

// One claimed line.
class LineRequest {
 public:
  virtual ~LineRequest() = default;
  virtual void set_value(LineValue value) = 0;
  virtual LineValue get_value() = 0;
  // Waits up to timeout for edge events and returns what one read of the
  // pending events gives, oldest first; empty when none came in time.
  virtual std::vector<EdgeEvent> wait_edges(std::chrono::nanoseconds timeout) = 0;
  // Ends the edge wait in progress on an edge request, or else its next
  // one, at once with the edges pending (maybe none). Any thread may call
  // it while the request is held; on an output it does nothing.
  virtual void wake() = 0;
  virtual void release() = 0;
};

// A GPIO chip: libgpiod in production, an in-memory chip in tests.
class GpioChip {
 public:
  virtual ~GpioChip() = default;
  // An output driven to initial from the moment it is claimed.
  virtual std::unique_ptr<LineRequest> request_output(int offset, const std::string& consumer, LineValue initial) = 0;
  // An input with pull-up that reports falling edges only.
  virtual std::unique_ptr<LineRequest> request_falling_edges(int offset, const std::string& consumer) = 0;
  virtual void close() = 0;
};

using ChipOpener = std::function<std::unique_ptr<GpioChip>(const std::string& path)>;

// The libgpiod backend.
std::unique_ptr<GpioChip> open_gpiod_chip(const std::string& path);

}  // namespace quillet::gpio
