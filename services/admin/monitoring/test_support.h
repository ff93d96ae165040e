#pragma once

// Shared pieces of the monitoring tests: fixture trees for /proc and /sys,
// tools put first on PATH, and a monotonic clock the test moves by hand.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/clock.h"
#include "sandbox.h"

namespace quillet::quillet_admin::testing {

namespace fs = std::filesystem;

// A fresh directory standing for "/" of the readers.
inline std::string fixture_root() {
  static int n = 0;
  const fs::path root = fs::path(testkit::scratch_dir()) / ("root-" + std::to_string(++n));
  fs::create_directories(root);
  return root.string();
}

// Writes content to the absolute path below root.
inline void put(const std::string& root, const std::string& absolute, const std::string& content) {
  const fs::path file = fs::path(root) / absolute.substr(1);
  fs::create_directories(file.parent_path());
  std::ofstream(file) << content;
}

// A shell script named tool in a directory put first on PATH.
inline void path_tool(const std::string& tool, const std::string& script) {
  const fs::path bin = fs::path(testkit::scratch_dir()) / "bin";
  fs::create_directories(bin);
  const fs::path file = bin / tool;
  std::ofstream(file) << "#!/bin/sh\n" << script << "\n";
  fs::permissions(file, fs::perms::owner_all);
  const std::string path = std::getenv("PATH");
  if (!path.starts_with(bin.string() + ":")) ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
}

// Monotonic time set by the test, in seconds.
class ManualMonotonic {
 public:
  ManualMonotonic() {
    clock::set_monotonic_source([this] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds_));
    });
  }
  ~ManualMonotonic() { clock::set_monotonic_source({}); }
  void set(double seconds) { seconds_ = seconds; }
  void advance(double seconds) { seconds_ += seconds; }

 private:
  double seconds_ = 1000.0;
};

// Messages of one level, each "LEVEL message".
inline std::vector<std::string> at_level(const testkit::LogCapture& log, const std::string& level) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.rfind(level + " ", 0) == 0) out.push_back(line);
  return out;
}

// tc stands in through PATH and prints, for each device, the classes the
// test set with their byte counters; a device without classes fails.
class FakeTcCounters {
 public:
  FakeTcCounters() : dir_(fs::path(testkit::scratch_dir()) / "tc-classes") {
    fs::create_directories(dir_);
    path_tool("tc", "cat '" + dir_.string() + "'/\"$5\" 2>/dev/null || exit 1");
  }
  void set(const std::string& dev, const std::map<std::string, std::int64_t>& classes) {
    std::ofstream out(dir_ / dev);
    for (const auto& [id, bytes] : classes)
      out << "class htb " << id << " parent 1:1 prio 0 rate 8Kbit ceil 5Mbit burst 1600b cburst 1600b\n"
          << " Sent " << bytes << " bytes 10 pkt (dropped 0, overlimits 0 requeues 0)\n";
  }
  void fail(const std::string& dev) { fs::remove(dir_ / dev); }

 private:
  fs::path dir_;
};

}  // namespace quillet::quillet_admin::testing
