// The header table, the selectors' choices and the catalogue defaults.
#include "admin/gpio/header_lines.h"
#include "admin/gpio/test_fixture.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

// Pins the order as well as the content, because the selectors list the rows as they stand and the
// looper sweeps them in this order.
TEST(GpioHeaderLines, TableHoldsTheFifteenPaLinesInHeaderOrder) {
  std::vector<int> lines;
  for (const auto& [line, label] : GPIO_PA_HEADER_OPTIONS) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<int>{0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 18, 19, 20, 21}));
  EXPECT_EQ(GPIO_PA_HEADER_OPTIONS.front().second, "PA0  (header pin 13, UART2_TX)");
  // The doubled blank after the comma is part of the label; it keeps the columns aligned in a
  // fixed-width list.
  EXPECT_EQ(GPIO_PA_HEADER_OPTIONS[4].second, "PA6  (header pin 7,  PWM1)");
  EXPECT_EQ(GPIO_PA_HEADER_OPTIONS[10].second, "PA12 (header pin 3,  I2C0_SDA)");
  EXPECT_EQ(GPIO_PA_HEADER_OPTIONS.back().second, "PA21 (header pin 26)");
}

TEST(GpioHeaderLines, OptionsLeadWithACustomEntryForALineOffTheHeader) {
  EXPECT_EQ(_gpio_options_with_current(12), GPIO_PA_HEADER_OPTIONS);
  const auto custom = _gpio_options_with_current(5);
  // One custom entry plus the 15 table rows; the rows after it must be the table unchanged.
  ASSERT_EQ(custom.size(), 16u);
  EXPECT_EQ(custom.front(), (GpioOption{5, "(custom: line 5)"}));
  EXPECT_TRUE(std::equal(custom.begin() + 1, custom.end(), GPIO_PA_HEADER_OPTIONS.begin()));
}

TEST(GpioHeaderLines, SettingDefaultsComeFromTheCatalogue) {
  EXPECT_EQ(_gpio_setting_default("pulse_line"), 12);
  EXPECT_EQ(_gpio_setting_default("slot_power_line"), 11);
  EXPECT_EQ(_gpio_setting_default("no_such_key"), 0);
}

// The page data depends on stored settings, so it is tested on the tools' fixture, unlike the
// table checks above.
class GpioPageData : public GpioToolsTest {};

TEST_F(GpioPageData, CarriesTheLinesInForceTheirDefaultsAndTheChoices) {
  auto data = gpio_page_data();
  EXPECT_EQ(data["pulse_line"], 12);
  EXPECT_EQ(data["slot_power_line"], 11);
  EXPECT_EQ(data["pulse_default"], 12);
  EXPECT_EQ(data["slot_default"], 11);
  EXPECT_EQ(data["tester_options"].size(), 15u);
  // Index 10 is the row of PA12, the pulse line's default, and so the one marked as selected.
  EXPECT_EQ(data["pulse_options"][10].dump(), R"j({"line":12,"label":"PA12 (header pin 3,  I2C0_SDA)","selected":true})j");

  settings_store::set_value("pulse_line", "5");
  data = gpio_page_data();
  EXPECT_EQ(data["pulse_line"], 5);
  ASSERT_EQ(data["pulse_options"].size(), 16u);
  EXPECT_EQ(data["pulse_options"][0].dump(), R"j({"line":5,"label":"(custom: line 5)","selected":true})j");
  EXPECT_EQ(data["slot_options"].size(), 15u);
}

}  // namespace
}  // namespace quillet::quillet_admin
