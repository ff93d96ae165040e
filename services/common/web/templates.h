#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace kainjow::mustache {
template <typename StringType>
class basic_mustache;
}

namespace quillet::web {

// Page templates of one directory, rendered with a JSON context. Every
// value is HTML-escaped; null and the empty text render empty and count as
// false in a section, lists repeat, numbers render as their decimal text
// and are true in a section even at 0, so a context passes a boolean for
// what a section tests.
class Templates {
 public:
  explicit Templates(std::filesystem::path dir);
  ~Templates();

  // Throws std::runtime_error when the template cannot be read or parsed.
  std::string render(const std::string& name, const nlohmann::ordered_json& context) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  using Compiled = kainjow::mustache::basic_mustache<std::string>;
  std::filesystem::path dir_;
  // Parsed once: the files are part of the installed program.
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<Compiled>> cache_;
};

}  // namespace quillet::web
