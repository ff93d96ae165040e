#pragma once

// Where this build's programs and the checkout's files are. Tests name them
// relative to the build or source tree (so a checkout cloned elsewhere
// compiles to the same objects and hits the compiler cache) and find the
// trees at run time from the running test binary's own place in the build.

#include <string>

namespace quillet::testkit {

// The build tree holding the running binary: the nearest directory above it
// with a CMakeCache.txt.
const std::string& build_dir();
// The source tree that build was configured from (its CMAKE_HOME_DIRECTORY).
const std::string& source_dir();

std::string build_path(const std::string& relative);
std::string source_path(const std::string& relative);

}  // namespace quillet::testkit
