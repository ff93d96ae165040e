// The LAN port change's one-off steps, started by the admin in a detached
// shell: exit status 0 lets the shell restart the portal and the admin.
#include <exception>
#include <iostream>

#include "admin/network/network.h"
#include "platform/logging.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: quillet-lan-iface-step <iface>\n";
    return 2;
  }
  try {
    quillet::quillet_admin::run_lan_iface_steps(argv[1]);
  } catch (const std::exception& e) {
    quillet::logging::error_with_trace("lan-iface: step failed", e);
    return 1;
  }
  return 0;
}
