#pragma once

// In-memory GPIO chip for tests: records line requests and values and
// injects edges with their time stamps.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gpio/gpio_chip.h"

namespace quillet::gpio {

class MemoryGpio : public std::enable_shared_from_this<MemoryGpio> {
 public:
  static std::shared_ptr<MemoryGpio> create(std::string path = "/dev/gpiochip0", int num_lines = 32);

  // Opens this chip at its path; any other path fails as a missing device.
  ChipOpener opener();

  // A level change on an input line. Falling edges queue an event for an
  // edge request on that line; rising edges queue nothing. Like the
  // kernel's, the queue holds 16 events and drops an edge that finds it full.
  void inject_edge(int offset, std::int64_t timestamp_ns, bool falling = true);
  // A falling edge on offset only while the output line `power` is held and
  // drives `level`, judged under the lock that orders it with every set of
  // that line; false when no edge was injected.
  bool inject_edge_while(int offset, std::int64_t timestamp_ns, int power, LineValue level);
  // Falling edges that all wait in the queue before a waiting reader wakes.
  void inject_edges(int offset, const std::vector<std::int64_t>& timestamps_ns);
  // Marks a line as held by another process.
  void hold_elsewhere(int offset, const std::string& consumer);
  // From now on an edge wait ends only with an edge or a wake, never by
  // its time-out.
  void make_waits_endless();
  // The next set_value on any line fails with this text.
  void fail_next_set(const std::string& message);

  // What happened, in order: "open", "output 11 quillet-coin-slot initial=0",
  // "input 12 quillet-coin-pulse pull-up falling", "set 11 1", "release 11",
  // "close".
  std::vector<std::string> operations() const;
  bool held(int offset) const;
  std::string consumer(int offset) const;
  // The level an output line drives: Active is high.
  LineValue level(int offset) const;

 private:
  friend class MemoryLine;
  friend class MemoryChipHandle;
  MemoryGpio(std::string path, int num_lines) : path_(std::move(path)), num_lines_(num_lines) {}

  struct Line {
    std::string consumer;
    bool held = false;
    bool edges = false;
    LineValue value = LineValue::Inactive;
    std::deque<EdgeEvent> queue;
    bool woken = false;
  };

  // inject_edges under the lock.
  void queue_edges(int offset, const std::vector<std::int64_t>& timestamps_ns);

  std::string path_;
  int num_lines_;
  mutable std::mutex mutex_;
  std::condition_variable edge_arrived_;
  std::map<int, Line> lines_;
  std::vector<std::string> ops_;
  std::string fail_next_set_;
  bool endless_waits_ = false;
};

}  // namespace quillet::gpio
