#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/framing.h"

namespace quillet::quillet_api {

// Names to values as the request wrote them.
using Attrs = std::map<std::string, std::string, std::less<>>;

struct Request {
  std::string command;
  Attrs attrs;
  Attrs queries;
  std::string tag;
  std::vector<std::string> proplist;

  bool operator==(const Request&) const = default;
};

// "=name=value" words are attributes (".proplist" sets the property list),
// "?name=value" words queries, ".tag=" the tag; other words are ignored.
// Never fails.
Request parse_request(const Sentence& words);

}  // namespace quillet::quillet_api
