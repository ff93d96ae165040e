// Started detached by the NetworkManager dispatcher hook on an interface up
// or down event: one reconciliation pass. "--force" re-renders even when
// everything looks in line.
#include <cstdio>
#include <exception>
#include <string_view>

#include "lan_apply/lan_apply.h"
#include "platform/logging.h"

using namespace quillet;

int main(int argc, char** argv) {
  logging::Level level = logging::Level::Info;
  try {
    level = logging::level_from_env();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s - logging at INFO\n", e.what());
  }
  logging::configure(level);

  bool force = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--force") {
      force = true;
    } else {
      std::fprintf(stderr, "usage: %s [--force]\n", argv[0]);
      return 2;
    }
  }
  const auto result = lan_apply::reconcile(force);
  return std::holds_alternative<lan_apply::LanResult>(result) ? 0 : 1;
}
