#include "platform/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>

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

std::mutex mutex;
std::shared_ptr<spdlog::logger> logger;
std::string service_name;  // shown when not empty
std::atomic<Level> level{Level::Info};
std::atomic<LibraryLines> library_policy{LibraryLines::Same};

void install(Level new_level, std::ostream& out, const std::string& name_prefix) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out, true);
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %v");
  sink->set_formatter(std::move(formatter));
  auto l = std::make_shared<spdlog::logger>("quillet", sink);
  l->set_level(spdlog::level::trace);
  logger = std::move(l);
  service_name = name_prefix;
  level = new_level;
}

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
  std::lock_guard lock(mutex);
  install(new_level, out ? *out : std::cout, name_prefix);
  library_policy = library_lines;
}

Level current_level() { return level; }

bool enabled(Level l, std::string_view logger_name) {
  if (!logger_name.empty() && library_policy == LibraryLines::WarningsOnly)
    return static_cast<int>(l) >= static_cast<int>(Level::Warning);
  return static_cast<int>(l) >= static_cast<int>(level.load());
}

void write(Level l, std::string_view logger_name, std::string_view message) {
  if (!enabled(l, logger_name)) return;
  try {
    std::lock_guard lock(mutex);
    if (!logger) install(level, std::cout, {});
    if (service_name.empty())
      logger->log(to_spdlog(l), "{}", message);
    else
      logger->log(to_spdlog(l), "{}: {}", logger_name.empty() ? std::string_view(service_name) : logger_name, message);
  } catch (...) {
    // Logging never fails towards the caller.
  }
}

void error_with_trace(std::string_view line, const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                              &std::free);
  error("{}\n{}: {}", line, status == 0 ? demangled.get() : mangled, failure.what());
}

}  // namespace quillet::logging
