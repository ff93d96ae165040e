#pragma once

// The command runner's seam for tests of time-outs.

#include <sys/types.h>

#include <chrono>

#include "platform/command.h"

namespace quillet::command::testing {

// Asked once each run's child has started. True means the child will not
// answer within the time-out, and the run ends as timed out at once (the
// child killed) instead of waiting it out.
using Outlasts = bool (*)(const Argv& argv, pid_t child, std::chrono::milliseconds timeout);
void set_outlasts(Outlasts check);

}  // namespace quillet::command::testing
