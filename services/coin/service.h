#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "gpio/gpio_chip.h"
#include "coin/gpio_manager.h"
#include "coin/pulse_journal.h"
#include "platform/db.h"

namespace quillet::quillet_coin {

struct ServiceOptions {
  // Opens the GPIO chip of the vendo role: libgpiod in the program itself.
  gpio::ChipOpener open_chip;
  // Where the log lines go; standard output when null.
  std::ostream* log_out = nullptr;
  // How the pulse journal reaches the disk: fdatasync when empty.
  SyncFile sync_journal;
};

// The whole service; gives the exit status (0 after an orderly stop, 1 when
// a start-up step or the pulse loop failed, with the error on stderr).
int run_service(const ServiceOptions& options);

// Logger at QUILLET_LOG_LEVEL (INFO when unset); throws std::invalid_argument
// for a name that is no level, the empty one included.
void setup_logging(std::ostream* out = nullptr);
Config load_config(db::Connection& conn);
std::string _resolve_role(const Config& cfg);
// The settings map for the start-up line, secret values masked.
std::string render_config(const Config& cfg);

}  // namespace quillet::quillet_coin
