/*
 * Drives the coin slot's power line and collects falling edges from the pulse line. Start-up reads
 * the settings, opens the chip and claims both lines; slot calls then turn on and off into the
 * level the polarity asks for. They share one mutex and the closed flag with the wake and close(),
 * so none of them uses a request already released. wait_pulse() takes no lock, so a long wait
 * holds up no slot command.
 */
#include "coin/gpio_manager.h"

#include <chrono>

#include "platform/logging.h"

namespace quillet::quillet_coin {

namespace {

// Checks the range before narrowing to int: -1 or 70000 throws here, while 40 on a chip of 16
// lines passes and fails at the claim.
int config_line(const Config& cfg, const std::string& key) {
  const long long value = config_int(cfg, key);
  if (value < 0 || value > 0xFFFF) throw gpio::GpioError("no_such_line", "no GPIO line " + std::to_string(value));
  return static_cast<int>(value);
}

}  // namespace

// The on and off levels derive from slot_active_high, so it must stay declared before them.
GpioManager::GpioManager(const Config& cfg, const gpio::ChipOpener& open_chip)
    : chip_path(config_text(cfg, "gpiochip")),
      pulse_line(config_line(cfg, "pulse_line")),
      slot_line(config_line(cfg, "slot_power_line")),
      slot_active_high(config_int(cfg, "slot_power_active_high") != 0),
      slot_on_val(slot_active_high ? gpio::LineValue::Active : gpio::LineValue::Inactive),
      slot_off_val(slot_active_high ? gpio::LineValue::Inactive : gpio::LineValue::Active) {
  chip_ = open_chip(chip_path);
  // Driven off from the moment it is claimed: the slot never powers up at start.
  slot_req_ = chip_->request_output(slot_line, "quillet-coin-slot", slot_off_val);
  // If this claim throws, the destructor does not run; the unique_ptr members give the slot line
  // back.
  pulse_req_ = chip_->request_falling_edges(pulse_line, "quillet-coin-pulse");
  logging::info("gpio: chip={} pulse_line={} slot_line={} (active_high={}, currently OFF)", chip_path, pulse_line,
                slot_line, slot_active_high ? "True" : "False");
}

// Only a failed start-up gets here without close(): the slot is still at the
// off level it was claimed with, so the lines are given back as they are.
GpioManager::~GpioManager() {
  std::lock_guard lock(slot_mutex_);
  if (!closed_) release_all();
}

void GpioManager::release_all() {
  closed_ = true;
  // Separate try blocks, so that one failing release does not keep the others from running.
  try {
    slot_req_->release();
  } catch (...) {
  }
  try {
    pulse_req_->release();
  } catch (...) {
  }
  try {
    chip_->close();
  } catch (...) {
  }
}

void GpioManager::set_slot(gpio::LineValue value, const char* message) {
  slot_req_->set_value(value);
  logging::info("{}", message);
}

void GpioManager::slot_on() {
  std::lock_guard lock(slot_mutex_);
  if (closed_) return;
  set_slot(slot_on_val, "slot power → ON");
}

void GpioManager::slot_off() {
  std::lock_guard lock(slot_mutex_);
  if (closed_) return;
  set_slot(slot_off_val, "slot power → OFF");
}

bool GpioManager::slot_is_on() {
  std::lock_guard lock(slot_mutex_);
  if (closed_) return false;
  return slot_req_->get_value() == slot_on_val;
}

std::vector<gpio::EdgeEvent> GpioManager::wait_pulse(double timeout_s) {
  if (closed_) return {};
  return pulse_req_->wait_edges(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout_s)));
}

void GpioManager::wake_pulse_wait() {
  std::lock_guard lock(slot_mutex_);
  if (closed_) return;
  pulse_req_->wake();
}

void GpioManager::close() {
  std::lock_guard lock(slot_mutex_);
  if (closed_) return;
  // A failed switch-off must not stop the release.
  try {
    set_slot(slot_off_val, "slot power → OFF");
  } catch (...) {
  }
  release_all();
}

}  // namespace quillet::quillet_coin
