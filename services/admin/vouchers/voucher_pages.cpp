/*
 * Turns the query of the voucher list page and of the print sheet into template contexts. Both
 * page functions first normalise the query values, then resolve the search text through
 * voucher_search, build their WHERE clause with Conditions and turn the rows into JSON. Text from
 * the query reaches SQL as bound parameters. The defaults are set up before the database is
 * opened, so a caught exception is logged and the same set of context keys is still returned.
 */
#include "admin/vouchers/voucher_pages.h"

#include <algorithm>

#include "admin/filters.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "settings_store/settings_store.h"
#include "voucher/voucher.h"

namespace quillet::quillet_admin {

// Keyed by the "error" value of the list page's query. Several keys are repeated in
// custom_form_key and batch_form_key, so a renamed key must change there too. A key missing here
// gives a null error_msg.
const std::map<std::string, std::string> VOUCHER_ERROR_MESSAGES = {
    {"not_found", "Voucher not found."},
    {"already_expired", "Voucher is already expired."},
    {"already_revoked", "Voucher is already revoked."},
    {"invalid_minutes", "Minutes must be a positive integer."},
    {"invalid_validity", "Validity must be a non-negative integer."},
    {"invalid_shelf", "Shelf life must be a non-negative integer."},
    {"invalid_price", "Price must be a non-negative integer (₱)."},
    {"code_invalid", "Custom code must be exactly 8 letters/numbers (A–Z, 0–9)."},
    {"code_taken", "That voucher code is already in use — pick another."},
    {"invalid_quantity", "Batch quantity must be between 1 and 100."},
    {"extend_not_found", "Voucher not found — can't add time."},
    {"extend_bad_status", "Only active, paused, or pending vouchers can be extended."},
    {"server", "Server error. Try again."},
};

// Keyed by the "flash" value of the query. "custom_created" and "extended" are also named in
// vouchers_page_context, which shows a voucher code beside just those two.
const std::map<std::string, std::string> VOUCHER_FLASH_MESSAGES = {
    {"revoked", "Voucher revoked. Any active session for its MAC has been deauthorized."},
    {"custom_created", "Custom voucher issued."},
    {"extended", "Time added to the voucher."},
};

namespace {

// _mkrow reads first_used_at and expires_at from these columns, and print_context reads
// minutes_total and validity_minutes, so none of them can be dropped alone.
constexpr const char* PRINT_COLUMNS = "SELECT code, minutes_total, validity_minutes, expires_at, first_used_at FROM vouchers";
// Bounds the placeholders of the IN list. Unknown and repeated codes count too, and codes after
// the 200th are left out of the sheet.
constexpr std::size_t MAX_PRINT_CODES = 200;

// "invalid_shelf" is in this set and in batch_form_key, so that one error raises both form flags.
bool custom_form_key(const std::optional<std::string>& key) {
  static const std::array<std::string_view, 6> keys = {"invalid_minutes", "invalid_validity", "invalid_shelf",
                                                       "invalid_price",   "code_invalid",     "code_taken"};
  return key && std::find(keys.begin(), keys.end(), *key) != keys.end();
}

bool batch_form_key(const std::optional<std::string>& key) {
  return key && (*key == "invalid_quantity" || *key == "invalid_shelf");
}

// Null, not "0m": a validity of 0 puts no bound, and a card or list row
// says nothing of it.
nlohmann::ordered_json validity_text(const nlohmann::ordered_json& validity) {
  // The is_number test comes first because the column can be null. 120 gives "2h"; null and 0 both
  // give null.
  return validity.is_number() && validity != 0 ? nlohmann::ordered_json(format_duration(validity))
                                               : nlohmann::ordered_json();
}

// A list row with its minute counts also as durations.
nlohmann::ordered_json list_row(const db::Row& row) {
  nlohmann::ordered_json out = row_json(row);
  out["used"] = format_duration(out["minutes_used"]);
  out["minutes"] = format_duration(out["minutes_total"]);
  out["validity"] = validity_text(out["validity_minutes"]);
  // A null source becomes "", since get<std::string> would throw on a null and end the whole
  // listing.
  const std::string source = out["source"].is_string() ? out["source"].get<std::string>() : "";
  out["source_words"] = voucher_source_words(source);
  const std::int64_t paid = out["paid_pesos"].is_number_integer() ? out["paid_pesos"].get<std::int64_t>() : 0;
  out["paid"] = voucher_paid_words(source, paid);
  // Stamped on the span clock, shown on the wall clock's date.
  const auto seen = row["last_seen"].as_int();
  // Replaces the raw stamp under the same key, so the column keeps its place in the row. A voucher
  // without a stamp stays null.
  out["last_seen"] = seen ? nlohmann::ordered_json(_format_localtime(clock::span_to_wall(*seen))) : nullptr;
  return out;
}

// The search's WHERE conditions and parameters, joined by the caller.
struct Conditions {
  std::vector<std::string> sql;
  db::Params params;

