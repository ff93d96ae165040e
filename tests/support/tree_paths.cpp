/*
 * Walks up from the running executable to the build tree, then takes the source directory from
 * that tree's CMake cache. Each root is looked up once and kept; a lookup that throws is tried
 * again on the next call.
 */
#include "tree_paths.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quillet::testkit {

namespace fs = std::filesystem;

const std::string& build_dir() {
  static const std::string dir = [] {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    // Starts beside the binary and stops before the root directory: for /b/tests/t it tries
    // /b/tests, then /b.
    for (fs::path dir = exe.parent_path(); dir != dir.root_path(); dir = dir.parent_path())
      if (fs::exists(dir / "CMakeCache.txt")) return dir.string();
    throw std::runtime_error("no build tree (CMakeCache.txt) above " + exe.string());
  }();
  return dir;
}

const std::string& source_dir() {
  static const std::string dir = [] {
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    std::ifstream cache(build_dir() + "/CMakeCache.txt");
    for (std::string line; std::getline(cache, line);)
      if (line.starts_with(key)) return line.substr(key.size());
    throw std::runtime_error("no CMAKE_HOME_DIRECTORY in " + build_dir() + "/CMakeCache.txt");
  }();
  return dir;
}

std::string build_path(const std::string& relative) { return build_dir() + "/" + relative; }

std::string source_path(const std::string& relative) { return source_dir() + "/" + relative; }

}  // namespace quillet::testkit
