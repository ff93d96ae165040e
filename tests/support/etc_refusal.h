#pragma once

// The two ways the box's /etc stops taking a file: mounted read-only, and
// full (a real ENOSPC, /dev/full bound over the writer's temporary file).

#include <functional>
#include <string>
#include <vector>

namespace quillet::testkit {

struct EtcRefusal {
  const char* what;
  std::function<void()> start;
  std::function<void()> end;
};

// Both refusals of a file written through temporary (a path in /etc).
std::vector<EtcRefusal> etc_refusals(const std::string& temporary);

}  // namespace quillet::testkit
