// The system's own units: their states, and commands that must outlive
// the answer that starts them.
#include <stdexcept>

#include "admin/system/system.h"
#include "platform/command.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::quillet_admin {

using namespace std::chrono_literals;

void spawn_shell(const std::string& line) {
  if (!command::spawn_detached({"sh", "-c", line})) throw std::runtime_error("could not start sh -c " + line);
}

void _spawn_delayed(const std::vector<std::string>& cmd, int delay_s) {
  std::string line = "sleep " + std::to_string(delay_s) + " &&";
  for (const auto& word : cmd) line += " " + word;
  spawn_shell(line);
}

std::vector<ServiceStatus> _services_status() {
  std::vector<ServiceStatus> list;
  for (const auto& unit : QUILLET_SERVICES) {
    const auto r = command::run({"systemctl", "is-active", unit}, 3s);
    std::string active = "unknown";
    if (r.outcome == command::Outcome::Exited) {
      if (const std::string state = text::strip(r.out); !state.empty()) active = state;
    } else {
      logging::warning("is-active {} failed: {}", unit, r.error);
    }
    list.push_back({unit, active});
  }
  return list;
}

}  // namespace quillet::quillet_admin
