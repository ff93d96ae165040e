/*
 * Checks the GPIO manager against an in-memory chip that records operations as text, takes
 * injected edges and failures, and shows line levels and holders. Tests build a manager from
 * config() or a variant of it, act on it, and compare the chip's records and the captured log.
 * Where the LogCapture is created matters: before the manager it sees the start-up line, after it
 * only what follows. One test opens the libgpiod backend instead, on a path that does not exist,
 * so it needs no hardware.
 */
#include "coin/gpio_manager.h"

#include <gtest/gtest.h>

#include "gpio/memory_chip.h"
#include "log_capture.h"

using namespace quillet;
using namespace quillet::quillet_coin;
using namespace quillet::gpio;

namespace {

Config config(const std::string& key = {}, const std::string& value = {}) {
  Config cfg = {{"gpiochip", "/dev/gpiochip0"},
                {"pulse_line", "12"},
                {"slot_power_line", "11"},
                {"slot_power_active_high", "1"}};
  for (auto& [k, v] : cfg)
    if (k == key) v = value;
  return cfg;
}

// Drops the setting altogether, which is reported as missing, unlike an empty value, which is
// reported as not an integer.
Config without(const std::string& key) {
  Config cfg = config();
  std::erase_if(cfg, [&](const auto& kv) { return kv.first == key; });
  return cfg;
}

}  // namespace

// The claim itself carries the off level (initial=0 for active high), so the exact list also
// proves that no separate set follows it.
TEST(GpioManager, ClaimsSlotOffThenPulseLineAndLogsOnce) {
  auto chip = MemoryGpio::create();
  testkit::LogCapture logs;
  GpioManager gpio(config(), chip->opener());
  EXPECT_EQ(chip->operations(), (std::vector<std::string>{"open", "output 11 quillet-coin-slot initial=0",
                                                          "input 12 quillet-coin-pulse pull-up falling"}));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "INFO gpio: chip=/dev/gpiochip0 pulse_line=12 slot_line=11 (active_high=True, currently OFF)"});
  EXPECT_EQ(chip->consumer(11), "quillet-coin-slot");
  EXPECT_EQ(chip->consumer(12), "quillet-coin-pulse");
  EXPECT_FALSE(gpio.slot_is_on());
  EXPECT_EQ(chip->level(11), LineValue::Inactive);
}

// Runs the same on and off sequence for both polarities. For "0" the levels are swapped: off
// drives the line Active, on drives it Inactive, and slot_is_on() must still answer in terms of
// power.
TEST(GpioManager, PolarityDecidesTheLevelsOfOnAndOff) {
  struct Case {
    const char* active_high;
    bool expect_active_high;
    LineValue on_level;
  };
  // Nonzero integers count as active high, so "2" and " -1 " behave like "1".
  for (const Case c : {Case{"1", true, LineValue::Active}, Case{"2", true, LineValue::Active},
                       Case{" -1 ", true, LineValue::Active}, Case{"0", false, LineValue::Inactive}}) {
    SCOPED_TRACE(c.active_high);
    auto chip = MemoryGpio::create();
    testkit::LogCapture logs;
    GpioManager gpio(config("slot_power_active_high", c.active_high), chip->opener());
    const LineValue off_level = c.on_level == LineValue::Active ? LineValue::Inactive : LineValue::Active;
    EXPECT_EQ(gpio.slot_active_high, c.expect_active_high);
    EXPECT_EQ(chip->level(11), off_level);
    EXPECT_FALSE(gpio.slot_is_on());
    gpio.slot_on();
    // Repeated on purpose: the manager does not skip a switch to the state it is in, so two "ON"
    // lines are expected below.
    gpio.slot_on();
    EXPECT_EQ(chip->level(11), c.on_level);
    EXPECT_TRUE(gpio.slot_is_on());
    gpio.slot_off();
    EXPECT_EQ(chip->level(11), off_level);
    EXPECT_FALSE(gpio.slot_is_on());
    const auto lines = logs.lines();
    // The first captured line is the constructor's start-up line, skipped here.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"INFO slot power → ON", "INFO slot power → ON", "INFO slot power → OFF"}));
  }
}

TEST(GpioManager, LineNumbersAllowSurroundingWhiteSpace) {
  auto chip = MemoryGpio::create();
  GpioManager gpio(config("pulse_line", " 7 "), chip->opener());
  EXPECT_EQ(gpio.pulse_line, 7);
  EXPECT_TRUE(chip->held(7));
}

