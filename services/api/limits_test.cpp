// The places of the service, without sockets: counts, the order of
// refusals, and what each logs.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/admission.h"
#include "log_capture.h"
#include "platform/clock.h"

namespace quillet::quillet_api {
namespace {

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    clock::set_monotonic_source([this] { return now; });
    clock::set_now_source([this] { return std::chrono::duration_cast<std::chrono::seconds>(now).count(); });
  }
  void TearDown() override {
    clock::set_monotonic_source({});
    clock::set_now_source({});
  }
  std::chrono::nanoseconds now{std::chrono::hours(1)};
  testkit::LogCapture log;
};

std::string peer(std::size_t n) { return "10.0.10." + std::to_string(n); }

TEST_F(Limits, EveryPlaceIsGivenBackAndALoginLeavesTheWaitingShare) {
  Admission admission;
  std::vector<Admission::Slot> slots;
  // Sixteen waiting, four per address; the seventeenth waits in vain.
  for (std::size_t i = 0; i < MAX_WAITING_FOR_LOGIN; ++i) {
    auto slot = admission.admit(peer(i / MAX_PER_PEER));
    ASSERT_TRUE(slot) << i;
    slots.push_back(std::move(*slot));
  }
  EXPECT_FALSE(admission.admit(peer(99)));
  // Logged-in connections fill the rest, up to the whole.
  for (auto& slot : slots) slot.logged_in("");
  for (std::size_t i = MAX_WAITING_FOR_LOGIN; i < MAX_CONNECTIONS; ++i) {
    auto slot = admission.admit(peer(i / MAX_PER_PEER));
    ASSERT_TRUE(slot) << i;
    slot->logged_in("");
    slots.push_back(std::move(*slot));
  }
  EXPECT_EQ(admission.open_connections(), MAX_CONNECTIONS);
  EXPECT_FALSE(admission.admit(peer(99)));
  slots.pop_back();
  EXPECT_EQ(admission.open_connections(), MAX_CONNECTIONS - 1);
  EXPECT_FALSE(admission.admit(peer(0))) << "its address still holds four";
  EXPECT_TRUE(admission.admit(peer(99)));
  EXPECT_EQ(admission.open_connections(), MAX_CONNECTIONS - 1) << "the refused and the ended took nothing";
  slots.clear();
  EXPECT_EQ(admission.open_connections(), 0u);
  // Its places are back: four again.
  for (std::size_t i = 0; i < MAX_PER_PEER; ++i) slots.push_back(admission.admit(peer(0)).value());
}

constexpr const char* UNIT_MAC = "02:00:00:00:11:02";

// Fills the waiting share from other addresses.
std::vector<Admission::Slot> fill_share(Admission& admission) {
  std::vector<Admission::Slot> slots;
  for (std::size_t i = 0; i < MAX_WAITING_FOR_LOGIN; ++i) slots.push_back(admission.admit(peer(i / 2)).value());
  return slots;
}

TEST_F(Limits, AUnitThatLoggedInWaitsOutsideTheShareForAWeek) {
  Admission admission;
  const std::string unit = peer(200);
  const auto mac_is = [](std::string mac) { return [mac] { return mac; }; };
  admission.admit(unit, mac_is(UNIT_MAC)).value().logged_in(UNIT_MAC);
  auto slots = fill_share(admission);
  EXPECT_FALSE(admission.admit(peer(99)));
  EXPECT_FALSE(admission.admit(unit, mac_is("02:00:00:00:99:99"))) << "its address from another device";
  EXPECT_FALSE(admission.admit(unit)) << "its address with no MAC seen";
  // Its own few places, and no more.
  for (std::size_t i = 0; i < MAX_PER_PEER; ++i) slots.push_back(admission.admit(unit, mac_is(UNIT_MAC)).value());
  EXPECT_FALSE(admission.admit(unit, mac_is(UNIT_MAC)));
  while (slots.size() > MAX_WAITING_FOR_LOGIN) slots.pop_back();
  // A login from it a day later keeps it known a week from then.
  now += std::chrono::hours(24);
  admission.admit(unit, mac_is(UNIT_MAC)).value().logged_in(UNIT_MAC);
  now += KNOWN_UNIT_MEMORY - std::chrono::seconds(1);
  EXPECT_TRUE(admission.admit(unit, mac_is(UNIT_MAC)));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(admission.admit(unit, mac_is(UNIT_MAC))) << "forgotten: it waits in the full share like anyone";
  slots.pop_back();
  EXPECT_TRUE(admission.admit(unit, mac_is(UNIT_MAC)));
}

// The records a new service starts from: a unit recorded within the week is
// known at once, with the MAC it was recorded with; one recorded longer ago,
// or seen on loopback (no MAC), is known only as what it was.
TEST_F(Limits, RecordedUnitsAreKnownFromTheStart) {
  const std::int64_t today = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  const std::int64_t week = std::chrono::duration_cast<std::chrono::seconds>(KNOWN_UNIT_MEMORY).count();
  Admission admission({{peer(200), UNIT_MAC, 11, today - week + 1, false},
                       {peer(201), UNIT_MAC, 11, today - week, false},
                       {"127.0.5.1", "", 10, today, false}});
  auto slots = fill_share(admission);
  EXPECT_TRUE(admission.admit(peer(200), [] { return std::string(UNIT_MAC); }));
  EXPECT_FALSE(admission.admit(peer(200), [] { return std::string("02:00:00:00:99:99"); }));
  EXPECT_FALSE(admission.admit(peer(201), [] { return std::string(UNIT_MAC); })) << "recorded over a week ago";
  EXPECT_TRUE(admission.admit("127.0.5.1"));
  EXPECT_FALSE(admission.admit("127.0.5.1", [] { return std::string(UNIT_MAC); }));
}

TEST_F(Limits, EachRefusalSaysWhyOncePerAddressAndMinute) {
  Admission admission;
  std::vector<Admission::Slot> slots;
  for (std::size_t i = 0; i < MAX_WAITING_FOR_LOGIN; ++i) slots.push_back(admission.admit(peer(i / 4)).value());
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(admission.admit(peer(0)));
    EXPECT_FALSE(admission.admit(peer(50)));
  }
  now += std::chrono::seconds(59);
  EXPECT_FALSE(admission.admit(peer(0)));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(admission.admit(peer(0)));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARNING api: 10.0.10.0 has 4 connections open, closing another",
                             "WARNING api: 16 connections waiting for a login, closing 10.0.10.50",
                             "WARNING api: 10.0.10.0 has 4 connections open, closing another",
                         }));
}

}  // namespace
}  // namespace quillet::quillet_api
