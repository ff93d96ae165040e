#pragma once

// The page tests' scripts (tests/browser) as a test runs them: Debian's
// python3 with selenium, from a client's network namespace.

#include <string>

#include "platform/command.h"

namespace quillet::testkit {

// Each step of a script (a page load, a wait) has its own limit in the
// script itself (tests/browser/admin_browser.py), so a slow machine gets the
// time its work takes. This bound on a whole run is only the safety net for
// a script that hangs outside its steps (QUILLET_BROWSER_SCRIPT_SAFETY_NET
// in cmake/quillet.cmake, which keeps the CTest limit of a test program that
// runs scripts above it).
//
// Runs the script (a path relative to the source tree) with these
// arguments from the named network namespace, or from the test's own when
// netns is empty.
command::Result run_browser_script(const std::string& netns, const std::string& script, const command::Argv& args);

}  // namespace quillet::testkit
