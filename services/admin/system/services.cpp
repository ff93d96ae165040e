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
  std::vector<ServiceStatus> list;
  for (const auto& unit : QUILLET_SERVICES) list.push_back({unit, "", true});
  list.push_back({PPPOE_SERVER_UNIT, "", false});
  // One systemctl per unit, all at once: the page waits for the slowest
  // (at most the time-out), and one unit that cannot be read leaves the
  // others' states shown.
  std::vector<std::future<command::Result>> reads;
  for (const auto& s : list)
    reads.push_back(std::async(std::launch::async, [&s] {
      return command::run({"systemctl", "is-active", s.unit}, 3s);
    }));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto r = reads[i].get();
    if (r.outcome != command::Outcome::Exited) logging::warning("is-active {} failed: {}", list[i].unit, r.error);
    const std::string state = r.outcome == command::Outcome::Exited ? text::strip(r.out) : "";
    list[i].active = state.empty() ? "unknown" : state;
  }
  return list;
}

}  // namespace quillet::quillet_admin
