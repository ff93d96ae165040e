// CPU busy percentages from two reads of /proc/stat a short sleep apart,
// or from this process's previous read when it is recent.

#include <algorithm>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "admin/monitoring/monitoring.h"
#include "admin/monitoring/readers.h"
#include "platform/logging.h"

namespace quillet::quillet_admin {
namespace {

// The counters after a CPU line's label; no value for fewer than four or a
// field that is not a whole number.
std::optional<TickPair> tick_pair(const std::vector<std::string>& fields) {
  if (fields.size() < 5) return std::nullopt;
  TickPair pair;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const auto value = _parse_int(fields[i]);
    if (!value) return std::nullopt;
    pair.total += *value;
    // idle, then iowait when the kernel gives it
    if (i == 4 || i == 5) pair.idle += *value;
  }
  return pair;
}

void sleep_for(double seconds) {
  if (!(seconds >= 0)) throw std::invalid_argument("sleep length must be non-negative");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The snapshot read_cpu_all_since_last took last, and the tree it read.
struct LastReading {
  std::string root;
  CpuSnapshot snap;
  double ts = 0;
};
std::mutex last_reading_lock;
std::optional<LastReading> last_reading;

}  // namespace

int _busy(const TickPair& a, const TickPair& b) {
  const std::int64_t didle = b.idle - a.idle;
  const std::int64_t dtotal = b.total - a.total;
  if (dtotal <= 0) return 0;
  const std::int64_t pct = _round_half_even(100.0 * static_cast<double>(dtotal - didle) / static_cast<double>(dtotal));
  return static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(100, pct)));
}

std::optional<CpuSnapshot> _snap_all(const std::string& root) {
  std::ifstream in(_under_root(root, "/proc/stat"));
  if (!in) {
    logging::debug("cpu per-core read failed: {}", "/proc/stat cannot be opened");
    return std::nullopt;
  }
  CpuSnapshot snap;
  for (std::string line; std::getline(in, line) && line.starts_with("cpu");) {
    const auto fields = _fields(line);
    const auto pair = tick_pair(fields);
    if (!pair) continue;
    if (fields[0] == "cpu") {
      snap.overall = *pair;
    } else if (const auto number = _parse_int(std::string_view(fields[0]).substr(3)); number && *number >= 0) {
      snap.cores[*number] = *pair;
    }
  }
  return snap;
}

CpuAll _cpu_all_between(const CpuSnapshot& first, const CpuSnapshot& second) {
  CpuAll all;
  if (first.overall && second.overall) all.overall = _busy(*first.overall, *second.overall);
  for (const auto& [number, pair] : first.cores) {
    const auto later = second.cores.find(number);
    if (later != second.cores.end()) all.cores.push_back(_busy(pair, later->second));
  }
  return all;
}

namespace {

// The figures between first (read now when it has no value) and a read
// wait_s later, which is left in later; {} when a read fails.
CpuAll figures_until_later(std::optional<CpuSnapshot> first, double wait_s, const std::string& root,
                           std::optional<CpuSnapshot>& later) {
  if (!first) first = _snap_all(root);
  if (!first) return {};
  sleep_for(wait_s);
  later = _snap_all(root);
  if (!later) return {};
  return _cpu_all_between(*first, *later);
}

}  // namespace

CpuAll read_cpu_all(double sample_s, const std::string& root) {
  try {
    std::optional<CpuSnapshot> later;
    return figures_until_later(std::nullopt, sample_s, root, later);
  } catch (const std::exception& e) {
    logging::debug("cpu per-core read failed: {}", e.what());
    return {};
  }
}

CpuAll read_cpu_all_since_last(double sample_s, const std::string& root) {
  try {
    std::optional<LastReading> previous;
    {
      std::lock_guard lock(last_reading_lock);
      if (last_reading && last_reading->root == root) previous = last_reading;
    }
    const double age = previous ? _monotonic_seconds() - previous->ts : -1;
    std::optional<CpuSnapshot> first;
    double wait_s = sample_s;
    if (previous && age >= 0 && age <= CPU_READING_MAX_AGE_S) {
      first = previous->snap;
      // Never a window shorter than the sample: a poll right after another waits out the rest.
      wait_s = std::max(0.0, sample_s - age);
    }
    std::optional<CpuSnapshot> later;
    const CpuAll all = figures_until_later(first, wait_s, root, later);
    if (later) {
      std::lock_guard lock(last_reading_lock);
      last_reading = LastReading{root, *later, _monotonic_seconds()};
    }
    return all;
  } catch (const std::exception& e) {
    logging::debug("cpu per-core read failed: {}", e.what());
    return {};
  }
}

int read_cpu_usage_pct(double sample_s, const std::string& root) {
  const auto first_line = [&root] {
    std::ifstream in(_under_root(root, "/proc/stat"));
    std::string line;
    if (!std::getline(in, line)) throw std::runtime_error("/proc/stat cannot be read");
    auto fields = _fields(line);
    if (fields.empty()) throw std::runtime_error("/proc/stat starts with an empty line");
    fields[0] = "cpu";  // the label is not looked at
    const auto pair = tick_pair(fields);
    if (!pair) throw std::runtime_error("malformed CPU line: " + line);
    return *pair;
  };
  try {
    const TickPair first = first_line();
    sleep_for(sample_s);
    return _busy(first, first_line());
  } catch (const std::exception& e) {
    logging::debug("cpu usage read failed: {}", e.what());
    return 0;
  }
}

}  // namespace quillet::quillet_admin
