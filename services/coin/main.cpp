#include <cstdio>
#include <cstdlib>

#include "coin/service.h"

int main() {
  const int status = quillet::quillet_coin::run_service({.open_chip = quillet::gpio::open_gpiod_chip});
  // The socket thread may still be running when its 2 s wait ran out: end
  // the process without tearing down objects it may use.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
