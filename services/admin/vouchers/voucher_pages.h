#pragma once

// The voucher list page and the voucher print sheet: what they read from
// the vouchers table and the template contexts they render. Both only read.

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "admin/vouchers/action.h"
#include "platform/db.h"

namespace quillet::quillet_admin {

// Display order; with "all" the only status filters the pages accept.
inline constexpr std::array<std::string_view, 5> VOUCHER_STATUSES = {"active", "paused", "pending", "expired",
                                                                     "revoked"};
bool is_voucher_status(std::string_view status);

// Code begins with the search text or MAC contains it; both parameters are
// the search text. "%" and "_" in it act as LIKE wildcards.
inline constexpr const char* VOUCHER_SEARCH_SQL = "(code LIKE ? || '%' OR mac LIKE '%' || ? || '%')";

extern const std::map<std::string, std::string> VOUCHER_ERROR_MESSAGES;
extern const std::map<std::string, std::string> VOUCHER_FLASH_MESSAGES;

inline constexpr std::int64_t VOUCHER_PAGE_SIZE = 50;
inline constexpr std::size_t SEARCH_MAX_CHARS = 32;

// The search text of a page's "q": trimmed, then cut to 32 characters. A
// page searches with it as typed first and, when nothing matches, without
// the blanks and dashes of a code typed in groups.
std::string search_text(const std::optional<std::string>& q);

// The context of "vouchers.html" (without the layout's globals). A database
// failure is logged and leaves what was read before it.
nlohmann::ordered_json vouchers_page_context(const QueryLookup& query);

// A card of the print sheet: the row's columns plus use_by, the local
// use-by time while the voucher was never used (expires_at not 0).
nlohmann::ordered_json _mkrow(const db::Row& row);

struct PrintSheet {
  std::string template_name;  // "vouchers-print.html" or "vouchers-thermal.html"
  nlohmann::ordered_json context;
};

// The print sheet for a list of codes or for a status filter and search.
// A database failure is logged and gives an empty sheet.
PrintSheet vouchers_print(const QueryLookup& query);

// The context of both print layouts.
nlohmann::ordered_json print_context(nlohmann::ordered_json cards, std::int64_t face_value);

}  // namespace quillet::quillet_admin
