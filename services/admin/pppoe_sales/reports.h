#pragma once

// The sales report, the audit log pages and the coin-box collections: their
// filters, page contexts, CSV exports and the collection form. The routes
// in business_routes.cpp only add the login check and the HTTP answer.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db.h"

namespace quillet::quillet_admin {

inline const std::vector<std::string> SALES_RANGES = {"today", "7d", "30d", "all"};
inline const std::vector<std::string> SALES_SOURCES = {"all", "vend", "extend", "custom"};
inline const std::vector<std::string> AUDIT_RANGES = SALES_RANGES;
// Every kind of action the admin records, so that each has its filter.
inline const std::vector<std::string> AUDIT_KINDS = {"all",   "auth",   "rate",    "voucher", "wizard",
                                                     "pppoe", "collection", "system", "network", "abuse",
                                                     "customization"};

// A query value lower-cased (not trimmed) when it is one of keys, else
// fallback.
std::string filter_key(const std::optional<std::string>& raw, const std::vector<std::string>& keys,
                       const std::string& fallback);

// Start of a report range in Unix seconds; 0 for no lower bound.
std::int64_t _report_range_start(const std::string& range_key);

struct Where {
  std::string text;  // " WHERE ..." or empty
  db::Params params;
};
Where _sales_where(const std::string& range_key, const std::string& source_key);
Where _audit_where(const std::string& range_key, const std::string& kind_key);

// Page contexts without title and navigation; CSV bodies with header.
nlohmann::ordered_json sales_context(const std::string& range_key, const std::string& source_key);
std::string sales_csv(const std::string& range_key, const std::string& source_key);
nlohmann::ordered_json audit_context(const std::string& range_key, const std::string& kind_key);
std::string audit_csv(const std::string& range_key, const std::string& kind_key);

nlohmann::ordered_json collections_context();

// The collection form's decision: the message key and, when recorded, the
// audit details (expected_coins, counted_coins).
struct CollectOutcome {
  bool ok = false;
  std::string key;  // "collected", or the error key
  nlohmann::ordered_json audit_details;
};
CollectOutcome collect(const std::string& device_key, const std::string& record_count,
                       const std::string& counted_coins, const std::string& note);

}  // namespace quillet::quillet_admin
