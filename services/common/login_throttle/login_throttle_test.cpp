/*
 * Drives LoginThrottle with a hand-moved monotonic clock to check the limit, the edges of the
 * window and of the refusal, and the separation of addresses. No test sleeps: adding to now is
 * what makes time pass.
 */
#include "login_throttle/login_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/clock.h"

namespace quillet::login_throttle {
namespace {

class Throttle : public ::testing::Test {
 protected:
  void SetUp() override { clock::set_monotonic_source([this] { return now; }); }
  // The source points into the fixture, so it is removed before the fixture goes.
  void TearDown() override { clock::set_monotonic_source({}); }
  std::chrono::nanoseconds now{std::chrono::hours(1)};
  LoginThrottle throttle;
};

std::string peer(std::size_t n) { return "10.0.10." + std::to_string(n); }

TEST_F(Throttle, FiveFailuresWithinTheWindowRefuseTheAddressForAMinute) {
  const std::string guesser = peer(1);
  // One failure short of the limit.
  for (std::size_t i = 0; i + 1 < MAX_FAILED_LOGINS; ++i) EXPECT_FALSE(throttle.failed(guesser));
  // The oldest four leave the window before the fifth comes.
  now += FAILED_LOGIN_WINDOW;
  EXPECT_FALSE(throttle.failed(guesser));
  EXPECT_FALSE(throttle.refused(guesser));

  // The failure just counted is the first of five; the loop adds four more at 10 s steps, and the
  // one at i = 3 starts the refusal.
  for (std::size_t i = 0; i + 1 < MAX_FAILED_LOGINS; ++i) {
    now += std::chrono::seconds(10);
    EXPECT_EQ(throttle.failed(guesser), i + 2 == MAX_FAILED_LOGINS) << "only the fifth starts a refusal";
  }
  EXPECT_TRUE(throttle.refused(guesser));
  EXPECT_EQ(throttle.refused_for(guesser), LOGIN_REFUSAL);
  EXPECT_FALSE(throttle.refused(peer(2)));
  EXPECT_EQ(throttle.refused_for(peer(2)), std::chrono::seconds(0));
  // What is left is told in whole seconds, rounded up.
  now += std::chrono::milliseconds(1500);
  // 60 s less 1.5 s leaves 58.5 s, told as 59.
  EXPECT_EQ(throttle.refused_for(guesser), LOGIN_REFUSAL - std::chrono::seconds(1));
  // Stops one nanosecond before the end, where the address is still refused and 1 s is told.
  now += LOGIN_REFUSAL - std::chrono::milliseconds(1500) - std::chrono::nanoseconds(1);
  EXPECT_TRUE(throttle.refused(guesser));
  EXPECT_EQ(throttle.refused_for(guesser), std::chrono::seconds(1));
  now += std::chrono::nanoseconds(1);
  EXPECT_FALSE(throttle.refused(guesser));
  EXPECT_EQ(throttle.refused_for(guesser), std::chrono::seconds(0));
  // Counting starts afresh.
  EXPECT_FALSE(throttle.failed(guesser));
  EXPECT_FALSE(throttle.refused(guesser));
}

TEST_F(Throttle, EachAddressCountsItsOwnFailures) {
  // Four failures from each of many addresses refuse none of them.
  for (std::size_t n = 0; n < 64; ++n)
    for (std::size_t i = 0; i + 1 < MAX_FAILED_LOGINS; ++i) EXPECT_FALSE(throttle.failed(peer(n)));
  for (std::size_t n = 0; n < 64; ++n) EXPECT_FALSE(throttle.refused(peer(n))) << n;
  // The fifth failure for this address refuses it alone; its neighbour stays at four.
  EXPECT_TRUE(throttle.failed(peer(7)));
  EXPECT_TRUE(throttle.refused(peer(7)));
  EXPECT_FALSE(throttle.refused(peer(8)));
}

}  // namespace
}  // namespace quillet::login_throttle
