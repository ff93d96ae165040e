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

// The context of one render: {{> name}} takes the template file name from
// the same directory and renders it where it stands.
class Templates::Context : public mstch::context<std::string> {
 public:
  Context(const Templates& templates, const mstch::data* data)
      : mstch::context<std::string>(data), templates_(templates) {}

  const mstch::data* get_partial(const std::string& name) const override { return templates_.partial(name); }

 private:
  const Templates& templates_;
};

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
  const mstch::data data = to_data(context);
  Context render_context(*this, &data);
  return compiled->render(render_context);
}

const Templates::PartialText* Templates::partial(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto& slot = partials_[name];
  if (!slot) {
    std::string text = read_file(dir_ / name);
    // A partial stands on a line of its own, whose line end follows the tag.
    if (text.ends_with('\n')) text.pop_back();
    // Checked here, so a render never meets a partial that does not parse.
    const Compiled parsed(text);
    if (!parsed.is_valid()) throw std::runtime_error("template " + name + ": " + parsed.error_message());
    slot = std::make_shared<const mstch::data>(std::move(text));
  }
  return slot.get();
}

}  // namespace quillet::web
