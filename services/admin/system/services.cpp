// The system's own units: their states, and commands that must outlive
// the answer that starts them.
#include <sstream>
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
  // One call for every unit: systemctl prints one state per unit, in the
  // order asked (its exit status only says whether all are active).
  command::Argv argv{"systemctl", "is-active"};
  argv.insert(argv.end(), QUILLET_SERVICES.begin(), QUILLET_SERVICES.end());
  const auto r = command::run(argv, 3s);
  std::vector<std::string> states;
  if (r.outcome == command::Outcome::Exited) {
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) states.push_back(text::strip(line));
  }
  std::vector<ServiceStatus> list;
  for (std::size_t i = 0; i < QUILLET_SERVICES.size(); ++i) {
    const std::string& unit = QUILLET_SERVICES[i];
    if (r.outcome != command::Outcome::Exited) logging::warning("is-active {} failed: {}", unit, r.error);
    list.push_back({unit, i < states.size() && !states[i].empty() ? states[i] : "unknown"});
  }
  return list;
}

}  // namespace quillet::quillet_admin
