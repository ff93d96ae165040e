/*
 * Pins down the text of sizes and durations and the start of the local day. The formatter tests
 * are tables of inputs at the edges of each unit; the midnight tests replace the clock's time
 * source and the process's time zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "admin/monitoring/monitoring.h"
#include "platform/clock.h"

namespace quillet::quillet_admin {
namespace {

TEST(FmtBytes, UnitsAndRounding) {
  const std::int64_t GIB = 1073741824;
  // The unit is chosen before rounding, so one byte short of a megabyte reads "1024 KB". Ties go
  // to the even digit: 1536 is 1.5 KB and gives 2, 2560 is 2.5 KB and gives 2 as well. A negative
  // size falls through to plain bytes.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1 KB"},           {1536, "2 KB"},
      {2560, "2 KB"},      {1048575, "1024 KB"},   {1048576, "1 MB"},        {GIB - 1, "1024 MB"},
      {GIB, "1.0 GB"},     {GIB + GIB / 4, "1.2 GB"}, {GIB + GIB / 2, "1.5 GB"}, {-5, "-5 B"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(fmt_bytes(n), text) << n;
}

TEST(FmtDurationShort, DaysHoursMinutes) {
  // Once there are days the minutes are dropped: 86400 + 3661 seconds is 1d 1h 1m 1s and shows as
  // "1d 1h".
  const std::pair<double, const char*> cases[] = {
      {0, "0m"},          {59, "0m"},           {59.9, "0m"},      {60, "1m"},
      {3599, "59m"},      {3600, "1h 0m"},      {3600.7, "1h 0m"}, {86399, "23h 59m"},
      {86400, "1d 0h"},   {86400 + 3661, "1d 1h"}, {-30, "0m"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(fmt_duration_short(seconds), text) << seconds;
}

class Midnight : public ::testing::Test {
 protected:
  void use_zone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Drops the fixed time, which would otherwise stay in force for later tests in the process.
  void TearDown() override { clock::set_now_source({}); }
};

TEST_F(Midnight, LocalDayStart) {
  use_zone("Asia/Manila");
  // 2023-11-15 00:00:00 in Manila (UTC+8).
  const std::int64_t midnight = 1699977600;
  for (const std::int64_t now : {midnight, midnight + 1, midnight + 22400, midnight + 86399}) {
    clock::set_now_source([now] { return now; });
    EXPECT_EQ(midnight_today_unix(), midnight) << now;
  }
  // One second earlier is still the day before, so the answer moves back a whole day.
  clock::set_now_source([] { return 1699977600 - 1; });
  EXPECT_EQ(midnight_today_unix(), 1699977600 - 86400);
}

TEST_F(Midnight, DaylightSavingDay) {
  use_zone("Europe/Berlin");
  // 2023-03-26 is 23 hours long there; its midnight is still CET (UTC+1).
  clock::set_now_source([] { return 1679785200 + 12 * 3600; });
  // Summer time is already in force at the faked moment. Keeping its flag for 00:00 would put
  // midnight an hour early, at 1679781600; tm_isdst = -1 makes mktime work out the offset for
  // midnight itself.
  EXPECT_EQ(midnight_today_unix(), 1679785200);
}

}  // namespace
}  // namespace quillet::quillet_admin