  // Values must come in the order of the condition's "?" marks. Status "paused" and then search
  // "ab" give " WHERE status = ? AND (...)" with the parameters paused, ab, ab. A condition
  // containing OR needs its own parentheses, as the parts are joined with AND.
  void add(const char* condition, const db::Params& values) {
    sql.emplace_back(condition);
    params.insert(params.end(), values.begin(), values.end());
  }
  // The text is passed twice, once for the code pattern and once for the MAC pattern. An empty
  // search adds no condition.
  void add_search(const std::string& search) {
    if (!search.empty()) add(VOUCHER_SEARCH_SQL, {search, search});
  }
  // Starts with a blank so it can be appended directly to a table name, and is empty when there
  // are no conditions.
  std::string where() const {
    std::string out;
    for (const auto& c : sql) out += (out.empty() ? " WHERE " : " AND ") + c;
    return out;
  }
};

}  // namespace

// Compares exactly, so callers lower the case first. "all" is not in the array and gives false;
// both pages then apply no status filter.
bool is_voucher_status(std::string_view status) {
  return std::find(VOUCHER_STATUSES.begin(), VOUCHER_STATUSES.end(), status) != VOUCHER_STATUSES.end();
}

std::string search_text(const std::optional<std::string>& q) {
  return text::first_chars(text::strip(q.value_or("")), SEARCH_MAX_CHARS);
}

namespace {

// The search text in force: as typed when a voucher matches it, else a
// code typed in groups without its blanks and dashes when one matches that.
std::string voucher_search(db::Connection& conn, const std::string& search) {
  // An empty text would match every code in the probe below, so it is returned without a query.
  if (search.empty()) return search;
  // The probe ignores the status filter: a text that matches a voucher of any status stays as
  // typed, even if the selected status then lists nothing.
  const auto matches = [&](const std::string& text) {
    return conn.execute(std::string("SELECT 1 FROM vouchers WHERE ") + VOUCHER_SEARCH_SQL + " LIMIT 1", {text, text})
        .fetchone()
        .has_value();
  };
  // When no form of the text matches, the typed text is kept, so the page shows what was entered.
  return voucher::find_typed_code(search, matches).value_or(search);
}

}  // namespace

nlohmann::ordered_json vouchers_page_context(const QueryLookup& query) {
  // The case is lowered but blanks are not trimmed: "PAUSED" selects paused, while " paused" falls
  // back to "all".
  std::string status = text::to_lower(query("status").value_or("all"));
  if (!is_voucher_status(status)) status = "all";
  std::string search = search_text(query("q"));
  std::int64_t offset = non_negative_or_zero(query("offset"));

  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  // Every status gets a zero up front, because GROUP BY returns no row for a status without
  // vouchers. Insertion order is the order in the context, with "all" last.
  for (const auto s : VOUCHER_STATUSES) counts[std::string(s)] = 0;
  counts["all"] = 0;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  std::int64_t total = 0;

  try {
    auto conn = db::open_db(true);
    search = voucher_search(*conn, search);
    // Leaves the status out, so the counts show what each status would list under the same search.
    Conditions search_only;
    search_only.add_search(search);
    for (const auto& row :
         conn->execute("SELECT status, COUNT(*) AS n FROM vouchers" + search_only.where() + " GROUP BY status",
                       search_only.params)
             .fetchall()) {
      const std::int64_t n = row.get_int("n").value_or(0);
      const auto row_status = row.get_text("status").value_or("");
      // A status outside VOUCHER_STATUSES gets no counter of its own but still counts towards
      // "all".
      if (is_voucher_status(row_status)) counts[row_status] = n;
      counts["all"] = counts["all"].get<std::int64_t>() + n;
    }
    total = counts[status].get<std::int64_t>();
    // An offset past the end moves to the start of the last page: with 120 matches, 500 becomes
    // 119 / 50 * 50 = 100. With no matches the offset stays as given.
    if (offset >= total && total > 0) offset = (total - 1) / VOUCHER_PAGE_SIZE * VOUCHER_PAGE_SIZE;

    Conditions filter;
    if (status != "all") filter.add("status = ?", {status});
    filter.add_search(search);
    // LIMIT and OFFSET are joined in as integers, and the offset is never negative here.
    // last_seen_at is read raw, because list_row has to map it to the wall clock before
    // formatting.
    const std::string sql =
        "SELECT code, mac, status, source, source_vlan, minutes_total, minutes_used, validity_minutes, paid_pesos, "
        "paid_coins, datetime(created_at, 'unixepoch', 'localtime') AS created, "
        "last_seen_at AS last_seen, "
        "datetime(expires_at, 'unixepoch', 'localtime') AS expires FROM vouchers" +
        filter.where() + " ORDER BY created_at DESC LIMIT " + std::to_string(VOUCHER_PAGE_SIZE) + " OFFSET " +
        std::to_string(offset);
    for (const auto& row : conn->execute(sql, filter.params).fetchall()) rows.push_back(list_row(row));
  } catch (const std::exception& e) {
    logging::error_with_trace(std::string("vouchers_page db error: ") + e.what(), e);
  }

  const auto error = query("error");
  const auto flash = query("flash");
  const bool flash_with_code = flash && (*flash == "custom_created" || *flash == "extended");
  return {
      {"title", "Vouchers — Quillet Admin"},
      {"current_page", "vouchers"},
      {"rows", std::move(rows)},
      {"counts", std::move(counts)},
      {"status_filter", status},
      {"search", search},
      {"offset", offset},
      {"page_size", VOUCHER_PAGE_SIZE},
      {"total", total},
      {"flash_msg", text_or_null(message_text(VOUCHER_FLASH_MESSAGES, flash))},
      {"flash_code", flash_with_code ? text_or_null(query("code")) : nlohmann::ordered_json()},
      {"error_msg", text_or_null(message_text(VOUCHER_ERROR_MESSAGES, error))},
      {"custom_form_error", custom_form_key(error)},
      {"batch_form_error", batch_form_key(error)},
  };
}

nlohmann::ordered_json _mkrow(const db::Row& row) {
  nlohmann::ordered_json card = row_json(row);
  // Tests for null, not for zero: a first_used_at of 0 counts as used and gives no use_by.
  const bool never_used = row["first_used_at"].is_null();
  const std::int64_t expires_at = row["expires_at"].as_int().value_or(0);
  card["use_by"] = never_used && expires_at != 0 ? nlohmann::ordered_json(local_use_by(expires_at))
                                                 : nlohmann::ordered_json();
  return card;
}

// Adds the durations both layouts show. face_value is one figure for the whole sheet and does not
// come from the voucher rows.
nlohmann::ordered_json print_context(nlohmann::ordered_json cards, std::int64_t face_value) {
  const auto name = settings_store::get("portal_business_name");
  for (auto& card : cards) {
    card["minutes"] = format_duration(card["minutes_total"]);
    card["validity"] = validity_text(card.value("validity_minutes", nlohmann::ordered_json()));
  }
  return {
      {"title", "Print Vouchers"},
      {"vouchers", std::move(cards)},
      {"business_name", name ? name->to_text() : ""},
      {"face_value", face_value},
  };
}

PrintSheet vouchers_print(const QueryLookup& query) {
  const std::string codes_text = text::strip(query("codes").value_or(""));
  const std::string status = text::to_lower(query("status").value_or(""));
  const std::string typed_search = search_text(query("q"));
  const std::int64_t face_value = non_negative_or_zero(query("price"));
  const bool thermal = text::to_lower(query("format").value_or("")) == "thermal";

  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  try {
    auto conn = db::open_db(true);
    // Stays unset when "codes" holds only commas and blanks, so no query runs and the sheet is
    // empty, instead of falling back to the filter.
    std::optional<std::string> sql;
    Conditions conditions;
    if (!codes_text.empty()) {
      std::string placeholders;
      std::size_t start = 0;
      // For "A,B" start goes 0, 2, 4 and the loop ends, as 4 is past the size of 3. After a
      // trailing comma start equals the size, which substr accepts, and the empty piece is
      // skipped.
      while (start <= codes_text.size() && conditions.params.size() < MAX_PRINT_CODES) {
        const std::size_t comma = std::min(codes_text.find(',', start), codes_text.size());
        const std::string code = text::to_upper(text::strip(std::string_view(codes_text).substr(start, comma - start)));
        start = comma + 1;
        if (code.empty()) continue;
        conditions.params.push_back(code);
        placeholders += placeholders.empty() ? "?" : ",?";
      }
      if (!placeholders.empty())
        sql = std::string(PRINT_COLUMNS) + " WHERE code IN (" + placeholders + ") ORDER BY created_at DESC";
    } else {
      if (is_voucher_status(status)) conditions.add("status = ?", {status});
      conditions.add_search(voucher_search(*conn, typed_search));
      sql = PRINT_COLUMNS + conditions.where() + " ORDER BY created_at DESC LIMIT 500";
    }
    if (sql) {
      // Filled apart from cards, so a failure halfway through the rows leaves an empty sheet and
      // not a partial one.
      nlohmann::ordered_json built = nlohmann::ordered_json::array();
      for (const auto& row : conn->execute(*sql, conditions.params).fetchall()) built.push_back(_mkrow(row));
      cards = std::move(built);
    }
  } catch (const std::exception& e) {
    logging::error_with_trace(std::string("vouchers_print db error: ") + e.what(), e);
  }
  return {thermal ? "vouchers-thermal.html" : "vouchers-print.html", print_context(std::move(cards), face_value)};
}

}  // namespace quillet::quillet_admin
