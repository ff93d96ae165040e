#pragma once

// A made-up /sys/class/net for one test process: tmpfs over the kernel's
// directory in the sandbox's private mount namespace, so attribute values
// that no veth can show (USB adapters, drivers, odd speeds, large counters)
// are read through the real paths.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "sandbox.h"

namespace quillet::device_census::testing {

namespace fs = std::filesystem;

inline void mount_tmpfs(const std::string& dir) {
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0)
    throw std::runtime_error("mount tmpfs on " + dir + ": " + std::strerror(errno));
}

inline void fake_sys_net() { mount_tmpfs("/sys/class/net"); }

// An interface directory with these attribute files (relative paths allowed,
// "statistics/rx_bytes").
inline void fake_iface(const std::string& name, const std::map<std::string, std::string>& attrs = {}) {
  const fs::path dir = fs::path("/sys/class/net") / name;
  fs::create_directories(dir);
  for (const auto& [attr, value] : attrs) {
    fs::create_directories((dir / attr).parent_path());
    std::ofstream(dir / attr) << value;
  }
}

// Gives the interface a device directory at device_path (under the test's
// scratch directory) bound to driver.
inline void fake_device(const std::string& name, const std::string& device_path, const std::string& driver) {
  const fs::path device = fs::path(testkit::scratch_dir()) / "devices" / device_path;
  fs::create_directories(device);
  fs::create_directory_symlink("../../../bus/" + driver, device / "driver");
  fs::create_directory_symlink(device, fs::path("/sys/class/net") / name / "device");
}

}  // namespace quillet::device_census::testing
