#pragma once

// Brings the rule file back when the kernel no longer runs it as the
// portal loaded it while the box runs (a flushed ruleset, a deleted table,
// a chain or table flushed or changed inside, the file loaded again by
// anything else, which empties the customers' entries and rules): nothing
// else would until the portal starts again, and meanwhile customers are
// without access or shaping.

#include <thread>

#include "portal/rebuild_queue.h"

namespace quillet::quillet_portal {

// As often as the session service's presence pass looks at the set, and
// besides within a moment of any change to the kernel's tables, chains,
// rules or sets: a table flushed by hand is back before the customers'
// open connections have backed off for long.
inline constexpr int RULE_FILE_WATCH_SECS = 10;

// One look: asks rebuilds for a rebuild, which loads the file before it
// rebuilds the customers' access, when the kernel does not run the text
// rendered now as a load of it put it there; otherwise writes the file when
// it differs. Returns whether it asked.
bool _rule_file_watch_pass(RebuildQueue& rebuilds);

// A look every RULE_FILE_WATCH_SECS and after each change, on a thread of
// its own until destroyed.
class RuleFileWatch {
 public:
  explicit RuleFileWatch(RebuildQueue& rebuilds);
  ~RuleFileWatch();
  RuleFileWatch(const RuleFileWatch&) = delete;
  RuleFileWatch& operator=(const RuleFileWatch&) = delete;

 private:
  // The nfnetlink socket that hears the changes (-1: none), and the eventfd
  // that stops the thread.
  int changes_;
  int stop_;
  std::thread thread_;
};

}  // namespace quillet::quillet_portal
