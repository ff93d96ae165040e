#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coin/config.h"
#include "gpio/gpio_chip.h"

namespace quillet::quillet_coin {

// Owns the coin acceptor's two lines: the pulse input and the slot-power
// output. The pulse line is waited on by the main thread only; the slot line
// and the wake of the pulse wait are used by other threads until close().
class GpioManager {
 public:
  // Reads gpiochip, pulse_line, slot_power_line and slot_power_active_high,
  // opens the chip and claims the slot line (off) and then the pulse line.
  GpioManager(const Config& cfg, const gpio::ChipOpener& open_chip);
  ~GpioManager();
  GpioManager(const GpioManager&) = delete;
  GpioManager& operator=(const GpioManager&) = delete;

  // After close() the slot operations do nothing and the slot reads as off:
  // the socket thread may outlive the service's wait for it.
  void slot_on();
  void slot_off();
  bool slot_is_on();
  std::vector<gpio::EdgeEvent> wait_pulse(double timeout_s = 1.0);
  // Ends the pulse wait in progress, or else the next one, at once with the
  // edges pending; from any thread.
  void wake_pulse_wait();
  // Switches the slot off and releases everything; never fails.
  void close();

  const std::string chip_path;
  const int pulse_line;
  const int slot_line;
  const bool slot_active_high;
  const gpio::LineValue slot_on_val;
  const gpio::LineValue slot_off_val;

 private:
  void set_slot(gpio::LineValue value, const char* message);
  // Marks the manager closed and releases both requests and the chip,
  // ignoring every error. Called with slot_mutex_ held.
  void release_all();

  std::mutex slot_mutex_;  // other threads' operations against close()
  bool closed_ = false;
  std::unique_ptr<gpio::GpioChip> chip_;
  std::unique_ptr<gpio::LineRequest> slot_req_;
  std::unique_ptr<gpio::LineRequest> pulse_req_;
};

}  // namespace quillet::quillet_coin
