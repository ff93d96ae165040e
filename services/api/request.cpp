/*
 * Sorts the words of one sentence into a Request by their leading characters, taking the first
 * word as the command unchecked. When a name repeats, the last value wins.
 */
#include "api/request.h"

#include <string_view>
#include <utility>

namespace quillet::quillet_api {
namespace {

// "name=value" after the leading sign; no "=" gives an empty value.
std::pair<std::string, std::string> split_pair(std::string_view rest) {
  const auto eq = rest.find('=');
  if (eq == std::string_view::npos) return {std::string(rest), {}};
  // Only the first "=" splits, so "comment=a=b" gives the name "comment" and the value "a=b".
  return {std::string(rest.substr(0, eq)), std::string(rest.substr(eq + 1))};
}

std::vector<std::string> split_names(std::string_view value) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= value.size()) {
    // Clamping to the size lets the last name end without a comma, and start then passes the end
    // and stops the loop. Empty names are dropped: "a,,b" gives "a" and "b".
    const auto comma = std::min(value.find(',', start), value.size());
    if (comma > start) names.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

}  // namespace

Request parse_request(const Sentence& words) {
  Request request;
  if (words.empty()) return request;
  request.command = words.front();
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // front() below is undefined on an empty word.
    if (word.empty()) continue;
    if (word.front() == '=') {
      auto [name, value] = split_pair(word.substr(1));
      if (name == ".proplist")
        request.proplist = split_names(value);
      else
        request.attrs[std::move(name)] = std::move(value);
    } else if (word.front() == '?') {
      auto [name, value] = split_pair(word.substr(1));
      request.queries[std::move(name)] = std::move(value);
    } else if (word.starts_with(".tag=")) {
      request.tag = std::string(word.substr(5));
    }
  }
  return request;
}

}  // namespace quillet::quillet_api
