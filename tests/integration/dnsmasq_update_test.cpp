// A box updated in place from the release before broadcast DHCP answers:
// dnsmasq runs the older file, whose unicast answer to a stranger's
// DISCOVER naming a customer's MAC writes that MAC beside the address the
// stranger asks for. The real admin, portal and session programs start in
// any order, with dnsmasq's restarts refused for a while; the door is
// closed once dnsmasq runs this release's file and no entry of the box
// names the customer's MAC.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dnsmasq_daemon.h"
#include "dnsmasq_writer/dnsmasq_writer.h"
#include "fake_commands.h"
#include "fw_conf/fw_conf.h"
#include "netns.h"
#include "platform/command.h"
#include "platform/db.h"
#include "platform/read_file.h"
#include "previous_release_rules.h"
#include "remote_units/remote_units.h"
#include "running_program.h"
#include "sandbox.h"
#include "state_db/state_db.h"
#include "tree_paths.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using testkit::RunningProgram;
using testkit::wait_until;
using Clock = std::chrono::steady_clock;

const std::string BOX_IP = "10.0.10.1";
const std::string VICTIM_MAC = "02:00:00:00:07:31";
const std::string STRANGER_MAC = "02:00:00:00:07:35";
// The pool address the stranger asks for in the customer's name.
const std::string FORGED_IP = "10.0.10.140";

const char* const ADMIN = QUILLET_ADMIN_PROGRAM;
const char* const PORTAL = QUILLET_PORTAL_PROGRAM;
const char* const SESSION = QUILLET_SESSION_PROGRAM;

const std::string REFUSED = "Job for dnsmasq.service failed.\n";

class UpdatedDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db()->close();
    remote_units::init();
    // The shortest idle time: a session pass every 5 s.
    {
      auto conn = db::open_db(false);
      conn->execute("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES ('session_idle_timeout_s', '15', 0)");
      conn->commit();
    }
    // A fixed address: a bridge that took its ports' lowest would change
    // it as devices join, and the kernel empties the neighbour table then.
    for (const command::Argv& argv :
         {command::Argv{"/usr/sbin/ip", "link", "add", "eth1", "address", "02:00:00:00:10:01", "type", "bridge"},
          command::Argv{"/usr/sbin/ip", "addr", "add", BOX_IP + "/24", "dev", "eth1"},
          command::Argv{"/usr/sbin/ip", "link", "set", "eth1", "up"}}) {
      const auto r = command::run(argv, 10s);
      ASSERT_TRUE(r.ok()) << r.err;
    }
    std::ofstream(fw_conf::MANAGED_PATH) << testkit::rules_before_output_chain();
    ASSERT_TRUE(command::run({"/usr/sbin/nft", "-f", fw_conf::MANAGED_PATH}, 10s).ok());
    // It ignores pings, so that dnsmasq offers it the address it asks for.
    testkit::join_bridge("stranger", STRANGER_MAC, "10.0.10.35/24");
    ASSERT_EQ(testkit::run_in_netns("stranger", {"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}), 0);
    dnsmasq_ = std::make_unique<testkit::Dnsmasq>();
    dnsmasq_->restarted_by_systemctl();
    // The stranger's DISCOVER naming the customer, every 0.5 s throughout.
    forger_ = std::thread([this] {
      while (!stop_forging_) {
        testkit::send_dhcp_message("stranger", BOX_IP,
                                   {.type = 1, .chaddr = VICTIM_MAC, .client_id = "01:02:00:00:00:08:99",
                                    .requested_ip = FORGED_IP});
        std::this_thread::sleep_for(500ms);
      }
    });
  }

  void TearDown() override {
    programs_.clear();
    stop_forging_ = true;
    if (forger_.joinable()) forger_.join();
  }

  // The box as the update finds it: dnsmasq on the older file (running
  // or not), the entry its answer wrote in place, no restart owed.
  void updated(bool dnsmasq_running) {
    programs_.clear();
    testkit::fake_reset();
    dnsmasq_->stop();
    std::ofstream(dnsmasq_writer::MANAGED_PATH) << read_file(testkit::source_path("tests/support/older-release-files/dnsmasq.conf"));
    dnsmasq_->start();
    old_file_starts_ = dnsmasq_->starts();
    ASSERT_TRUE(wait_until([&] { return victim_named(); })) << dnsmasq_->log();
    if (!dnsmasq_running) dnsmasq_->stop();
  }

  bool victim_named() const {
    const auto r = command::run({"/usr/sbin/ip", "-4", "neigh", "show", "dev", "eth1"}, 10s);
    return r.out.find(VICTIM_MAC) != std::string::npos;
  }

  // dnsmasq runs this release's file, started since the older one, and no
  // entry names the customer's MAC (the stranger goes on asking).
  bool door_closed() const {
    return read_file(dnsmasq_writer::MANAGED_PATH).find("\ndhcp-broadcast\n") != std::string::npos &&
           dnsmasq_->running() && dnsmasq_->starts() > old_file_starts_ && !victim_named();
  }

  // Waits until the door is closed, at most limit from since; then checks
  // that it stays closed once dnsmasq has answered the stranger twice more.
  void expect_closed_within(Clock::time_point since, std::chrono::seconds limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - since));
    const bool closed = wait_until([&] { return door_closed(); }, left);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    EXPECT_TRUE(closed) << "after " << after.count() << " ms\n" << outputs() << dnsmasq_->log();
    if (!closed) return;
    const auto offers = [&] {
      return testkit::occurrences(dnsmasq_->log(), "DHCPOFFER(eth1) " + FORGED_IP + " " + VICTIM_MAC);
    };
    const std::size_t answered = offers();
    EXPECT_TRUE(wait_until([&] { return offers() >= answered + 2; })) << dnsmasq_->log();
    EXPECT_TRUE(door_closed()) << outputs();
  }

  void start(const char* program) {
    programs_.push_back(std::make_unique<RunningProgram>(testkit::build_path(program)));
  }

  std::string outputs() const {
    std::string out;
    for (const auto& program : programs_) out += program->output() + "----\n";
    return out;
  }

  std::unique_ptr<testkit::Dnsmasq> dnsmasq_;
  std::vector<std::unique_ptr<RunningProgram>> programs_;
  std::size_t old_file_starts_ = 0;
  std::thread forger_;
  std::atomic<bool> stop_forging_{false};
};

