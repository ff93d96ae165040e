#include <cstdio>
#include <exception>
#include <iostream>

#include "pppoe/daemon.h"

int main() {
  int status = 1;
  try {
    status = quillet::quillet_pppoe::main_();
  } catch (const std::exception& e) {
    // An error out of the main flow is reported here, not in the log.
    std::cerr << "quillet_pppoe: " << e.what() << '\n';
  }
  std::fflush(stdout);
  return status;
}
