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
template <typename StringType>
class basic_data;
}

namespace quillet::web {

// Page templates of one directory, rendered with a JSON context. Every
// value is HTML-escaped; null and the empty text render empty and count as
// false in a section, lists repeat, numbers render as their decimal text
// and are true in a section even at 0, so a context passes a boolean for
// what a section tests. {{> name}} renders the template file name of the
// same directory in place, with the context where it stands, less the
// file's last line end (the tag's line has its own).
class Templates {
 public:
  explicit Templates(std::filesystem::path dir);
  ~Templates();

  // Throws std::runtime_error when the template cannot be read or parsed.
  std::string render(const std::string& name, const nlohmann::ordered_json& context) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  using Compiled = kainjow::mustache::basic_mustache<std::string>;
  using PartialText = kainjow::mustache::basic_data<std::string>;
  class Context;

  // Throws std::runtime_error when the partial cannot be read or parsed.
  const PartialText* partial(const std::string& name) const;

  std::filesystem::path dir_;
  // Parsed once: the files are part of the installed program.
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<Compiled>> cache_;
  mutable std::map<std::string, std::shared_ptr<const PartialText>> partials_;
};

}  // namespace quillet::web
