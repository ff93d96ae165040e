/*
 * Looks settings up by scanning the pairs in order, so the first of two equal keys wins; the
 * integer lookup goes through the text one and shares its missing-key error.
 */
#include "coin/config.h"

#include "platform/text.h"

namespace quillet::quillet_coin {

// The returned reference points into cfg and must not outlive it.
const std::string& config_text(const Config& cfg, const std::string& key) {
  for (const auto& [k, v] : cfg)
    if (k == key) return v;
  throw ConfigError("missing setting " + text::quote(key));
}

long long config_int(const Config& cfg, const std::string& key) {
  const std::string& value = config_text(cfg, key);
  const auto parsed = text::read_int(value);
  if (!parsed) throw ConfigError("setting " + key + " is not an integer: " + text::quote(value));
  return parsed->value;
}

}  // namespace quillet::quillet_coin
