#pragma once

// dnsmasq daemonised in the sandbox on the managed file and the box's lease
// file, as the box runs it, its log in a file of its own; stopped when the
// test ends. The test that includes it links dnsmasq_writer.

#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fake_commands.h"
#include "fake_commands_internal.h"
#include "platform/command.h"
#include "platform/read_file.h"
#include "running_program.h"
#include "sandbox.h"
#include "settings_store/settings_store.h"

namespace quillet::testkit {

class Dnsmasq {
 public:
  Dnsmasq() {
    settings_store::set_value("walled_garden_enabled", false);
    std::filesystem::create_directories("/etc/dnsmasq.d");
    std::filesystem::create_directories(std::filesystem::path(dnsmasq_writer::LEASE_FILE).parent_path());
    EXPECT_TRUE(dnsmasq_writer::write_only().ok);
    start();
  }
  ~Dnsmasq() { stop(); }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  void start() {
    const auto r = command::run(argv(), std::chrono::seconds(10));
    EXPECT_TRUE(r.ok()) << r.err;
  }
  void stop() {
    if (!std::filesystem::exists(pid_file_)) return;
    const int pid = std::atoi(read_file(pid_file_).c_str());
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
    std::filesystem::remove(pid_file_);
  }

  // From now on "systemctl restart dnsmasq", once the recording fake has
  // answered it, restarts this daemon as the box's unit does (a stopped
  // one starts); a refusal of the fake leaves it as it is.
  void restarted_by_systemctl() {
    const std::string dir = scratch_dir() + "/dnsmasq-unit";
    std::filesystem::create_directories(dir);
    std::string start_line = "exec";
    for (const auto& arg : argv()) start_line += " " + arg;
    std::ofstream(dir + "/systemctl") << "#!/bin/sh\n"
                                      << FAKE_BIN_DIR << "/systemctl \"$@\" || exit\n"
                                      << "[ \"$*\" = 'restart dnsmasq' ] || exit 0\n"
                                      << "if pid=$(cat " << pid_file_ << " 2>/dev/null) &&\n"
                                      << "   kill $pid 2>/dev/null; then\n"
                                      << "  while kill -0 $pid 2>/dev/null; do sleep 0.1; done\n"
                                      << "fi\n"
                                      << start_line << "\n";
    chmod((dir + "/systemctl").c_str(), 0755);
    setenv("PATH", (dir + ":" + std::getenv("PATH")).c_str(), 1);
    fakes_behind(dir);
  }
  bool running() const {
    if (!std::filesystem::exists(pid_file_)) return false;
    const int pid = std::atoi(read_file(pid_file_).c_str());
    return pid > 0 && ::kill(pid, 0) == 0;
  }
  // How many times the daemon started on the managed file.
  std::size_t starts() const { return occurrences(log(), "]: started, version"); }

  std::string log() const { return read_file(log_file_); }
  // Waits until dnsmasq has logged text (e.g. "DHCPOFFER(eth1) 10.0.10.150
  // 02:00:..."): it logs a reply as it makes it, before it sends it.
  bool logged(const std::string& text) const {
    return wait_until([&] { return log().find(text) != std::string::npos; });
  }

 private:
  command::Argv argv() const {
    return {"dnsmasq", std::string("--conf-file=") + dnsmasq_writer::MANAGED_PATH, "--pid-file=" + pid_file_,
            std::string("--dhcp-leasefile=") + dnsmasq_writer::LEASE_FILE, "--log-facility=" + log_file_,
            "--user=root", "--group=root"};
  }

  std::string pid_file_ = scratch_dir() + "/dnsmasq.pid";
  std::string log_file_ = scratch_dir() + "/dnsmasq.log";
};

}  // namespace quillet::testkit
