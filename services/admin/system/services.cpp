// The system's own units: their states, and commands that must outlive
// the answer that starts them.
#include <future>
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
  // One systemctl per unit, all at once: the page waits for the slowest
  // (at most the time-out), and one unit that cannot be read leaves the
  // others' states shown.
  std::vector<std::future<command::Result>> reads;
  for (const auto& unit : QUILLET_SERVICES)
    reads.push_back(std::async(std::launch::async, [&unit] {
      return command::run({"systemctl", "is-active", unit}, 3s);
    }));
  std::vector<ServiceStatus> list;
  for (std::size_t i = 0; i < QUILLET_SERVICES.size(); ++i) {
    const std::string& unit = QUILLET_SERVICES[i];
    const auto r = reads[i].get();
    if (r.outcome != command::Outcome::Exited) logging::warning("is-active {} failed: {}", unit, r.error);
    const std::string state = r.outcome == command::Outcome::Exited ? text::strip(r.out) : "";
    list.push_back({unit, state.empty() ? "unknown" : state});
  }
  return list;
}

}  // namespace quillet::quillet_admin