// How many of the programs logged that they restarted dnsmasq on this
// release's file.
std::size_t restarts_logged(const std::vector<std::unique_ptr<RunningProgram>>& programs) {
  std::size_t n = 0;
  for (const auto& program : programs)
    n += testkit::occurrences(program->output(), "dnsmasq restarted on this release's file; neighbour entries "
                                                 "flushed on: eth1");
  return n;
}

// Whichever service starts first brings dnsmasq to this release's file,
// the session starting a minute late (the session first is the portal's
// updated-box test).
TEST_F(UpdatedDoor, TheFirstServiceToStartClosesTheDoor) {
  struct Order {
    const char* name;
    std::vector<const char*> first;
  };
  const Order orders[] = {
      {"the admin first", {ADMIN}},
      {"the portal first", {PORTAL}},
      {"the session a minute late", {ADMIN, PORTAL}},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    ASSERT_NO_FATAL_FAILURE(updated(true));
    const auto started = Clock::now();
    for (const char* program : order.first) start(program);
    expect_closed_within(started, 20s);
    EXPECT_EQ(restarts_logged(programs_), 1u) << outputs();
  }
}

// The first restarts are refused, with the older dnsmasq left running or
// stopped and failing to start: the restart stays owed, the session tries
// it again at its passes, and the one that succeeds flushes the entry.
TEST_F(UpdatedDoor, ARefusedRestartIsTriedAgainUntilDnsmasqRunsThisReleasesFile) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "dnsmasq left running" : "dnsmasq stopped, its start failing");
    ASSERT_NO_FATAL_FAILURE(updated(running));
    // More refusals than the services' starts make: a session pass must
    // try again.
    testkit::fake_reply("systemctl", {"restart", "dnsmasq"}, {.exit_code = 1, .err = REFUSED}, 4);
    const auto started = Clock::now();
    for (const char* program : {ADMIN, PORTAL, SESSION}) start(program);
    expect_closed_within(started, 30s);
    const auto calls = testkit::fake_calls("systemctl");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::vector<std::string>{"restart", "dnsmasq"}), 5);
    EXPECT_EQ(restarts_logged(programs_), 1u) << outputs();
  }
}

// The session wrote this release's file, its restarts were refused and it
// stopped: the older dnsmasq answered on, and its entry stays. The
// operator's save restarts dnsmasq, and the flush follows.
TEST_F(UpdatedDoor, TheOperatorsSaveAfterARefusedRestartFlushes) {
  ASSERT_NO_FATAL_FAILURE(updated(true));
  testkit::fake_reply("systemctl", {"restart", "dnsmasq"}, {.exit_code = 1, .err = REFUSED});
  start(SESSION);
  ASSERT_TRUE(programs_.back()->wait_for("presence/pause pass every")) << outputs();
  programs_.clear();
  testkit::fake_reset();
  ASSERT_NE(read_file(dnsmasq_writer::MANAGED_PATH).find("\ndhcp-broadcast\n"), std::string::npos);
  ASSERT_TRUE(wait_until([&] { return victim_named(); })) << dnsmasq_->log();

  const auto saved = Clock::now();
  EXPECT_TRUE(dnsmasq_writer::write_and_reload().ok);
  // The entry the older file's last answer wrote is gone with the save.
  EXPECT_FALSE(victim_named()) << command::run({"/usr/sbin/ip", "neigh", "show", "dev", "eth1"}, 10s).out;
  expect_closed_within(saved, 10s);
}

}  // namespace
}  // namespace quillet
