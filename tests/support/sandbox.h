#pragma once

#include <string>

namespace quillet::testkit {

// True once the test main has moved the process into its private mount,
// network and UTS namespaces with its private /run, /etc, /var/lib and
// /var/lib/quillet. Without root there is no sandbox and every test skips.
bool sandbox_active();
const std::string& sandbox_skip_reason();

// Directory inside the sandbox's private /run for a test's scratch files.
std::string scratch_dir();

// Makes dir writable in this test process's mounts only: an overlay keeps
// what dir holds (a checkout may live under it) and the host's copy never
// changes. For a host directory a test needs to fill, such as /opt.
void overlay_dir(const std::string& dir);

}  // namespace quillet::testkit
