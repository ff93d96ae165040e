/*
 * Finds a service's directories from its own executable and reads its settings from the
 * environment on each call, caching nothing.
 */
#include "web/service_env.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "platform/text.h"

namespace quillet::web {

namespace fs = std::filesystem;

ServiceDirs service_dirs_at(const fs::path& service_dir) {
  return {service_dir, service_dir / "templates", service_dir / "static"};
}

// /proc/self/exe is Linux's link to the running executable, so the working directory plays no
// part.
ServiceDirs service_dirs() { return service_dirs_at(fs::canonical("/proc/self/exe").parent_path()); }

int port_from_env(const char* name, int fallback) {
  const char* raw = std::getenv(name);
  if (!raw) return fallback;
  const auto value = text::read_int(raw);
  // The range test keeps the cast below exact: 2147483648 throws instead of wrapping.
  if (!value || !value->fits || value->value < INT32_MIN || value->value > INT32_MAX)
    throw std::invalid_argument(std::string(name) + " is not an integer: " + text::quote(raw));
  return static_cast<int>(value->value);
}

std::string server_log_level() {
  const char* raw = std::getenv("QUILLET_LOG_LEVEL");
  // A variable set to the empty text does not become "info".
  return text::to_lower(raw ? raw : "info");
}

}  // namespace quillet::web
