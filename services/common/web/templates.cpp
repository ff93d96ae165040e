#include "web/templates.h"

#include <kainjow/mustache.hpp>
#include <stdexcept>

#include "platform/read_file.h"

namespace quillet::web {
namespace {

namespace mstch = kainjow::mustache;

mstch::data to_data(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      mstch::data out{mstch::data::type::object};
      for (const auto& [key, item] : value.items())
        if (!item.is_null()) out.set(key, to_data(item));
      return out;
    }
    case nlohmann::ordered_json::value_t::array: {
      mstch::data out{mstch::data::type::list};
      for (const auto& item : value) out.push_back(to_data(item));
      return out;
    }
    // An empty text renders as nothing either way, and so a section on
    // it stays shut (as a missing value's does).
    case nlohmann::ordered_json::value_t::string:
      return value.get_ref<const std::string&>().empty() ? mstch::data{false} : mstch::data{value.get<std::string>()};
    case nlohmann::ordered_json::value_t::boolean: return mstch::data{value.get<bool>()};
    case nlohmann::ordered_json::value_t::null: return mstch::data{false};
    default: return mstch::data{value.dump()};
  }
}

}  // namespace

Templates::Templates(std::filesystem::path dir) : dir_(std::move(dir)) {}

Templates::~Templates() = default;

std::string Templates::render(const std::string& name, const nlohmann::ordered_json& context) const {
  std::shared_ptr<Compiled> compiled;
  {
    std::lock_guard lock(mutex_);
    auto& slot = cache_[name];
    if (!slot) {
      auto parsed = std::make_shared<Compiled>(read_file(dir_ / name));
      if (!parsed->is_valid()) throw std::runtime_error("template " + name + ": " + parsed->error_message());
      slot = std::move(parsed);
    }
    compiled = slot;
  }
  return compiled->render(to_data(context));
}

}  // namespace quillet::web
