#pragma once

// Test-only stand-ins for the system's tools. Every mount here happens in
// the test process's private mount namespace and vanishes when it exits.

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "sandbox.h"

namespace quillet::fw_test {

// /usr/sbin (and so /sbin) becomes empty: nft and ip are missing.
inline void hide_sbin() {
  if (mount("tmpfs", "/usr/sbin", "tmpfs", 0, "mode=0755") != 0)
    throw std::runtime_error(std::string("hide /usr/sbin: ") + std::strerror(errno));
}

// Puts a file with content and mode over tool (following a symlink).
inline void cover_tool(const std::string& tool, const std::string& content, mode_t mode) {
  static int n = 0;
  const std::string path = testkit::scratch_dir() + "/tool-" + std::to_string(++n);
  std::ofstream(path) << content;
  chmod(path.c_str(), mode);
  if (mount(path.c_str(), tool.c_str(), nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("cover " + tool + ": " + std::strerror(errno));
}

// A shell script standing in for tool.
inline void fake_tool(const std::string& tool, const std::string& script) {
  cover_tool(tool, "#!/bin/sh\n" + script + "\n", 0755);
}

}  // namespace quillet::fw_test
