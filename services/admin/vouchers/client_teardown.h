#pragma once

// The part of a client's data plane that hangs on its address: the mark
// rule that steers its traffic and its shaping class. Grant teardown and
// voucher revocation both take it away once the client's pass ends.

#include <string>
#include <vector>

namespace quillet::quillet_admin {

struct TeardownFailure {
  std::string step;  // "nft mark" or "tc"
  std::string error;
};

// Removes ip's mark rule, then its shaping class under the segment of the
// address (where the portal added it); each step runs whatever the other
// did, and a removal of something already gone is no failure. A class tc
// still lists afterwards is a "tc" failure. The failures, in order.
std::vector<TeardownFailure> remove_client_shaping(const std::string& ip);

}  // namespace quillet::quillet_admin
