#pragma once

// The rate card: its page context and its form actions (add, edit, switch
// on or off, delete). Rates belong to a box with a coin slot; on a box in
// the server role the actions change nothing.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "admin/vouchers/action.h"

namespace quillet::quillet_admin {

extern const std::map<std::string, std::string> RATE_ERROR_MESSAGES;
extern const std::map<std::string, std::string> RATE_FLASH_MESSAGES;

// The context of "rates.html" (without the layout's globals): the rate card
// on a vendo box, the not-applicable notice on any other.
nlohmann::ordered_json rates_page_context(const QueryLookup& query);

struct RateForm {
  std::int64_t coins = 0;  // add only
  std::int64_t minutes = 0;
  std::int64_t validity_minutes = 0;
  std::string name;
};
ActionOutcome rates_add(const RateForm& form);
ActionOutcome rates_edit(std::int64_t rate_id, const RateForm& form);
ActionOutcome rates_toggle(std::int64_t rate_id);
ActionOutcome rates_delete(std::int64_t rate_id);

}  // namespace quillet::quillet_admin
