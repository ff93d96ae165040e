/*
 * Runs tables of inputs and expected texts through the formatters, with the offending input
 * attached to a failure. The local time test changes TZ for the whole process and leaves it at
 * UTC, so a later test that depends on the zone has to set its own.
 */
#include "admin/filters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quillet::quillet_admin {
namespace {

using json = nlohmann::ordered_json;

TEST(Filters, DurationSplitsMinutesIntoDaysHoursAndMinutes) {
  const struct {
    json minutes;
    std::string text;
  } cases[] = {
      {nullptr, "—"},  {-5, "0m"},     {0, "0m"},       {45, "45m"},        {60, "1h"},         {61, "1h 1m"},
      {150, "2h 30m"}, {1440, "1d"},   {1441, "1d 1m"}, {1500, "1d 1h"},    {2310, "1d 14h 30m"}, {10080, "7d"},
      {90.7, "1h 30m"}, {"150", "2h 30m"}, {" 61 ", "1h 1m"}, {-0.5, "0m"},
  };
  // Fractions are cut toward zero before the split: 90.7 counts as 90 and gives "1h 30m", while
  // -0.5 becomes 0 and gives "0m".
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.minutes), c.text) << c.minutes.dump();
}

TEST(Filters, LocaltimeInTheProcessZone) {
  setenv("TZ", "Asia/Manila", 1);
  // localtime_r need not look at TZ by itself, so tzset has to follow each setenv.
  tzset();
  // 1700000000 is 2023-11-14 22:13:20 UTC.
  const struct {
    json ts;
    std::string text;
  } cases[] = {
      {1700000000, "2023-11-15 06:13:20"},
      {1700000000.9, "2023-11-15 06:13:20"},
      {"1700000000", "2023-11-15 06:13:20"},
      {nullptr, ""},
      {0, ""},
      {"", ""},
      {false, ""},
      {"abc", ""},
      {"17.5", ""},
      {json::array({1}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_format_localtime(c.ts), c.text) << c.ts.dump();
  setenv("TZ", "UTC", 1);
  tzset();
  // The same instant read eight hours earlier shows that the zone comes from the process.
  EXPECT_EQ(_format_localtime(1700000000), "2023-11-14 22:13:20");
}

// A printed card is paid to the seller, never to the box: its zero is no price.
TEST(Filters, PaidWordsDoNotCallAPrintedCardFree) {
  const struct {
    const char* source;
    std::int64_t pesos;
    const char* words;
  } cases[] = {{"batch", 0, "sold by hand, not recorded"},
               {"batch", 20, "₱20"},
               {"custom", 0, "₱0"},
               {"vend", 5, "₱5"},
               {"esp", 10, "₱10"}};
  for (const auto& c : cases) EXPECT_EQ(voucher_paid_words(c.source, c.pesos), c.words) << c.source;
}

}  // namespace
}  // namespace quillet::quillet_admin
