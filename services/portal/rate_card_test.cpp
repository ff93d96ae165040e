/*
 * Runs the rate card against a real rates table, filled by each test through add_rate, and
 * compares the JSON and the log lines. Together the tests tell an empty offer, which logs nothing,
 * from a table that cannot be read, which logs one warning.
 */
#include "portal/rate_card.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "box_fixture.h"

namespace quillet::quillet_portal {
namespace {

using namespace box_fixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

void add_rate(int coins, int minutes, int validity, const std::string& name, int active, int locked) {
  sql("INSERT INTO rates (coins, minutes, validity_minutes, name, active, locked, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 0, 0)",
      {coins, minutes, validity, name, active, locked});
}

// The base SetUp runs first, then the table is emptied, so a card holds only the rows a test adds.
class RateCard : public StateDbTest {
 protected:
  void SetUp() override {
    StateDbTest::SetUp();
    sql("DELETE FROM rates");
  }
};

// Rows go in as 20, 1, 5, 10, 3 coins and come out as 1, 3, 5, 20. The 10 is neither active nor
// locked; the 3 is both and appears once. Comparing the dumped text checks key order too.
TEST_F(RateCard, ActiveAndLockedRatesFewestCoinsFirst) {
  add_rate(20, 300, 600, "A twenty", 1, 0);
  add_rate(1, 12, 24, "Z base", 0, 1);  // the base rate, switched off by the operator
  add_rate(5, 60, 120, "", 1, 0);
  add_rate(10, 120, 240, "B ten", 0, 0);
  add_rate(3, 30, 0, "M three", 1, 1);
  testkit::LogCapture log;
  EXPECT_EQ(_load_active_rates().dump(),
            R"([{"coins":1,"minutes":12,"validity_minutes":24,"name":"Z base"},)"
            R"({"coins":3,"minutes":30,"validity_minutes":0,"name":"M three"},)"
            R"({"coins":5,"minutes":60,"validity_minutes":120,"name":""},)"
            R"({"coins":20,"minutes":300,"validity_minutes":600,"name":"A twenty"}])");
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(RateCard, NothingOfferedIsAnEmptyCard) {
  add_rate(5, 60, 120, "P5", 0, 0);
  testkit::LogCapture log;
  EXPECT_EQ(_load_active_rates(), nlohmann::ordered_json::array());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(RateCard, UnreadableTableIsAnEmptyCardAndOneWarning) {
  struct Case {
    const char* what;
    void (*breakage)();
    std::string warning;
  };
  // The cases share one database and the damage adds up, so the table is dropped while the
  // database still opens.
  const Case cases[] = {
      {"no rates table", [] { sql("DROP TABLE rates"); }, "WARNING load_active_rates failed: no such table: rates"},
      {"no database", [] { break_database(); }, "WARNING load_active_rates failed: unable to open database file"},
  };
  for (const auto& c : cases) {
    c.breakage();
    testkit::LogCapture log;
    EXPECT_EQ(_load_active_rates(), nlohmann::ordered_json::array()) << c.what;
    EXPECT_THAT(log.lines(), ElementsAre(c.warning)) << c.what;
  }
}

}  // namespace
}  // namespace quillet::quillet_portal
