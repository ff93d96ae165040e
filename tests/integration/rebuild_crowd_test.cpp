// The portal's data-plane rebuild (the watch's repair of a flushed chain,
// a SIGHUP) on a busy box, with the real portal and session programs: a
// crowd of phones connecting and pausing while nft and tc take 0.5 s a
// run, as on a small loaded board. The rebuild gets its turn and is done
// within seconds, the phone that stays online is billed only what it had,
// every tap is answered within the page's 8 s; and a pause answered while
// a rebuild runs is never undone by it.
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <vector>

#include "fw_rules/test_seams.h"
#include "phone_box.h"

namespace quillet {
namespace {

using namespace phone_box;

// The page gives up on a tap after this long.
constexpr double PAGE_WAIT_S = 8;

// Whether the kernel runs the rule file as the portal loads it.
bool rules_running() {
  const auto deployed = fw_conf::deployed();
  return deployed && deployed->kernel == std::optional<bool>(true);
}

// Every run of tool takes seconds longer, however many commands it carries.
void slow_tool(const std::string& tool, const std::string& seconds) {
  static int n = 0;
  const std::string real = testkit::scratch_dir() + "/slowed-" + std::to_string(++n);
  std::filesystem::copy_file(std::filesystem::canonical(tool), real);
  std::filesystem::permissions(real, std::filesystem::perms::owner_all);
  fw_test::fake_tool(tool, "sleep " + seconds + "\nexec " + real + " \"$@\"");
}

// A tap's answer and how long it took.
struct Tap {
  std::string what;
  int status = 0;
  double seconds = 0;
};

// Phones on the box's LAN bridge, each in a namespace of its own; the last
// one stays online, the others connect and pause over and over. The
// billed minute is 60 s, so the staying phone's one-minute code shows what
// its gaps billed.
class Crowd : public ::testing::Test {
 protected:
  static constexpr int PHONES = 24;
  static constexpr std::int64_t MINUTE_S = 60;

  void SetUp() override {
    if (!testkit::sandbox_active()) GTEST_SKIP() << testkit::sandbox_skip_reason();
    state_db::init_db()->close();
    client_grants::init();
    remote_units::init();
    run({"ip", "link", "add", "eth1", "address", "02:00:00:00:00:01", "type", "bridge"});
    testkit::set_address("eth1", "10.0.10.1/24");
    testkit::link_up("eth1");
    for (int i = 0; i < PHONES; ++i) testkit::join_bridge(ns(i), mac(i), address(i) + "/24");
    ASSERT_TRUE(fw_conf::write_and_reload().ok);
    for (const auto& [key, value] : {std::pair{"session_tick_interval_s", std::to_string(MINUTE_S)},
                                     {"session_idle_timeout_s", std::to_string(3 * PASS_S)}})
      sql("INSERT OR REPLACE INTO config(key, value, updated_at) VALUES (?, ?, 0)", {key, value});
    portal_ = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_PORTAL_PROGRAM));
    ASSERT_TRUE(wait_until([&] { return portal_->output().find("active grants") != std::string::npos; }, 120s))
        << portal_->output();
    ASSERT_TRUE(testkit::reachable_from_netns(ns(0), "10.0.10.1", 80)) << portal_->output();
  }

  void TearDown() override {
    stop_ = true;
    for (auto& t : loopers_) t.join();
  }

  static std::string ns(int i) { return "c" + std::to_string(i); }
  static std::string mac(int i) {
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:02:%02x", i);
    return text;
  }
  static std::string address(int i) { return "10.0.10." + std::to_string(100 + i); }
  static void run(const std::vector<std::string>& argv) {
    const auto r = command::run(argv, 10s);
    ASSERT_TRUE(r.ok()) << r.err;
  }

  // One tap of phone i, noted with its answer and time.
  Http tap(const std::string& what, int i, const std::function<Http(const std::string&)>& request) {
    const auto start = Steady::now();
    const Http answer = request(ns(i));
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    std::lock_guard lock(mutex_);
    taps_.push_back(
        {what + " of " + ns(i) + (answer.status == 200 ? "" : ": " + answer.body.dump()), answer.status, seconds});
    return answer;
  }

  // Every phone but the last connects, stays 5 to 15 s, pauses, and is back
  // 2 to 5 s later, over and over, each with its own code: a busy evening.
  void churn() {
    for (int i = 0; i + 1 < PHONES; ++i) {
      const std::string code = "CHURN" + std::to_string(i);
      sold(code, 60);
      loopers_.emplace_back([this, i, code] {
        for (int round = 0; !stop_; ++round) {
          tap("connect", i, [&](const std::string& netns) { return connect(code, netns); });
          std::this_thread::sleep_for(std::chrono::milliseconds(5000 + (i * 3331 + round * 5777) % 10000));
          if (stop_) break;
          tap("pause", i, [](const std::string& netns) { return logout(netns); });
          std::this_thread::sleep_for(std::chrono::milliseconds(2000 + (i * 1973 + round * 2633) % 3000));
        }
      });
    }
  }

