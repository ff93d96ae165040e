#pragma once

// The handles of one client's rules in the running table, read over
// nfnetlink: a change that replaces or removes them needs no process to
// find them.

#include <cstdint>
#include <string>
#include <vector>

namespace quillet::fw_rules {

struct ClientRuleHandles {
  // Rules of the client_mark chain put in for the address.
  std::vector<std::string> mark;
  // Rules of the tether_watch chain with the address's counter comments.
  std::vector<std::string> tether;
  // The marks of those mark rules.
  std::vector<std::int64_t> marks;
};

// Throws FwRulesError when the table cannot be read (it is missing, say).
ClientRuleHandles read_client_rule_handles(const std::string& ip);

}  // namespace quillet::fw_rules
