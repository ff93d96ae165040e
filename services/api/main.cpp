#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "api/service.h"

int main() {
  // One thread per connection: a few malloc arenas serve them all; one per
  // thread would only hold memory.
  mallopt(M_ARENA_MAX, 4);
  const int status = quillet::quillet_api::main_();
  // Connection threads may still be reading; end without tearing down what
  // they use.
  std::fflush(stdout);
  std::_Exit(status);
}
