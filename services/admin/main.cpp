/*
 * Runs the admin service as a process; a standard exception is printed and leaves the exit status
 * at 1.
 */
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "admin/service.h"
#include "web/web.h"

int main() {
  quillet::web::use_one_heap();
  int status = 1;
  try {
    quillet::quillet_admin::Admin admin(quillet::quillet_admin::service_dirs());
    status = quillet::quillet_admin::main_(admin);
  } catch (const std::exception& e) {
    std::cerr << "quillet-admin: " << e.what() << std::endl;
  }
  // _Exit runs no static destructors and need not flush stdio, so buffered output is written out
  // first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
