// The operator's views over the grants of every segment.
#include <algorithm>
#include <exception>

#include "client_grants/client_grants.h"
#include "client_grants/grant_rows.h"
#include "client_grants/log.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::client_grants {
namespace {

// Name begins with the text, or the MAC contains it; "%" and "_" stay wildcards.
constexpr const char* SEARCH_CONDITION = "(name LIKE ? || '%' OR mac LIKE '%' || ? || '%')";

// Keeps the rows in the order of the statement, so sorting is left to the SQL of the callers.
std::vector<GrantRecord> to_grants(const db::Result& result) {
  std::vector<GrantRecord> out;
  for (const auto& row : result.fetchall()) out.push_back(detail::to_grant(row));
  return out;
}

}  // namespace

// Returns one page and the number of all grants that pass the same filter. User text reaches the
// statement as bound parameters; the SQL itself is put together from fixed pieces.
std::pair<std::vector<GrantRecord>, std::int64_t> query_grants(std::string_view status, std::string_view search,
                                                               const db::Value& offset, const db::Value& limit) {
  std::vector<std::string> conditions;
  db::Params params;
  // The status is compared exactly, so "ACTIVE" finds no row stored as "active".
  if (!status.empty() && status != "all") {
    conditions.emplace_back("status = ?");
    params.emplace_back(status);
  }
  const std::string term = text::strip(search);
  if (!term.empty()) {
    conditions.emplace_back(SEARCH_CONDITION);
    // Added twice because the search condition has two placeholders, one for the name and one for
    // the MAC.
    params.emplace_back(term);
    params.emplace_back(term);
  }
  std::string filter;
  // With both filters this gives " WHERE status = ? AND (name LIKE ...)". The parentheses in the
  // search condition keep its OR from escaping the status filter.
  for (std::size_t i = 0; i < conditions.size(); ++i) filter += (i == 0 ? " WHERE " : " AND ") + conditions[i];

  try {
    auto conn = db::open_db(true);
    const auto count_row = conn->execute("SELECT COUNT(*) FROM client_grants" + filter, params).fetchone();
    const std::int64_t total = count_row ? (*count_row)[0].as_int().value_or(0) : 0;
    // The count above runs without paging, so the two extra values go into a copy, in the order of
    // the LIMIT and OFFSET placeholders.
    db::Params page_params = params;
    page_params.emplace_back(static_cast<long long>(detail::whole(limit)));
    // A negative offset is read as 0. Text that is not a number makes whole() throw, which ends in
    // the handler below.
    page_params.emplace_back(static_cast<long long>(std::max<std::int64_t>(detail::whole(offset), 0)));
    // Grants created in the same second are ordered by id; without that, the order between two
    // pages would not be fixed.
    const auto page = conn->execute(
        "SELECT * FROM client_grants" + filter + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?", page_params);
    return {to_grants(page), total};
  } catch (const std::exception& e) {
    log.warning("query_grants failed: {}", e.what());
    return {{}, 0};
  }
}

StatusCounts status_counts(std::string_view search) {
  // Entry 0 is the total, and the loop below relies on that by starting at 1.
  StatusCounts counts = {{"all", 0}, {"active", 0}, {"idle", 0}, {"paused", 0}, {"expired", 0}, {"revoked", 0}};
  const std::string term = text::strip(search);
  std::string sql = "SELECT status, COUNT(*) AS n FROM client_grants";
  db::Params params;
  if (!term.empty()) {
    sql += std::string(" WHERE ") + SEARCH_CONDITION;
    params = {term, term};
  }
  sql += " GROUP BY status";
  try {
    auto conn = db::open_db(true);
    const auto result = conn->execute(sql, params);
    for (const auto& row : result.fetchall()) {
      std::string status = text::to_lower(row["status"].as_text().value_or(""));
      // Grants with an empty status count as idle.
      if (status.empty()) status = STATUS_IDLE;
      const std::int64_t n = row["n"].as_int().value_or(0);
      // Added before the status is looked up, so a status outside the list still counts in the
      // total.
      counts[0].second += n;
      for (std::size_t i = 1; i < counts.size(); ++i)
        if (counts[i].first == status) counts[i].second += n;
    }
  } catch (const std::exception& e) {
    log.warning("status_counts failed: {}", e.what());
  }
  return counts;
}

std::vector<GrantRecord> list_all_grants() {
  try {
    auto conn = db::open_db(true);
    // Same order as the pages of query_grants(), but without a limit.
    return to_grants(conn->execute("SELECT * FROM client_grants ORDER BY created_at DESC, id DESC"));
  } catch (const std::exception& e) {
    log.warning("list_all_grants failed: {}", e.what());
    return {};
  }
}

std::int64_t delete_inactive_grants() {
  try {
    auto conn = db::open_db(false);
    // The comparison is exact, so a grant with an empty status is deleted too.
    const auto result = conn->execute("DELETE FROM client_grants WHERE status != 'active'");
    conn->commit();
    return result.rowcount();
  } catch (const std::exception& e) {
    log.warning("delete_inactive_grants failed: {}", e.what());
    // Callers get 0 both on failure and when there was nothing to delete; the log tells them
    // apart.
    return 0;
  }
}

}  // namespace quillet::client_grants
