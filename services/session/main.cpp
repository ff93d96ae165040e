/*
 * Runs the session service and turns an escaping exception into exit status 1.
 */
#include <cstdio>
#include <exception>

#include "session/service.h"

int main() {
  try {
    return quillet::quillet_session::main_();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillet-session: %s\n", e.what());
    return 1;
  }
}