// The settings are read in the constructor's initialiser list, before the opener is called, so a
// bad one leaves the chip untouched.
TEST(GpioManager, BadSettingsFailBeforeTheChipIsOpened) {
  struct Case {
    Config cfg;
    const char* message;
  };
  const std::vector<Case> cases = {
      {config("pulse_line", "yes"), "setting pulse_line is not an integer: 'yes'"},
      {config("pulse_line", ""), "setting pulse_line is not an integer: ''"},
      {config("slot_power_line", "11.0"), "setting slot_power_line is not an integer: '11.0'"},
      {config("slot_power_active_high", "yes"), "setting slot_power_active_high is not an integer: 'yes'"},
      {config("slot_power_active_high", ""), "setting slot_power_active_high is not an integer: ''"},
      {without("gpiochip"), "missing setting 'gpiochip'"},
      {without("slot_power_line"), "missing setting 'slot_power_line'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto chip = MemoryGpio::create();
    try {
      GpioManager gpio(c.cfg, chip->opener());
      // Reached only when the constructor did not throw; without it such a case would pass
      // unnoticed.
      ADD_FAILURE() << "constructed";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(chip->operations().empty());
  }
}

// Start-up fails at three successive points: opening the chip, claiming a line it does not have,
// and claiming a line that is taken.
TEST(GpioManager, ChipAndLineFailuresReachTheCaller) {
  {
    auto chip = MemoryGpio::create();
    try {
      GpioManager gpio(config("gpiochip", "/dev/gpiochip7"), chip->opener());
      ADD_FAILURE() << "constructed";
    } catch (const GpioError& e) {
      EXPECT_EQ(e.reason(), "chip_unavailable");
      EXPECT_EQ(std::string(e.what()), "cannot open GPIO chip /dev/gpiochip7: No such file or directory");
    }
  }
  {
    // With 16 lines, 40 is within the range the settings check allows, so the refusal comes from
    // the claim.
    auto chip = MemoryGpio::create("/dev/gpiochip0", 16);
    try {
      GpioManager gpio(config("pulse_line", "40"), chip->opener());
      ADD_FAILURE() << "constructed";
    } catch (const GpioError& e) {
      EXPECT_EQ(e.reason(), "no_such_line");
    }
  }
  {
    // The pulse line is taken: the slot line was claimed first and is
    // given back.
    auto chip = MemoryGpio::create();
    chip->hold_elsewhere(12, "other");
    try {
      GpioManager gpio(config(), chip->opener());
      ADD_FAILURE() << "constructed";
    } catch (const GpioError& e) {
      EXPECT_EQ(e.reason(), "line_busy");
    }
    EXPECT_EQ(chip->operations(),
              (std::vector<std::string>{"open", "output 11 quillet-coin-slot initial=0", "release 11"}));
    EXPECT_FALSE(chip->held(11));
  }
}

// Expects the same reason and wording from the real backend as the in-memory chip gives for an
// unknown path.
TEST(GpioManager, LibgpiodBackendReportsAMissingChip) {
  try {
    open_gpiod_chip("/dev/gpiochip-missing");
    ADD_FAILURE() << "opened";
  } catch (const GpioError& e) {
    EXPECT_EQ(e.reason(), "chip_unavailable");
    EXPECT_EQ(std::string(e.what()), "cannot open GPIO chip /dev/gpiochip-missing: No such file or directory");
  }
}

TEST(GpioManager, WaitPulseReturnsFallingEdgesTogetherWithTheirTimeStamps) {
  auto chip = MemoryGpio::create();
  GpioManager gpio(config(), chip->opener());
  // With no edge pending, the wait runs out and gives an empty list, not an error.
  EXPECT_TRUE(gpio.wait_pulse(0.05).empty());
  chip->inject_edge(12, 1'000, true);
  chip->inject_edge(12, 2'000, false);
  chip->inject_edge(12, 3'000, true);
  chip->inject_edge(11, 4'000, true);  // not the pulse line
  const auto events = gpio.wait_pulse(1.0);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].timestamp_ns, 1'000);
  EXPECT_EQ(events[1].timestamp_ns, 3'000);
  // Edges already returned are not delivered again.
  EXPECT_TRUE(gpio.wait_pulse(0.05).empty());
}

// The level is set before the message is logged, so a failed set leaves no "ON" line and the slot
// still reads as off.
TEST(GpioManager, SlotErrorsPassUnchangedAndLogNothing) {
  auto chip = MemoryGpio::create();
  GpioManager gpio(config(), chip->opener());
  testkit::LogCapture logs;
  chip->fail_next_set("line gone");
  EXPECT_THROW(gpio.slot_on(), GpioError);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(gpio.slot_is_on());
}

TEST(GpioManager, CloseSwitchesOffReleasesInOrderAndSurvivesFailures) {
  for (const bool fail_switch_off : {false, true}) {
    SCOPED_TRACE(fail_switch_off ? "switching off fails" : "plain close");
    auto chip = MemoryGpio::create();
    GpioManager gpio(config(), chip->opener());
    gpio.slot_on();
    testkit::LogCapture logs;
    if (fail_switch_off) chip->fail_next_set("line gone");
    gpio.close();
    auto ops = chip->operations();
    // The last three operations are the releases, slot line first; the one before them is checked
    // separately.
    const std::vector<std::string> tail(ops.end() - 3, ops.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"release 11", "release 12", "close"}));
    // A failed set is not recorded, so in that round the entry before the releases is still the
    // "set 11 1" of slot_on().
    EXPECT_EQ(ops[ops.size() - 4], fail_switch_off ? "set 11 1" : "set 11 0");
    EXPECT_EQ(logs.lines(), fail_switch_off ? std::vector<std::string>{}
                                            : std::vector<std::string>{"INFO slot power → OFF"});
    EXPECT_FALSE(chip->held(11));
    EXPECT_FALSE(chip->held(12));

    // A late slot operation of the socket thread does nothing.
    gpio.slot_on();
    gpio.slot_off();
    EXPECT_FALSE(gpio.slot_is_on());
    gpio.close();
    // Late slot calls and a second close() must add nothing to the chip's record.
    EXPECT_EQ(chip->operations(), ops);
  }
}
