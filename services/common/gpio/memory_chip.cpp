/*
 * Simulates a GPIO chip in memory, with state that lives in one shared MemoryGpio and thin handles
 * in front of it. A test calls opener, the code under test opens the path and gets a chip handle,
 * and each request on that handle claims a line and returns a MemoryLine. From the other side the
 * test injects edges, which land in the line's queue and wake a reader blocked in wait_edges. One
 * mutex guards the lines, the operation log and the test switches, so the log gives the true order
 * across threads.
 */
#include "gpio/memory_chip.h"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <utility>

namespace quillet::gpio {

namespace {
// The kernel's event buffer of a line request: an edge that finds it full
// is dropped.
constexpr std::size_t EVENT_BUFFER = 16;
}

class MemoryLine : public LineRequest {
 public:
  MemoryLine(std::shared_ptr<MemoryGpio> gpio, int offset) : gpio_(std::move(gpio)), offset_(offset) {}
  // An explicit release followed by destruction logs "release" once, because release returns early
  // the second time.
  ~MemoryLine() override { release(); }

  void set_value(LineValue value) override {
    std::lock_guard lock(gpio_->mutex_);
    check();
    if (!gpio_->fail_next_set_.empty()) {
      // The exchange disarms the failure, so one set fails and the next works. The throw comes
      // before the value and the log are touched, so a failed set leaves no trace in either. An
      // empty message means nothing is armed.
      const std::string message = std::exchange(gpio_->fail_next_set_, {});
      throw GpioError("io_error", message);
    }
    gpio_->lines_[offset_].value = value;
    gpio_->ops_.push_back(fmt::format("set {} {}", offset_, static_cast<int>(value)));
  }

  LineValue get_value() override {
    std::lock_guard lock(gpio_->mutex_);
    check();
    return gpio_->lines_[offset_].value;
  }

  std::vector<EdgeEvent> wait_edges(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(gpio_->mutex_);
    check();
    // This reference outlives the wait below, during which the mutex is free: map nodes do not
    // move when other lines are added, and no entry is ever erased.
    auto& line = gpio_->lines_[offset_];
    auto& queue = line.queue;
    // Tested before sleeping as well, so an edge or a wake that came before this call ends it at
    // once.
    const auto done = [&] { return !queue.empty() || line.woken; };
    if (gpio_->endless_waits_)
      gpio_->edge_arrived_.wait(lock, done);
    else
      gpio_->edge_arrived_.wait_for(lock, timeout, done);
    // One wake ends one wait. An empty result means a time-out or a wake; when edges are queued
    // too, they are returned and the wake is used up with them.
    line.woken = false;
    std::vector<EdgeEvent> out;
    while (!queue.empty() && out.size() < EVENT_BUFFER) {
      out.push_back(queue.front());
      queue.pop_front();
    }
    return out;
  }

  void wake() override {
    std::lock_guard lock(gpio_->mutex_);
    auto& line = gpio_->lines_[offset_];
    // Without an edge request there is no reader to wake. That covers output lines and a released
    // line, whose edges flag release has reset, so a late wake is ignored rather than thrown.
    if (!line.edges) return;
    line.woken = true;
    gpio_->edge_arrived_.notify_all();
  }

  void release() override {
    if (released_) return;
    released_ = true;
    std::lock_guard lock(gpio_->mutex_);
    auto& line = gpio_->lines_[offset_];
    // Resets holder, edge request, queue and pending wake but keeps the level, so level() still
    // tells what the line last drove after its request is gone.
    line = MemoryGpio::Line{.value = line.value};
    gpio_->ops_.push_back(fmt::format("release {}", offset_));
  }

 private:
  void check() const {
    if (released_) throw GpioError("io_error", "line released");
  }

  std::shared_ptr<MemoryGpio> gpio_;
  int offset_;
  bool released_ = false;
};

class MemoryChipHandle : public GpioChip {
 public:
  explicit MemoryChipHandle(std::shared_ptr<MemoryGpio> gpio) : gpio_(std::move(gpio)) {}

  std::unique_ptr<LineRequest> request_output(int offset, const std::string& consumer, LineValue initial) override {
    // Held from the claim to the log entry, so no other request can slip between them. The mutex
    // is not recursive: neither claim nor the MemoryLine constructor may lock it.
    std::lock_guard lock(gpio_->mutex_);
    auto& line = claim(offset, consumer);
    line.value = initial;
    gpio_->ops_.push_back(fmt::format("output {} {} initial={}", offset, consumer, static_cast<int>(initial)));
    return std::make_unique<MemoryLine>(gpio_, offset);
  }

  std::unique_ptr<LineRequest> request_falling_edges(int offset, const std::string& consumer) override {
    std::lock_guard lock(gpio_->mutex_);
    auto& line = claim(offset, consumer);
    line.edges = true;
    // Pulled up: the idle level of the input is high.
    line.value = LineValue::Active;
    gpio_->ops_.push_back(fmt::format("input {} {} pull-up falling", offset, consumer));
    return std::make_unique<MemoryLine>(gpio_, offset);
  }

