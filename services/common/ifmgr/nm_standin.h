#pragma once

// Test double for NetworkManager: an nmcli placed first on PATH that keeps
// the lab's table of connection profiles (lab/nmcli-profiles) under the
// sandbox's /run. Every call is still recorded by the sandbox's recording
// fake (testkit::fake_calls), and a rule added with testkit::fake_reply wins
// over the table, so a test can make any one command fail, hang or print a
// given text. A rule whose output is
// STATE_REPLY (with a delay, say) falls through to the table.

#include <map>
#include <string>
#include <vector>

namespace quillet::ifmgr::testing {

inline const std::string STATE_REPLY = "@state@";

using Properties = std::map<std::string, std::string>;

class NmStandIn {
 public:
  // Must run before the library first looks nmcli up in the process.
  NmStandIn();

  // Forget every profile, recorded call and scripted reply.
  void reset();
  // A profile as if added earlier; "active" is "yes" or "no".
  void add_profile(const std::string& name, const Properties& properties);
  // Every profile with its properties (last write wins); a second profile
  // added under a name that already exists shows as "<name>#dup".
  std::map<std::string, Properties> profiles() const;
  std::vector<std::string> names() const;
};

}  // namespace quillet::ifmgr::testing
