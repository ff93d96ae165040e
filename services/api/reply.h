#pragma once

// A reply is the sentences answering one request: "!re" records, at most
// one "!trap", and the closing "!done".

#include <string>
#include <vector>

#include "api/framing.h"

namespace quillet::quillet_api {

using Reply = std::vector<Sentence>;

inline Reply done() { return {{"!done"}}; }
// "!done" with the new item's id, as a router answers an add.
inline Reply done_ret(const std::string& value) { return {{"!done", "=ret=" + value}}; }
// A refusal; the firmware acts on the "!trap" and reads on to "!done".
inline Reply trap(const std::string& message) { return {{"!trap", "=message=" + message}, {"!done"}}; }

}  // namespace quillet::quillet_api
