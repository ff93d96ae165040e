#pragma once

// Shared pieces of the monitoring tests: fixture trees for /proc and /sys,
// a monotonic clock the test moves by hand, and real HTB classes with known
// byte counters.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"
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

// An HTB tree on dev (the root class 1:1 and its default class 1:ffff)
// whose classes take the IPv4 packets sent to their addresses.
class HtbClasses {
 public:
  // Bytes one datagram of send() puts into its class: Ethernet, IP and UDP
  // headers (42 bytes) and the payload.
  static constexpr std::size_t DATAGRAM_BYTES = 1000;

  explicit HtbClasses(std::string dev) : dev_(std::move(dev)) {
    tc({"qdisc", "add", "dev", dev_, "root", "handle", "1:", "htb", "default", "ffff"});
    add_class("1:1", "1:");
    add_class("1:ffff", "1:1");
  }
  // A class that nothing is sent to.
  void add_class(const std::string& id, const std::string& parent = "1:1") {
    tc({"class", "add", "dev", dev_, "parent", parent, "classid", id, "htb", "rate", "1gbit", "burst", "1mb",
        "cburst", "1mb"});
  }
  // A class taking the packets to ip, which answers at a fixed MAC.
  void add(const std::string& id, const std::string& ip) {
    add_class(id);
    tc({"filter", "add", "dev", dev_, "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip", "dst",
        ip + "/32", "flowid", id});
    testkit::plant_neighbour(ip, "02:00:00:00:00:01", dev_);
  }

  // datagrams × DATAGRAM_BYTES into the class of ip; the class has counted
  // them when this returns (its burst covers them, nothing waits).
  static void send(const std::string& ip, int datagrams) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    const std::string payload(DATAGRAM_BYTES - 42, 'x');
    for (int i = 0; i < datagrams; ++i)
      EXPECT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(payload.size()));
    ::close(fd);
  }

 private:
  static void tc(const std::vector<std::string>& args) {
    command::Argv argv{"/usr/sbin/tc"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = command::run(argv, std::chrono::seconds(10));
    if (!r.ok()) throw std::runtime_error("tc " + args[0] + " failed: " + r.err + r.error);
  }
  std::string dev_;
};

}  // namespace quillet::quillet_admin::testing
