#include "platform/clock.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace quillet::clock {
namespace {

std::mutex mutex;
std::function<std::int64_t()> now_source;
std::function<std::chrono::nanoseconds()> monotonic_source;
// Whether a source is replaced, read without the lock: the servers' I/O
// threads read the clocks for every request.
std::atomic<bool> now_replaced{false};
std::atomic<bool> monotonic_replaced{false};
std::function<SpanReading()> span_source;
// The wall-clock milliseconds at which this boot's CLOCK_BOOTTIME was zero,
// and the span clock's first reading of this run.
struct Placement {
  std::int64_t boot_ms;
  std::int64_t run_ms;
};
std::optional<Placement> span_placement;

std::int64_t boottime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string boot_id() {
  std::string id;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> id;
  return id;
}

// How far a file's modification time may stand from where its writer's
// reading of the clocks puts it: the file system stamps it from a coarser
// clock, a moment after the reading.
constexpr std::int64_t WRITTEN_SLACK_MS = 2000;

// When the file was last written, on the wall clock of that moment.
std::optional<std::int64_t> written_at_ms(const char* path) {
  struct stat st{};
  if (::stat(path, &st) != 0) return std::nullopt;
  return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The placement kept for this boot, if the file is one the box wrote whole:
// "<boot id> <boot ms> <run ms>\n", the run starting between the boot and
// now. A file without the run's start (an older release's) dates the run
// from the boot; its writer stamped it right after placing the clock, so
// its modification time, less the placement, is where this boot's uptime
// stood then: a placement that agrees with the uptime is kept however far
// the wall clock was stepped since (a board without a clock chip starts at
// 1970), one cut short is decades off. Anything else (torn by a full /run,
// cut short) is not the box's own.
std::optional<Placement> stored_placement(const std::string& boot) {
  const auto written_ms = written_at_ms(SPAN_CLOCK_PATH);
  std::ifstream in(SPAN_CLOCK_PATH);
  std::string line;
  if (!std::getline(in, line) || in.eof() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  std::istringstream fields(line);
  std::string id;
  Placement placement{};
  if (!(fields >> id >> placement.boot_ms) || id != boot) return std::nullopt;
  const std::int64_t since_boot = boottime_ms();
  if (fields >> placement.run_ms) {
    const bool whole = (fields >> std::ws).eof();
    if (!whole || placement.run_ms < placement.boot_ms || placement.run_ms - placement.boot_ms > since_boot)
      return std::nullopt;
    return placement;
  }
  if (!fields.eof() || !written_ms) return std::nullopt;
  const std::int64_t uptime_when_written = *written_ms - placement.boot_ms;
  if (uptime_when_written < -WRITTEN_SLACK_MS || uptime_when_written > since_boot + WRITTEN_SLACK_MS)
    return std::nullopt;
  placement.run_ms = placement.boot_ms;
  return placement;
}

// The first reader of a boot places the clock; of several starting at once
// one wins (a link never replaces a file) and the others read its placement.
// Where nothing can be kept, this process keeps its own.
Placement read_placement() {
  const std::string boot = boot_id();
  if (const auto stored = stored_placement(boot)) return *stored;
  const std::int64_t wall_ms = wall_now_ms();
  const Placement placement{wall_ms - boottime_ms(), wall_ms};
  const std::filesystem::path path(SPAN_CLOCK_PATH);
  const std::string temp = path.string() + "." + std::to_string(::getpid()) + ".tmp";
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream out(temp);
  out << boot << ' ' << placement.boot_ms << ' ' << placement.run_ms << '\n';
  out.close();
  // A file /run had no room for is not kept: the others would read it torn.
  if (!out) {
    ::unlink(temp.c_str());
    return placement;
  }
  if (::link(temp.c_str(), path.c_str()) != 0) {
    if (const auto stored = stored_placement(boot)) {
      ::unlink(temp.c_str());
      return *stored;
    }
    // Left by another boot: this one's replaces it.
    std::filesystem::rename(temp, path, ignored);
  }
  ::unlink(temp.c_str());
  return placement;
}

}  // namespace

std::int64_t now() {
  if (now_replaced) {
    std::lock_guard lock(mutex);
    if (now_source) return now_source();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t now_ms() {
  if (now_replaced) {
    std::lock_guard lock(mutex);
    if (now_source) return now_source() * 1000;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::nanoseconds monotonic() {
  if (monotonic_replaced) {
    std::lock_guard lock(mutex);
    if (monotonic_source) return monotonic_source();
  }
  return std::chrono::steady_clock::now().time_since_epoch();
}

namespace {

SpanReading span_reading() {
  std::lock_guard lock(mutex);
  if (span_source) return span_source();
  if (now_source) return {now_source() * 1000, std::numeric_limits<std::int64_t>::min()};
  if (!span_placement) span_placement = read_placement();
  return {span_placement->boot_ms + boottime_ms(), span_placement->boot_ms, span_placement->run_ms};
}

}  // namespace

std::int64_t span_ms() { return span_reading().now_ms; }

std::int64_t span_now() {
  const std::int64_t ms = span_ms();
  return ms / 1000 - (ms % 1000 < 0);
}

std::int64_t span_boot_ms() { return span_reading().boot_ms; }

std::int64_t span_run_start_ms() {
  const SpanReading reading = span_reading();
  return reading.run_ms.value_or(reading.boot_ms);
}

std::int64_t span_to_wall(std::int64_t span_s) {
  const SpanReading span = span_reading();
  if (span_s * 1000 < span.boot_ms) return span_s;
  const std::int64_t ms = span_s * 1000 + (now_ms() - span.now_ms);
  return ms / 1000 - (ms % 1000 < 0);
}

void set_now_source(std::function<std::int64_t()> source) {
  std::lock_guard lock(mutex);
  now_source = std::move(source);
  now_replaced = static_cast<bool>(now_source);
}

void set_monotonic_source(std::function<std::chrono::nanoseconds()> source) {
  std::lock_guard lock(mutex);
  monotonic_source = std::move(source);
  monotonic_replaced = static_cast<bool>(monotonic_source);
}

void set_span_source(std::function<SpanReading()> source) {
  std::lock_guard lock(mutex);
  span_source = std::move(source);
}

void _forget_span_placement() {
  std::lock_guard lock(mutex);
  span_placement.reset();
}

}  // namespace quillet::clock
