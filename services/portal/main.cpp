#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "portal/service.h"
#include "web/web.h"

int main() {
  quillet::web::use_one_heap();
  int status = 1;
  try {
    quillet::quillet_portal::Portal portal(quillet::quillet_portal::service_dirs());
    status = quillet::quillet_portal::main_(portal);
  } catch (const std::exception& e) {
    std::cerr << "quillet-portal: " << e.what() << std::endl;
  }
  // The portal has joined its reload thread; the detached watchdog thread
  // may still run, so end without tearing down what it uses.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