  // Stops the crowd; every tap answered 200 within the page's wait.
  void expect_every_tap_answered() {
    stop_ = true;
    for (auto& t : loopers_) t.join();
    loopers_.clear();
    std::lock_guard lock(mutex_);
    int late = 0, lost = 0;
    double slowest = 0;
    for (const auto& t : taps_) {
      slowest = std::max(slowest, t.seconds);
      if (t.status == 0) ++lost;
      if (t.seconds > PAGE_WAIT_S) ++late;
      EXPECT_EQ(t.status, 200) << t.what << " after " << t.seconds << " s";
    }
    std::cout << taps_.size() << " taps, " << late << " after " << PAGE_WAIT_S << " s, " << lost
              << " unanswered, slowest " << slowest << " s\n";
    EXPECT_EQ(late, 0);
  }

  std::unique_ptr<RunningProgram> portal_;
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> loopers_;
  std::mutex mutex_;
  std::vector<Tap> taps_;
};

// The forward chain flushed three times in a row, then a SIGHUP (the
// admin's bandwidth save), among 23 phones connecting and pausing, nft and
// tc at 0.5 s a run. Each time the rules are back with the staying phone
// in the set within 20 s; its one-minute code lasts its 60 s with the rules
// running but 3 s per incident; every tap is answered within 8 s.
TEST_F(Crowd, ARebuildAmongChurningPhonesIsDoneInSecondsAndKeepsEveryTapInTime) {
  constexpr int FLUSHES = 3;
  constexpr double REPAIR_S = 20, PER_INCIDENT_S = 3;
  const int stayer = PHONES - 1;
  auto session = std::make_unique<RunningProgram>(testkit::build_path(QUILLET_SESSION_PROGRAM));
  ASSERT_TRUE(session->wait_for("billing every 60s")) << session->output();
  slow_tool("/usr/sbin/nft", "0.5");
  slow_tool("/usr/sbin/tc", "0.5");
  churn();
  OnlineMeter meter(mac(stayer), rules_running);
  sold("STAYER", 1);
  ASSERT_EQ(tap("connect", stayer, [](const std::string& netns) { return connect("STAYER", netns); }).status, 200);

  for (int flush = 0; flush < FLUSHES; ++flush) {
    SCOPED_TRACE("flush " + std::to_string(flush + 1));
    ASSERT_TRUE(wait_until([&] { return rules_running() && in_set(mac(stayer)); }, 60s)) << portal_->output();
    ASSERT_TRUE(command::run({"/usr/sbin/nft", "flush", "chain", "inet", "quillet", "forward"}, 10s).ok());
    const auto flushed = Steady::now();
    EXPECT_TRUE(wait_until([&] { return rules_running() && in_set(mac(stayer)); }, 60s)) << portal_->output();
    const double back_s = std::chrono::duration<double>(Steady::now() - flushed).count();
    std::cout << "flush " << flush + 1 << ": back after " << back_s << " s\n";
    EXPECT_LE(back_s, REPAIR_S);
  }
  const std::size_t rebuilds = testkit::occurrences(portal_->output(), "tc reconcile: re-shaped");
  const auto hup = Steady::now();
  portal_->signal(SIGHUP);
  ASSERT_TRUE(wait_until(
      [&] { return testkit::occurrences(portal_->output(), "tc reconcile: re-shaped") >= rebuilds + 2; }, 60s))
      << portal_->output();
  std::cout << "SIGHUP: rebuilt after " << std::chrono::duration<double>(Steady::now() - hup).count() << " s\n";

  EXPECT_TRUE(wait_until([&] { return status("STAYER") == "expired" && !in_set(mac(stayer)); }, 120s))
      << status("STAYER") << session->output();
  meter.stop();
  std::cout << "the staying phone: online with the rules running " << meter.lower_s() << " to " << meter.upper_s()
            << " s for its " << MINUTE_S << " s\n";
  EXPECT_GE(meter.upper_s(), MINUTE_S - (FLUSHES + 1) * PER_INCIDENT_S);
  expect_every_tap_answered();
}

// The phone pauses while a rebuild lets the devices of running codes in
// (the run held there): the pause is answered once the rebuild is done
// with the set, and the phone is out within 1 s of the answer and stays
// out after the rebuild.
TEST_F(Crowd, APauseDuringARebuildIsNeverUndoneByIt) {
  sold("PAUSER", 60);
  ASSERT_EQ(connect("PAUSER", ns(0)).status, 200);
  ASSERT_TRUE(in_set(mac(0)));
  // The rebuild's run that puts the set's entries in, in either of its forms.
  HeldTool held("/usr/sbin/nft", "add chain inet quillet client_mark'*|'add element inet quillet authorized_macs");
  const std::size_t rebuilds = testkit::occurrences(portal_->output(), "tc reconcile: re-shaped");
  portal_->signal(SIGHUP);
  ASSERT_TRUE(held.reached()) << portal_->output();
  std::atomic<bool> answered = false;
  Http answer;
  Steady::time_point answered_at;
  std::thread pausing([&] {
    answer = logout(ns(0));
    answered_at = Steady::now();
    answered = true;
  });
  ASSERT_TRUE(wait_until([&] { return answered.load(); }, 30s));
  pausing.join();
  held.release();
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(wait_until([&] { return !in_set(mac(0)); }, 1s));
  EXPECT_LE(std::chrono::duration<double>(Steady::now() - answered_at).count(), 1.0);
  ASSERT_TRUE(wait_until(
      [&] { return testkit::occurrences(portal_->output(), "tc reconcile: re-shaped") >= rebuilds + 2; }, 60s))
      << portal_->output();
  EXPECT_FALSE(in_set(mac(0))) << "the rebuild put the paused phone back";
  EXPECT_EQ(status("PAUSER"), "paused");
}

}  // namespace
}  // namespace quillet
