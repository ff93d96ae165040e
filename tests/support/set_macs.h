#pragma once

// The MACs of a set of Ethernet addresses in an inet table, read from the kernel
// over netlink by this process. A meter that reads the authorized set many
// times a second would spend most of a core starting nft for each reading;
// this costs a fraction of a millisecond and lists what nft lists (the
// kernel leaves out elements whose time-out has passed).

#include <optional>
#include <string>
#include <vector>

namespace quillet::testkit {

// The set's MACs ("02:00:00:00:00:25"), in the kernel's order; none when
// the table or the set does not exist or the kernel cannot be asked.
std::optional<std::vector<std::string>> set_macs(const std::string& table, const std::string& set);

}  // namespace quillet::testkit
