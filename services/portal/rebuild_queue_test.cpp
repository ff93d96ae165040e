#include "portal/rebuild_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "fw_conf/fw_conf.h"
#include "log_capture.h"
#include "netns.h"
#include "platform/command.h"
#include "portal/rule_file_watch.h"
#include "remote_units/remote_units.h"
#include "sandbox.h"
#include "state_db/state_db.h"

namespace quillet::quillet_portal {
namespace {

using namespace std::chrono_literals;

// A rebuild that takes a while and records how many ran, and how many at once.
struct SlowRebuild {
  std::atomic<int> runs{0}, inside{0}, most{0};
  void operator()() {
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(100ms);
    --inside;
    ++runs;
  }
};

TEST(RebuildQueue, RequestsDuringARebuildCoalesceIntoOneMore) {
  SlowRebuild rebuild;
  RebuildQueue queue([&] { rebuild(); });
  queue.request();
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 5; ++i) queue.request();
  queue.wait_idle();
  EXPECT_EQ(rebuild.runs, 2);
  EXPECT_EQ(rebuild.most, 1);

  // Once idle, a request starts a rebuild of its own.
  queue.request();
  queue.wait_idle();
  EXPECT_EQ(rebuild.runs, 3);
}

TEST(RebuildQueue, TheStartUpRebuildWaitsForARunningOneAndPassesItsErrorOn) {
  SlowRebuild rebuild;
  std::atomic<bool> fail{false};
  RebuildQueue queue([&] {
    rebuild();
    if (fail) throw std::runtime_error("tc missing");
  });
  queue.request();
  std::this_thread::sleep_for(20ms);
  queue.run_here();  // waits for the running one, then runs on this thread
  EXPECT_EQ(rebuild.runs, 2);
  EXPECT_EQ(rebuild.most, 1);

  fail = true;
  std::thread signal([&] {
    std::this_thread::sleep_for(20ms);
    queue.request();  // arrives during the start-up rebuild
  });
  testkit::LogCapture log;
  EXPECT_THROW(queue.run_here(), std::runtime_error);
  signal.join();
  queue.wait_idle();
  EXPECT_EQ(rebuild.runs, 4);
  EXPECT_EQ(rebuild.most, 1);
  // The queued rebuild ran on its own thread, whose failure is only logged.
  EXPECT_TRUE(log.contains("WARNING bandwidth reload failed: tc missing")) << log.text();
}

// The portal stops while a reload runs: the queue's destruction waits for
// the reload thread, which never works on freed state.
TEST(RebuildQueue, DestructionJoinsTheReloadThread) {
  std::atomic<bool> release{false}, ended{false};
  auto queue = std::make_unique<RebuildQueue>([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    ended = true;
  });
  queue->request();
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release = true;
  });
  queue.reset();
  EXPECT_TRUE(ended);
  releaser.join();
}

// The watch's look: a kernel that runs the rule file as the portal loaded
// it asks for nothing, a file of another text in place is written alone,
// and the same file loaded by anything else asks for one rebuild.
TEST(RuleFileWatch, AsksForARebuildOnlyWhenTheKernelDoesNotRunTheRules) {
  if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
  state_db::init_db()->close();
  remote_units::init();
  testkit::add_veth("eth1", "eth1-p");
  ASSERT_TRUE(fw_conf::write_and_reload().ok);
  std::atomic<int> runs{0};
  RebuildQueue rebuilds([&] { ++runs; });

  EXPECT_FALSE(_rule_file_watch_pass(rebuilds));
  std::ofstream(fw_conf::MANAGED_PATH) << "# another release's rule file\n";
  EXPECT_FALSE(_rule_file_watch_pass(rebuilds));
  EXPECT_EQ(fw_conf::deployed()->file, true);
  rebuilds.wait_idle();
  EXPECT_EQ(runs, 0);

  ASSERT_TRUE(command::run({"/usr/sbin/nft", "-f", fw_conf::MANAGED_PATH}, 10s).ok());
  EXPECT_TRUE(_rule_file_watch_pass(rebuilds));
  rebuilds.wait_idle();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace quillet::quillet_portal
