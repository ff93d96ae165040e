#pragma once

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace quillet::logging {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING" (also "WARN"), "ERROR", "CRITICAL" (also
// "FATAL") and "NOTSET" (every line); anything else is no level.
std::optional<Level> parse_level(std::string_view name);
std::string_view level_name(Level level);

// The one reader of QUILLET_LOG_LEVEL for every service: "INFO" when unset
// (set but empty stays empty), upper-cased, read by parse_level. Throws
// std::invalid_argument "Unknown level: '<NAME>'" when it names no level;
// each service decides what that means for it.
Level level_from_env();

// What becomes of the libraries' lines (named loggers).
enum class LibraryLines {
  Same,          // like the service's own lines
  WarningsOnly,  // WARNING and above like the service's own lines (time and level); the rest dropped
};

// Sends the process's log lines to out (stdout by default) at level:
// "YYYY-MM-DD HH:MM:SS,mmm LEVEL message". With name_prefix the lines read
// "... LEVEL name: message", name being the library logger's own name or,
// for the service's lines, name_prefix. Until configured, lines go to
// stdout at INFO. A stream given before may be freed once this returns.
void configure(Level level, std::ostream* out = nullptr, std::string name_prefix = {},
               LibraryLines library_lines = LibraryLines::Same);
Level current_level();
// What has been written so far to out, a stream given to configure(), read
// under the lock its writers take.
std::string written_to(const std::ostringstream& out);
// Whether a line of this level from this logger (empty: the service's own)
// is written at all.
bool enabled(Level level, std::string_view logger_name = {});

// Writes one line; never throws towards the caller. An empty logger name
// stands for the service's own logger.
void write(Level level, std::string_view logger_name, std::string_view message);

// Lines this thread writes to stdout from hold_lines() on wait until
// release_lines() (or until they fill a write, or the thread ends), then go
// out in order, together, each write within PIPE_BUF (a line longer than
// that is cut where stdout is a pipe or a socket, else written alone): a
// server writes what it logs for one request, its access line among them,
// at once. Lines for a stream given to configure() go out at once as ever.
void hold_lines();
void release_lines();

// A library's named logger; the service's own lines use the free functions.
class Logger {
 public:
  explicit constexpr Logger(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }

  template <class... Args>
  void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (!enabled(level, name_)) return;
    try {
      write(level, name_, fmt::format(format, std::forward<Args>(args)...));
    } catch (...) {
    }
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... a) const {
    log(Level::Debug, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) const {
    log(Level::Info, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void warning(fmt::format_string<Args...> f, Args&&... a) const {
    log(Level::Warning, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) const {
    log(Level::Error, f, std::forward<Args>(a)...);
  }
  template <class... Args>
  void critical(fmt::format_string<Args...> f, Args&&... a) const {
    log(Level::Critical, f, std::forward<Args>(a)...);
  }

 private:
  std::string_view name_;
};

// The service's own logger.
inline constexpr Logger service_logger{""};

template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... a) {
  service_logger.debug(f, std::forward<Args>(a)...);
}
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... a) {
  service_logger.info(f, std::forward<Args>(a)...);
}
template <class... Args>
void warning(fmt::format_string<Args...> f, Args&&... a) {
  service_logger.warning(f, std::forward<Args>(a)...);
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... a) {
  service_logger.error(f, std::forward<Args>(a)...);
}
template <class... Args>
void critical(fmt::format_string<Args...> f, Args&&... a) {
  service_logger.critical(f, std::forward<Args>(a)...);
}

// A state that a pass finds again and again (every few seconds, for hours)
// is logged when it changes, not each time it is found.
class OnChange {
 public:
  // Whether state differs from the one last given; it becomes the last.
  bool changed(std::string_view state);

 private:
  std::mutex mutex_;
  std::optional<std::string> last_;
};

// One error record on the service's logger for a failure that ends a
// request: line, then on a line of its own the failure's type and text
// (all the trace C++ has).
void error_with_trace(std::string_view line, const std::exception& failure);

}  // namespace quillet::logging
