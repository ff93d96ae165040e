#pragma once

// What a web service program reads about itself at load: where its pages
// are, and the port and server log level its environment gives.

#include <filesystem>
#include <string>

namespace quillet::web {

struct ServiceDirs {
  std::filesystem::path service_dir;
  std::filesystem::path templates_dir;
  std::filesystem::path static_dir;
};

// The directory of the running program, symbolic links resolved, with its
// "templates" and "static" directories.
ServiceDirs service_dirs();
ServiceDirs service_dirs_at(const std::filesystem::path& service_dir);

// The environment variable as a whole number, fallback when unset. Throws
// std::invalid_argument naming the variable when it is set to anything
// else (the empty text included).
int port_from_env(const char* name, int fallback);

// QUILLET_LOG_LEVEL in lower case, "info" when unset.
std::string server_log_level();

}  // namespace quillet::web
