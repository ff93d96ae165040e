#include "platform/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <cxxabi.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/text.h"

namespace quillet::logging {
namespace {

constexpr std::pair<Level, std::string_view> NAMES[] = {
    {Level::Debug, "DEBUG"}, {Level::Info, "INFO"}, {Level::Warning, "WARNING"},
    {Level::Error, "ERROR"}, {Level::Critical, "CRITICAL"},
};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warning: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Critical: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::warn: return Level::Warning;
    case spdlog::level::err: return Level::Error;
    case spdlog::level::critical: return Level::Critical;
    default: return Level::Info;
  }
}

// Our own level names (WARNING, not "warning").
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto name = level_name(from_spdlog(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// Where lines go and how they look, as one configure() set them. A line
// for the process's stdout is one write(2) of the whole line, with no lock:
// lines of several threads never interleave, and none waits for another. A
// stream given instead (a test's) takes a lock.
struct Target {
  std::ostream* out = nullptr;  // none: stdout
  std::string service_name;     // shown when not empty
  LibraryLines library_policy = LibraryLines::Same;
  // stdout is a pipe or a socket, which keeps a write whole only up to
  // PIPE_BUF: longer lines are cut there (a file or a terminal keeps any
  // write whole).
  bool cuts_long_lines = false;
  // What each thread's own formatter is cloned from (a formatter keeps the
  // current second's text, so it is not shared).
  std::unique_ptr<spdlog::formatter> formatter;
  std::mutex streams_mutex;
};

std::atomic<Level> level{Level::Info};
std::atomic<Target*> current{nullptr};
// Every target configured so far, a handful per process: a line being
// written on another thread may still use the one before.
std::mutex targets_mutex;
std::vector<std::unique_ptr<Target>> targets;

// With targets_mutex held.
Target* install(std::ostream* out, std::string name_prefix, LibraryLines library_lines) {
  auto target = std::make_unique<Target>();
  target->out = out;
  target->service_name = std::move(name_prefix);
  target->library_policy = library_lines;
  struct stat st {};
  target->cuts_long_lines =
      !out && fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %v");
  target->formatter = std::move(formatter);
  targets.push_back(std::move(target));
  current = targets.back().get();
  return targets.back().get();
}

// Until configured, lines go to stdout at INFO.
Target& target() {
  if (Target* t = current.load()) return *t;
  std::lock_guard lock(targets_mutex);
  if (Target* t = current.load()) return *t;
  return *install(nullptr, {}, LibraryLines::Same);
}

void format_line(const Target& target, Level l, std::string_view logger_name, std::string_view message,
                 spdlog::memory_buf_t& line) {
  thread_local const Target* cloned_from = nullptr;
  thread_local std::unique_ptr<spdlog::formatter> formatter;
  if (cloned_from != &target) {
    formatter = target.formatter->clone();
    cloned_from = &target;
  }
  std::string named;
  if (!target.service_name.empty())
    named = fmt::format("{}: {}", logger_name.empty() ? std::string_view(target.service_name) : logger_name, message);
  const spdlog::details::log_msg msg(logger_name, to_spdlog(l), named.empty() ? message : std::string_view(named));
  formatter->format(msg, line);
}

// A pipe or a socket (journald's, a supervisor's) keeps one write whole
// only up to PIPE_BUF bytes: there a longer line is cut, with a mark, so
// that no other line lands inside it. The cut never splits a UTF-8
// character.
constexpr std::string_view CUT_MARK = " [line cut]\n";

void cut_to_one_write(spdlog::memory_buf_t& line) {
  if (line.size() <= PIPE_BUF) return;
  std::size_t keep = PIPE_BUF - CUT_MARK.size();
  while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  line.resize(keep);
  line.append(CUT_MARK.data(), CUT_MARK.data() + CUT_MARK.size());
}

void write_whole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Whole lines to stdout in as few writes as keep each within PIPE_BUF
// (each line is, once cut), so that no other thread's line lands inside.
// A longer line, left whole where stdout keeps any write whole, goes alone.
void write_lines(std::string_view lines) {
  while (!lines.empty()) {
    std::size_t size = lines.size() <= PIPE_BUF ? lines.size() : lines.rfind('\n', PIPE_BUF - 1) + 1;
    if (size == 0) size = std::min(lines.find('\n'), lines.size() - 1) + 1;
    write_whole(STDOUT_FILENO, lines.data(), size);
    lines.remove_prefix(size);
  }
}

// The lines this thread holds for stdout (hold_lines), written when it
// releases them, once they fill a write, or when the thread ends.
struct HeldLines {
  bool holding = false;
  std::string lines;

  void write_out() {
    write_lines(lines);
    lines.clear();
  }
  ~HeldLines() { write_out(); }
};
thread_local HeldLines held;

}  // namespace

std::optional<Level> parse_level(std::string_view name) {
  for (const auto& [l, n] : NAMES)
    if (n == name) return l;
  if (name == "WARN") return Level::Warning;
  if (name == "FATAL") return Level::Critical;
  if (name == "NOTSET") return Level::Debug;
  return std::nullopt;
}

std::string_view level_name(Level l) {
  for (const auto& [value, n] : NAMES)
    if (value == l) return n;
  return "INFO";
}

Level level_from_env() {
  const char* raw = std::getenv("QUILLET_LOG_LEVEL");
  const std::string name = text::to_upper(raw ? raw : "INFO");
  if (auto l = parse_level(name)) return *l;
  throw std::invalid_argument("Unknown level: " + text::quote(name));
}

void configure(Level new_level, std::ostream* out, std::string name_prefix, LibraryLines library_lines) {
  std::lock_guard lock(targets_mutex);
  Target* replaced = current.load();
  install(out == &std::cout ? nullptr : out, std::move(name_prefix), library_lines);
  level = new_level;
  // Its owner may free the stream replaced once this returns: a line being
  // written to it ends first, and a later one goes to what replaced it.
  if (replaced && replaced->out) {
    std::lock_guard written(replaced->streams_mutex);
  }
}

Level current_level() { return level; }

std::string written_to(const std::ostringstream& out) {
  Target& t = target();
  if (t.out != &out) return out.str();
  std::lock_guard lock(t.streams_mutex);
  return out.str();
}

bool OnChange::changed(std::string_view state) {
  std::lock_guard lock(mutex_);
  if (last_ == state) return false;
  last_ = std::string(state);
  return true;
}

bool enabled(Level l, std::string_view logger_name) {
  if (!logger_name.empty() && target().library_policy == LibraryLines::WarningsOnly)
    return static_cast<int>(l) >= static_cast<int>(Level::Warning);
  return static_cast<int>(l) >= static_cast<int>(level.load());
}

void write(Level l, std::string_view logger_name, std::string_view message) {
  if (!enabled(l, logger_name)) return;
  try {
    for (;;) {
      Target& t = target();
      spdlog::memory_buf_t line;
      format_line(t, l, logger_name, message, line);
      if (t.cuts_long_lines) cut_to_one_write(line);
      if (!t.out) {
        if (!held.holding) {
          write_whole(STDOUT_FILENO, line.data(), line.size());
          return;
        }
        if (held.lines.size() + line.size() > PIPE_BUF) held.write_out();
        held.lines.append(line.data(), line.size());
        return;
      }
      std::lock_guard lock(t.streams_mutex);
      // A stream replaced since may be gone with its owner (see configure).
      if (current.load() != &t) continue;
      t.out->write(line.data(), static_cast<std::streamsize>(line.size()));
      t.out->flush();
      return;
    }
  } catch (...) {
    // Logging never fails towards the caller.
  }
}

void hold_lines() { held.holding = true; }

void release_lines() {
  held.holding = false;
  if (!held.lines.empty()) held.write_out();
}

void error_with_trace(std::string_view line, const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                              &std::free);
  error("{}\n{}: {}", line, status == 0 ? demangled.get() : mangled, failure.what());
}

}  // namespace quillet::logging
