#pragma once

// What the kernel's nftables holds, read over netlink by this process. A
// meter that reads it many times a second would spend most of a core
// starting nft for each reading; this costs a fraction of a millisecond and
// lists what nft lists.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillet::testkit {

// The MACs of a set of Ethernet addresses in an inet table
// ("02:00:00:00:00:25"), in the kernel's order, leaving out elements whose
// time-out has passed; none when the table or the set does not exist or the
// kernel cannot be asked.
std::optional<std::vector<std::string>> set_macs(const std::string& table, const std::string& set);

enum class TableFamily { Inet, Arp };

// How many rules each chain of a table of family holds; an empty chain is not listed, nor any of a table that does not
// exist. None when the kernel cannot be asked.
std::optional<std::map<std::string, int>> chain_rule_counts(TableFamily family, const std::string& table);

}  // namespace quillet::testkit