  // Ends new requests on this handle only. Lines already claimed stay held until their own
  // release.
  void close() override {
    if (closed_) return;
    closed_ = true;
    std::lock_guard lock(gpio_->mutex_);
    gpio_->ops_.push_back("close");
  }

 private:
  // The caller holds the mutex. The range is checked before the map is indexed, so a bad offset
  // adds no entry: a chip of 32 lines takes 0 to 31. A line marked by hold_elsewhere is busy just
  // like one claimed here.
  MemoryGpio::Line& claim(int offset, const std::string& consumer) {
    if (closed_) throw GpioError("chip_unavailable", "chip closed");
    if (offset < 0 || offset >= gpio_->num_lines_)
      throw GpioError("no_such_line", fmt::format("GPIO chip {} has no line {}", gpio_->path_, offset));
    auto& line = gpio_->lines_[offset];
    if (line.held)
      throw GpioError("line_busy", fmt::format("cannot claim line {} of {}: {}", offset, gpio_->path_, std::strerror(EBUSY)));
    line.held = true;
    line.consumer = consumer;
    line.queue.clear();
    return line;
  }

  std::shared_ptr<MemoryGpio> gpio_;
  bool closed_ = false;
};

std::shared_ptr<MemoryGpio> MemoryGpio::create(std::string path, int num_lines) {
  // make_shared cannot reach the private constructor. Keeping it private ensures a shared owner,
  // which shared_from_this in opener needs.
  return std::shared_ptr<MemoryGpio>(new MemoryGpio(std::move(path), num_lines));
}

ChipOpener MemoryGpio::opener() {
  // The closure owns a share of the chip, so it stays usable after the test drops its own pointer.
  // Each call gives a new handle on the same lines and log.
  return [self = shared_from_this()](const std::string& path) -> std::unique_ptr<GpioChip> {
    if (path != self->path_)
      throw GpioError("chip_unavailable", fmt::format("cannot open GPIO chip {}: {}", path, std::strerror(ENOENT)));
    std::lock_guard lock(self->mutex_);
    self->ops_.push_back("open");
    return std::make_unique<MemoryChipHandle>(self);
  };
}

void MemoryGpio::inject_edge(int offset, std::int64_t timestamp_ns, bool falling) {
  // Leaves before the lock is taken, since inject_edges locks the same mutex itself.
  if (falling) return inject_edges(offset, {timestamp_ns});
  std::lock_guard lock(mutex_);
  lines_[offset].value = LineValue::Active;
}

void MemoryGpio::inject_edges(int offset, const std::vector<std::int64_t>& timestamps_ns) {
  std::lock_guard lock(mutex_);
  queue_edges(offset, timestamps_ns);
}

bool MemoryGpio::inject_edge_while(int offset, std::int64_t timestamp_ns, int power, LineValue level) {
  std::lock_guard lock(mutex_);
  // find rather than indexing, so asking about an untouched line adds no entry. The edge then goes
  // through queue_edges, because inject_edges would lock again and deadlock.
  const auto it = lines_.find(power);
  if (it == lines_.end() || !it->second.held || it->second.value != level) return false;
  queue_edges(offset, {timestamp_ns});
  return true;
}

void MemoryGpio::queue_edges(int offset, const std::vector<std::int64_t>& timestamps_ns) {
  auto& line = lines_[offset];
  // The level falls even when no event is queued, as on a line without an edge request. With an
  // empty queue, 20 time stamps keep the first 16 and drop the last 4.
  line.value = LineValue::Inactive;
  for (const std::int64_t ts : timestamps_ns)
    if (line.held && line.edges && line.queue.size() < EVENT_BUFFER) line.queue.push_back({ts});
  // Readers of all lines share this condition variable, so notify_one could wake the wrong one.
  // The caller still holds the mutex, so the reader finds the whole burst.
  edge_arrived_.notify_all();
}

void MemoryGpio::hold_elsewhere(int offset, const std::string& consumer) {
  std::lock_guard lock(mutex_);
  lines_[offset].held = true;
  lines_[offset].consumer = consumer;
}

void MemoryGpio::make_waits_endless() {
  std::lock_guard lock(mutex_);
  // wait_edges reads the flag once before it sleeps, so a wait already running keeps its time-out.
  endless_waits_ = true;
}

void MemoryGpio::fail_next_set(const std::string& message) {
  std::lock_guard lock(mutex_);
  fail_next_set_ = message;
}

std::vector<std::string> MemoryGpio::operations() const {
  std::lock_guard lock(mutex_);
  return ops_;
}

bool MemoryGpio::held(int offset) const {
  std::lock_guard lock(mutex_);
  auto it = lines_.find(offset);
  return it != lines_.end() && it->second.held;
}

std::string MemoryGpio::consumer(int offset) const {
  std::lock_guard lock(mutex_);
  auto it = lines_.find(offset);
  return it == lines_.end() ? std::string() : it->second.consumer;
}

LineValue MemoryGpio::level(int offset) const {
  std::lock_guard lock(mutex_);
  auto it = lines_.find(offset);
  return it == lines_.end() ? LineValue::Inactive : it->second.value;
}

}  // namespace quillet::gpio
