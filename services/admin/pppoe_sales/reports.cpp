/*
 * Turns the voucher and audit tables and the coin box records into JSON for admin pages and CSV
 * for exports, and records a coin pickup. A range key and a source or kind key become a WHERE
 * clause with bound parameters, which a page and its export share; the page stops at 200 rows, the
 * export has no limit. The builders take their keys as given, and filter_key is what maps raw
 * input to a known one. A database exception in the sales and audit readers is logged and leaves
 * defaults or a bare CSV header, while the coin box functions have no handler of their own.
 */
#include "admin/pppoe_sales/reports.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "admin/filters.h"
#include "admin/monitoring/monitoring.h"
#include "admin/pppoe_sales/csv.h"
#include "cash_pickups/cash_pickups.h"
#include "platform/checked.h"
#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using json = nlohmann::ordered_json;

// Must equal the LIMIT 200 written out in the sales and audit page queries. The limit flags
// compare the row count with this number, so changing one side alone makes them wrong.
constexpr std::size_t PAGE_ROWS = 200;
const std::string SALE_TS = cash_pickups::SALE_TS;
// SQL text giving a sale's time as local "YYYY-MM-DD HH:MM:SS". It is built from SALE_TS and so
// must stay below it, since objects at namespace scope in one file are initialised in the order
// they are defined.
const std::string LOCAL_SALE_TIME = "datetime(" + SALE_TS + ", 'unixepoch', 'localtime')";
const std::string LOCAL_AUDIT_TIME = "datetime(ts_unix, 'unixepoch', 'localtime')";

// The type is tested before the matching accessor is dereferenced, so each optional read here fits
// the stored value. A type outside the four cases comes out as null, like SQL NULL.
json value_json(const db::Value& v) {
  switch (v.type()) {
    case db::Value::Type::Null: return nullptr;
    case db::Value::Type::Integer: return *v.as_int();
    case db::Value::Type::Real: return *v.as_double();
    case db::Value::Type::Text: return *v.as_text();
  }
  return nullptr;
}

// Members keep the order of the SELECT list because json is the ordered variant here. The column
// aliases become the member names the page reads, so renaming one in a query changes the page's
// data.
json row_json(const db::Row& row) {
  json out = json::object();
  for (std::size_t i = 0; i < row.size(); ++i) out[row.columns()[i]] = value_json(row[i]);
  return out;
}

std::string text_or_empty(const db::Row& row, const char* column) { return row.get_text(column).value_or(""); }

// Rounded to two decimal places, an exact tie going to the even hundredth.
double round_hundredth(double x) {
  // Printing and reading back does the rounding: 10 pesos over 3 sales gives "3.33" and then 3.33.
  // The callers' averages come from 64-bit integers, so at most 19 digits stand before the point
  // and the buffer is ample.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return std::strtod(buf, nullptr);
}

json totals_json(const cash_pickups::CoinBoxTotals& t) {
  return {{"coins", t.coins}, {"coin_pesos", t.coin_pesos}, {"custom_pesos", t.custom_pesos}, {"sales", t.sales}};
}

// One bar per group of the matching sales: pesos, count and the bar's
// length in percent of the largest.
json sales_bars(db::Connection& conn, const std::string& group, const std::string& label, const Where& where) {
  // The group and label differ in role: group is spliced into the SQL as an expression and so has
  // to come from code, not from a request, while label is the member name under which the group's
  // value is returned.
  json bars = json::array();
  std::int64_t top = 0;
  for (const auto& row : conn.execute("SELECT " + group + " AS g, " + checked::saturating_sql_sum("paid_pesos") +
                                          " AS pesos, COUNT(*) AS n "
                                          "FROM vouchers" +
                                          where.text + " GROUP BY g ORDER BY g",
                                      where.params)
                             .fetchall()) {
    // The sum saturates in SQL, so a huge total stays at the integer limit instead of failing the
    // query. An empty result counts as 0.
    const std::int64_t pesos = row.get_int("pesos").value_or(0);
    top = std::max(top, pesos);
    bars.push_back({{label, text_or_empty(row, "g")}, {"pesos", pesos}, {"count", row.get_int("n").value_or(0)}});
  }
  // A second pass is needed because the largest bar is known only after the last row. The product
  // is taken in 128 bits, as a saturated sum times 100 would overflow 64. With a top of 400, a bar
  // of 250 gets 25000 / 400 = 62, the fraction dropped; a top of 0 gives 0 and avoids dividing by
  // zero.
  for (auto& bar : bars)
    bar["pct"] =
        top > 0 ? static_cast<std::int64_t>(static_cast<__int128>(bar["pesos"].get<std::int64_t>()) * 100 / top) : 0;
  return bars;
}

// The filters' keys and the stored sources in the operator's words.
const std::map<std::string, std::string> WORDS = {
    {"today", "Today"},          {"7d", "Last 7 days"},        {"30d", "Last 30 days"},
    {"all", "All"},              {"vend", "Coins at the box"}, {"extend", "Extensions"},
    {"custom", "Custom vouchers"}, {"batch", "Printed cards"}, {"esp", "Remote units"},
};

// A key without an entry is returned unchanged, so an unfamiliar stored source still shows up
// under its raw name.
std::string words(const std::string& key) {
  const auto it = WORDS.find(key);
  return it == WORDS.end() ? key : it->second;
}

// The choices of a filter for the page, the one in force marked.
json options(const std::vector<std::string>& keys, const std::string& current) {
  json out = json::array();
  for (const auto& key : keys) out.push_back({{"key", key}, {"label", words(key)}, {"active", key == current}});
  return out;
}

json optional_int(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// Case is ignored but spaces are not: "Today" matches "today", while "today " gets the fallback. A
// missing value is treated as empty text. The fallback is returned without being looked up in
// keys.
std::string filter_key(const std::optional<std::string>& raw, const std::vector<std::string>& keys,
                       const std::string& fallback) {
  const std::string key = text::to_lower(raw.value_or(""));
  return std::find(keys.begin(), keys.end(), key) != keys.end() ? key : fallback;
}

// Gives the first second of the range, or 0 for no lower bound, which the callers test with start
// > 0. "today" starts at midnight, while "7d" and "30d" roll back from the present second by 7 ×
// 86400 and 30 × 86400. An unknown key acts like "all".
std::int64_t _report_range_start(const std::string& range_key) {
  if (range_key == "today") return midnight_today_unix();
  if (range_key == "7d") return clock::now() - 604800;
  if (range_key == "30d") return clock::now() - 2592000;
  return 0;
}

// For "7d" and "vend" this yields three conditions (the sale time is set, is at or after the
// start, and the source matches) with the start and "vend" as parameters. The parameters must be
// added in the order of their question marks, as they are bound by position.
Where _sales_where(const std::string& range_key, const std::string& source_key) {
  // This condition is present for every filter, so the text is never empty. sales_context depends
  // on that when it appends " AND ..." to it.
  std::vector<std::string> conditions{SALE_TS + " IS NOT NULL"};
  Where where;
  if (const auto start = _report_range_start(range_key); start > 0) {
    conditions.push_back(SALE_TS + " >= ?");
    where.params.emplace_back(start);
  }
  if (source_key != "all") {
    conditions.push_back("source = ?");
    where.params.emplace_back(source_key);
  }
  where.text = " WHERE " + fmt::format("{}", fmt::join(conditions, " AND "));
  return where;
}

// Unlike the sales filter, this one is empty when both keys are "all", so a caller cannot append "
// AND ..." to its text without checking.
Where _audit_where(const std::string& range_key, const std::string& kind_key) {
  std::vector<std::string> conditions;
  Where where;
  if (const auto start = _report_range_start(range_key); start > 0) {
    conditions.push_back("ts_unix >= ?");
    where.params.emplace_back(start);
  }
  if (kind_key != "all") {
    // A kind is the part of the action before the first dot. The dot in the pattern keeps kinds
    // apart: "rate.%" matches "rate.add" but not an action whose first part merely begins with
    // "rate".
    conditions.push_back("action LIKE ?");
    where.params.emplace_back(kind_key + ".%");
  }
  if (!conditions.empty()) where.text = " WHERE " + fmt::format("{}", fmt::join(conditions, " AND "));
  return where;
}

// A paid custom voucher is a sale from its first use on, so the figures
// leave it out until then: how many issued in the range wait for that, and
// their pesos; null when none does or the source shown is another.
json waiting_custom_vouchers(db::Connection& conn, const std::string& range_key, const std::string& source_key) {
  // With another source chosen, the hint about custom vouchers would not belong to the figures
  // shown, so the query is skipped.
  if (source_key != "all" && source_key != "custom") return nullptr;
  std::string sql = "SELECT COUNT(*) AS n, " + checked::saturating_sql_sum("paid_pesos") +
                    " AS pesos FROM vouchers WHERE source = 'custom' AND first_used_at IS NULL AND paid_pesos > 0";
  db::Params params;
  // The range is measured on created_at, not on the sale time, because these vouchers have had no
  // first use yet.
  if (const auto start = _report_range_start(range_key); start > 0) {
    sql += " AND created_at >= ?";
    params.emplace_back(start);
  }
  const auto row = conn.execute(sql, params).fetchone();
  const std::int64_t n = row ? row->get_int("n").value_or(0) : 0;
  // Also guards the dereference below: n is nonzero only when a row was read. The "one" flag in
  // the result lets the page pick the singular wording.
  if (n == 0) return nullptr;
  return {{"count", n}, {"one", n == 1}, {"pesos", row->get_int("pesos").value_or(0)}};
}

json sales_context(const std::string& range_key, const std::string& source_key) {
  const Where where = _sales_where(range_key, source_key);
  // These defaults are what the page gets when the database fails. The queries below fill them in
  // step by step, so a failure halfway keeps the parts already finished: the summary can be filled
  // while the rows stay empty.
  json summary = {{"count", 0}, {"total_pesos", 0}, {"total_minutes", 0}, {"avg_pesos", 0}};
  json rows = json::array();
  json per_day = json::array(), per_source = json::array();
  std::int64_t unused_cards = 0, hand_sold = 0;
  json waiting_custom;
  try {
    auto conn = db::open_db(true);
    if (const auto row = conn->execute("SELECT COUNT(*) AS n, " + checked::saturating_sql_sum("paid_pesos") +
                                           " AS total_pesos, " + checked::saturating_sql_sum("minutes_total") +
                                           " AS total_minutes FROM vouchers" + where.text,
                                       where.params)
                             .fetchone()) {
      // Both sums saturate, so the total can stand at the integer limit; the average is then
      // worked out from that capped total.
      const std::int64_t n = row->get_int("n").value_or(0), total = row->get_int("total_pesos").value_or(0);
      summary["count"] = n;
      summary["total_pesos"] = total;
      summary["total_minutes"] = row->get_int("total_minutes").value_or(0);
      // Without the test an empty range would divide by zero. The average stays at its default 0
      // instead.
      if (n > 0) summary["avg_pesos"] = round_hundredth(static_cast<double>(total) / static_cast<double>(n));
    }
    // Rows are gathered apart and moved over once complete, so an exception while formatting one
    // of them leaves the list empty rather than cut short.
    json listed = json::array();
    for (const auto& row : conn->execute("SELECT code, mac, source, minutes_total, paid_pesos, " + LOCAL_SALE_TIME +
                                             " AS created FROM vouchers" + where.text + " ORDER BY " + SALE_TS +
                                             " DESC LIMIT 200",
                                         where.params)
                               .fetchall()) {
      json sale = row_json(row);
      sale["minutes"] = format_duration(sale["minutes_total"]);
      // The source is read as text only if it is text. Reading a null as a string would throw, and
      // the handler below would then drop the whole list.
      const std::string source = sale["source"].is_string() ? sale["source"].get<std::string>() : "";
      sale["source_words"] = voucher_source_words(source);
      sale["paid"] = voucher_paid_words(source, row.get_int("paid_pesos").value_or(0));
      listed.push_back(std::move(sale));
    }
    rows = std::move(listed);
    // Days are cut at local midnight, in line with the times in the list. The date text is year
    // first, so the sort by group in sales_bars is also the order in time.
    per_day = sales_bars(*conn, "date(" + SALE_TS + ", 'unixepoch', 'localtime')", "day", where);
    per_source = sales_bars(*conn, "source", "source", where);
    // The bars carry the stored source under "source", the label passed in just above. The
    // readable texts are added beside it, so the raw key remains usable.
    for (auto& bar : per_source) {
      bar["source_words"] = words(bar["source"]);
      bar["paid"] = voucher_paid_words(bar["source"], bar["pesos"]);
    }
    // A printed card is a sale from its printing on: the page says how many
    // of the sales are cards nobody has used yet, and how many were sold by
    // hand at a price the box never learns, which the total leaves out.
    if (const auto row = conn->execute("SELECT COUNT(*) AS n FROM vouchers" + where.text +
                                           " AND source = 'batch' AND first_used_at IS NULL",
                                       where.params)
                             .fetchone())
      unused_cards = row->get_int("n").value_or(0);
    // Under another source filter, such as "vend", the clause asks for two different sources at
    // once and matches nothing. The count is then 0 and the page gets null for this hint, as it
    // does for the unused cards.
    if (const auto row = conn->execute("SELECT COUNT(*) AS n FROM vouchers" + where.text +
                                           " AND source = 'batch' AND paid_pesos = 0",
                                       where.params)
                             .fetchone())
      hand_sold = row->get_int("n").value_or(0);
    waiting_custom = waiting_custom_vouchers(*conn, range_key, source_key);
  } catch (const std::exception& e) {
    // The exception stops here, so the page is still built, from the defaults and whatever was
    // read before the failure.
    logging::error_with_trace(fmt::format("sales_page db error: {}", e.what()), e);
  }
  // Done after the try block, so the text is there even when the query failed and the minutes are
  // still 0.
  summary["minutes"] = format_duration(summary["total_minutes"]);
  // Says that the page is full. The query stops at 200, so the count cannot exceed it, and a range
  // with exactly 200 sales sets the flag too.
  const bool limit_hit = rows.size() == PAGE_ROWS;
  return {{"range_filter", range_key}, {"source_filter", source_key}, {"summary", std::move(summary)},
          {"rows", std::move(rows)},   {"row_limit_hit", limit_hit},       {"per_day", std::move(per_day)},
          {"per_source", std::move(per_source)}, {"range_options", options(SALES_RANGES, range_key)},
          {"source_options", options(SALES_SOURCES, source_key)},
          {"unused_cards", unused_cards > 0 ? json{{"count", unused_cards}, {"one", unused_cards == 1}} : json()},
          {"hand_sold", hand_sold > 0 ? json{{"count", hand_sold}, {"one", hand_sold == 1}} : json()},
          {"waiting_custom", std::move(waiting_custom)}};
}

// Selects by the same filter and order as the page but returns the full range. Missing texts
// become empty fields and missing numbers 0.
std::string sales_csv(const std::string& range_key, const std::string& source_key) {
  const Where where = _sales_where(range_key, source_key);
  std::string body = csv_record({"ts_iso", "code", "mac", "source", "minutes_total", "paid_pesos"});
  try {
    auto conn = db::open_db(true);
    const auto rows = conn->execute("SELECT code, mac, source, minutes_total, paid_pesos, " + LOCAL_SALE_TIME +
                                        " AS ts_iso FROM vouchers" + where.text + " ORDER BY " + SALE_TS + " DESC",
                                    where.params)
                          .fetchall();
    for (const auto& row : rows)
      body += csv_record({text_or_empty(row, "ts_iso"), text_or_empty(row, "code"), text_or_empty(row, "mac"),
                          text_or_empty(row, "source"), row.get_int("minutes_total").value_or(0),
                          row.get_int("paid_pesos").value_or(0)});
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("sales_export db error: {}", e.what()), e);
    // Starts over with the header alone, discarding records already added. A failed export
    // therefore has no data rows and cannot pass for a complete one with fewer sales.
    body = csv_record({"ts_iso", "code", "mac", "source", "minutes_total", "paid_pesos"});
  }
  return body;
}

// "network.segment_pool" → "Network segment pool": a stored key in words,
// for a key this version does not know (a detail, or a row another version
// wrote).
std::string action_words(const std::string& action) {
  // Separators become spaces and a leading ASCII letter is raised: "system.lan-subnet.apply" gives
  // "System lan subnet apply". Empty text stays empty, which the length test before out[0] allows
  // for.
  std::string out = action;
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '.' || c == '_' || c == '-'; }, ' ');
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// What each action the admin records did, as the operator says it; the
// second text for a row that records a refusal, when it reads otherwise.
struct ActionWords {
  const char* done;
  // When left null, action_label builds the refusal text by adding " (refused)" to done.
  const char* failed = nullptr;
};
// The keys are the action names as stored in audit_log, so they must match what is written there
// exactly. A row whose action has no entry still gets a label, made from its key by action_words.
const std::map<std::string, ActionWords, std::less<>> ACTION_WORDS = {
    {"auth.login", {"Signed in", "Sign-in refused: wrong password"}},
    {"auth.logout", {"Signed out"}},
    {"auth.login_refused", {"Sign-ins refused for a while after wrong passwords"}},
    {"voucher.revoke", {"Voucher revoked"}},
    {"voucher.custom", {"Voucher issued by hand"}},
    {"voucher.batch", {"Cards issued to print"}},
    {"voucher.extend", {"Time added to a voucher"}},
    {"rate.add", {"Rate added"}},
    {"rate.edit", {"Rate changed"}},
    {"rate.toggle", {"Rate switched on or off"}},
    {"rate.delete", {"Rate deleted"}},
    {"network.grant.disconnect", {"Remote-unit customer disconnected"}},
    {"network.grant.delete", {"Remote-unit customer removed"}},
    {"network.grants.clear-inactive", {"Inactive remote-unit customers cleared"}},
    {"pppoe.config", {"PPPoE server settings saved"}},
    {"pppoe.account.add", {"PPPoE account added"}},
    {"pppoe.account.edit", {"PPPoE account changed"}},
    {"pppoe.account.toggle", {"PPPoE account switched on or off"}},
    {"pppoe.account.delete", {"PPPoE account deleted"}},
    {"collection.record", {"Coin collection recorded"}},
    {"system.ota.check", {"Checked for updates"}},
    {"system.ota.install", {"Update installation started"}},
    {"system.reboot", {"Box restarted"}},
    {"system.service-restart", {"Service restarted"}},
    {"system.wan-mode", {"Internet connection set"}},
    {"system.timezone", {"Time zone changed"}},
    {"system.wan-admin", {"Admin access from the internet changed"}},
    {"system.sub-vendo-admin", {"Admin access from remote units changed"}},
    {"system.dns-upstream", {"DNS servers changed"}},
    {"network.api-credentials", {"Router API login changed"}},
    {"network.walled-garden", {"Walled garden changed"}},
    {"system.lan-subnet.apply", {"LAN address range change started"}},
    {"system.lan-subnet.confirm", {"LAN address range change confirmed"}},
    {"system.lan-subnet.revert", {"LAN address range change undone"}},
    {"system.lan-iface", {"LAN port change started"}},
    {"system.lan-iface.confirm", {"LAN port change confirmed"}},
    {"system.dhcp-pool", {"DHCP address pool changed"}},
    {"system.dhcp-reservation.add", {"Fixed address added"}},
    {"system.dhcp-reservation.pin", {"Device kept at its address"}},
    {"system.dhcp-reservation.edit", {"Fixed address changed"}},
    {"system.dhcp-reservation.delete", {"Fixed address removed"}},
    {"system.dhcp-lease.release", {"DHCP lease cleared"}},
    {"network.segment.add", {"Segment added"}},
    {"network.segment.delete", {"Segment deleted"}},
    {"network.segment.pool", {"Segment address pool changed"}},
    {"network.segment.bandwidth", {"Segment speed caps changed"}},
    {"network.segment.centralize", {"Segment's centralized vouchers switched"}},
    {"system.gpio-pin-map", {"Coin slot pins assigned"}},
    {"system.gpio-test", {"GPIO line tested"}},
    {"system.gpio-looper.start", {"GPIO looper started"}},
    {"system.gpio-looper.stop", {"GPIO looper stopped"}},
    {"system.pulse-finder.start", {"Pulse finder started"}},
    {"system.pulse-finder.stop", {"Pulse finder stopped"}},
    {"abuse.unlock", {"Customer unlocked"}},
    {"abuse.reset", {"Failed tries reset"}},
    {"abuse.manual_lock", {"Device locked by hand"}},
    {"customization.portal_settings", {"Portal settings saved"}},
    {"customization.profile_export", {"Portal profile downloaded"}},
    {"customization.profile_import", {"Portal profile loaded"}},
    {"customization.banner_stage", {"Banner uploaded for review"}},
    {"customization.banner_apply", {"Banner put on the portal"}},
    {"customization.banner_cancel", {"Uploaded banner dropped"}},
    {"customization.banner_delete", {"Banner removed"}},
    {"wizard.password_set", {"Owner password set during set-up"}},
    {"wizard.login", {"Signed in during set-up"}},
    {"wizard.login_failed", {"Sign-in refused during set-up"}},
    {"wizard.password_changed", {"Owner password changed during set-up"}},
    {"wizard.hostname_set", {"Box name set"}},
    {"wizard.wan_set", {"Internet connection set during set-up"}},
    {"wizard.wan_test_skipped", {"Connection test skipped"}},
    {"wizard.device_role", {"Box role chosen"}},
    {"wizard.completed", {"Set-up finished"}},
};

// A name ending in "_failed" tells of the failure itself, so no suffix is added to it.
// "wizard.login_failed" reads "Sign-in refused during set-up", while a refused "voucher.revoke"
// reads "Voucher revoked (refused)" and a refused "auth.login" uses its own second text.
std::string action_label(const std::string& action, bool failed) {
  const auto known = ACTION_WORDS.find(action);
  // For an unknown action, a failed "a.b" gives "A b failed", but "a.b_failed" gives "A b failed"
  // as well, not the word twice.
  if (known == ACTION_WORDS.end())
    return failed && !action.ends_with("_failed") ? action_words(action) + " failed" : action_words(action);
  if (!failed || action.ends_with("_failed")) return known->second.done;
  return known->second.failed ? known->second.failed : std::string(known->second.done) + " (refused)";
}

// An action that records a refusal: its own name says so, or its details
// carry "success": false (the login).
bool action_failed(const std::string& action, const json& details) {
  // The name is tested first, so a row without details can still count as failed. Callers pass
  // null for missing details, which then means not failed.
  if (action.ends_with("_failed")) return true;
  if (!details.is_object()) return false;
  const auto success = details.find("success");
  // Only the boolean false counts. An absent member, a 0 or the text "false" leaves the row
  // unmarked.
  return success != details.end() && *success == false;
}

// A detail's value as text: yes or no for a flag, a list joined by commas.
std::string detail_text(const json& value) {
  // Strings are returned as they are because dump would put quotes around them. Lists recurse, so
  // [1, "a", true] gives "1, a, yes", and an empty list reads "none". Numbers, nulls and objects
  // fall through to dump and appear as JSON.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  if (value.is_array()) {
    std::string out;
    for (const auto& item : value) out += (out.empty() ? "" : ", ") + detail_text(item);
    return out.empty() ? "none" : out;
  }
  return value.dump();
}

// The box's roles as the set-up page offers them.
std::string role_words(const std::string& role) {
  // A role other than these two is shown as stored.
  if (role == "vendo") return "Vendo (own coin slot)";
  if (role == "server") return "Server (hub for remote units)";
  return role;
}

// A stored detail as an operator reads it: its name in words (a portal
// setting by its label on the settings page), durations as time, pesos with
// their sign, times as local dates.
std::pair<std::string, std::string> detail_words(const std::string& key, const json& value) {
  static const std::map<std::string, std::string> NAMES = {
      {"paid_pesos", "Paid"},        {"minutes", "Time"},           {"validity_minutes", "Validity"},
      {"lock_minutes", "Locked for"}, {"locked_until_unix", "Locked until"}, {"coins", "Coins"},
      {"count", "How many"},         {"username", "User"},          {"value", "Name"},
      {"previous", "Before"},        {"dns", "DNS"},                {"applied", "Settings applied"},
      {"mac", "MAC"},                {"ip", "Address"},             {"vlan", "VLAN"},
      {"iface", "Interface"},        {"prior_status", "Status before"}, {"max_sessions", "Most sessions"},
      {"expected_coins", "Coins expected"}, {"counted_coins", "Coins counted"},
      {"new_sbc_ip", "Box's new address"}, {"reservations_moved", "Fixed addresses moved"},
      {"reservations_failed", "Fixed addresses not moved"}, {"back_to", "Back to"},
      {"from_attempted", "Instead of"}, {"lease_hours", "Lease (hours)"},
      {"per_client_down_kbps", "Per-client down (kbps)"}, {"per_client_up_kbps", "Per-client up (kbps)"},
      {"total_down_kbps", "Total down (kbps)"}, {"total_up_kbps", "Total up (kbps)"},
      {"duration_secs", "Seconds"},  {"ok", "Worked"},               {"size_bytes", "Size (bytes)"},
      {"ext", "File type"},          {"failures", "Wrong passwords"}, {"refused_for_s", "Refused for (seconds)"}};
  // The name is looked up in three steps: the table above, then the portal setting's own label,
  // then the key turned into words. The table comes first, so an entry there overrides a setting
  // with the same key.
  const auto named = NAMES.find(key);
  const auto& settings = settings_store::SETTINGS_BY_KEY();
  const auto setting = settings.find(key);
  std::string name = named != NAMES.end()      ? named->second
                     : setting != settings.end() ? setting->second->label
                                                 : action_words(key);
  if (key == "role" && value.is_string()) return {std::move(name), role_words(value.get<std::string>())};
  // The unit rules below apply to whole numbers alone. Text, flags, lists and fractions leave here
  // in their plain form, so a paid_pesos of 12.5 has no peso sign.
  if (!value.is_number_integer()) return {std::move(name), detail_text(value)};
  // The keys are compared in full, so "expected_coins" and "counted_coins" do not match and are
  // shown as bare numbers.
  if (key == "paid_pesos" || key == "coins") return {std::move(name), "₱" + value.dump()};
  // The ending covers "minutes", "validity_minutes" and "lock_minutes" alike, so a new key with
  // this ending is shown as a duration without a change here.
  if (key.ends_with("minutes")) return {std::move(name), format_duration(value)};
  if (key.ends_with("_unix")) return {std::move(name), _format_localtime(value)};
  return {std::move(name), value.dump()};
}

// What a target kind names, as the operator says it; a sign-in's target is
// the sign-in itself, which its action says already.
const std::map<std::string, std::string, std::less<>> TARGET_WORDS = {
    {"auth", ""},
    {"ota", "software update"},
    {"grant", "remote-unit customer"},
    {"pppoe", "PPPoE server"},
    {"pppoe_account", "PPPoE account"},
    {"device", "coin box"},
    {"system", "box"},
    {"wan", "internet connection"},
    {"timezone", "time zone"},
    {"security", "admin access"},
    {"reservation", "fixed address"},
    {"lease", "DHCP lease"},
    {"gpio", "GPIO"},
    {"abuse", "lockout"},
    {"settings_store", "portal settings"},
    {"branding", "banner"},
    {"wizard", ""},
    {"config", "settings"},
};

// Ids stored as keys, in words: the uplink's modes (the set-up's and the
// System page's WAN changes).
const std::map<std::string, std::string, std::less<>> ID_WORDS = {
    {"dhcp", "DHCP"}, {"static", "static address"}, {"pppoe", "PPPoE"}};

// "voucher" and "ABCD1234" → "voucher ABCD1234"; an id that already names
// its kind ("4 vouchers") stands alone.
std::string target_words(const json& kind, const json& id) {
  // Either value may be null in the stored row. A kind that is not text counts as empty, and an id
  // that is a number is written out, so 7 becomes "7".
  const std::string k = kind.is_string() ? kind.get<std::string>() : "";
  const std::string i = id.is_string() ? id.get<std::string>() : id.is_null() ? "" : id.dump();
  const auto named = TARGET_WORDS.find(k);
  // A kind without an entry, such as "voucher", is used as its own word. An entry with empty text,
  // such as "auth", leaves the kind out of the result.
  const std::string words = named == TARGET_WORDS.end() ? k : named->second;
  if (i.empty()) return words;
  // Limited to the two kinds whose ids are uplink modes, so the same text under another kind is
  // left alone. "wan" with "dhcp" gives "internet connection: DHCP", and "wizard" with "dhcp" just
  // "DHCP".
  if (const auto id_words = ID_WORDS.find(i); id_words != ID_WORDS.end() && (k == "wizard" || k == "wan"))
    return words.empty() ? id_words->second : words + ": " + id_words->second;
  // The search is for the stored kind, not for its wording: "4 vouchers" contains "voucher" and
  // stands alone, while "grant" with "12" becomes "remote-unit customer 12".
  if (words.empty() || i.find(k) != std::string::npos) return i;
  return words + " " + i;
}

// The kinds' chips, named after the pages that make their rows.
const std::map<std::string, std::string> KIND_LABELS = {
    {"all", "All"},         {"auth", "Sign-in"},    {"rate", "Rates"},        {"voucher", "Vouchers"},
    {"wizard", "Set-up"},   {"pppoe", "PPPoE"},     {"collection", "Coin box"}, {"system", "System"},
    {"network", "Network"}, {"abuse", "Lockouts"},  {"customization", "Customer portal"}};

json audit_context(const std::string& range_key, const std::string& kind_key) {
  const Where where = _audit_where(range_key, kind_key);
  // The counts ignore the chosen kind, so the chips keep showing what the other kinds hold while
  // one of them is selected.
  const Where range_only = _audit_where(range_key, "all");
  json counts = json::object();
  // Seeding zeros lets the code below read a count for each kind even if the query failed, and
  // makes the contains test tell listed kinds from others.
  for (const auto& kind : AUDIT_KINDS) counts[kind] = 0;
  json rows = json::array();
  try {
    auto conn = db::open_db(true);
    // For "auth.login" the dot is at position 5, so four characters are taken: "auth". An action
    // without a dot yields an empty kind, which is counted in the total alone.
    for (const auto& row : conn->execute("SELECT substr(action, 1, instr(action,'.')-1) AS kind, COUNT(*) AS n "
                                         "FROM audit_log" + range_only.text + " GROUP BY kind",
                                         range_only.params)
                               .fetchall()) {
      const std::string kind = text_or_empty(row, "kind");
      const std::int64_t n = row.get_int("n").value_or(0);
      // A stored kind named "all" must not overwrite the running total. Kinds without a chip are
      // skipped here but still added below, so the total can be larger than the sum of the chips.
      if (kind != "all" && counts.contains(kind)) counts[kind] = n;
      counts["all"] = counts["all"].get<std::int64_t>() + n;
    }
    json listed = json::array();
    // The id settles the order of rows written in the same second, newest first.
    for (const auto& row : conn->execute("SELECT id, ts_unix, actor, action, target_kind, target_id, details_json, ip, " +
                                             LOCAL_AUDIT_TIME + " AS ts FROM audit_log" + where.text +
                                             " ORDER BY ts_unix DESC, id DESC LIMIT 200",
                                         where.params)
                               .fetchall())
      listed.push_back(row_json(row));
    rows = std::move(listed);
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("audit_page db error: {}", e.what()), e);
  }
  // The wording is added outside the try block, after the connection is gone, so it works on the
  // rows already fetched and on none if the query failed.
  for (auto& row : rows) {
    row["details"] = nullptr;
    row["target"] = target_words(row["target_kind"], row["target_id"]);
    const std::string action = row["action"].is_string() ? row["action"].get<std::string>() : "";
    row["failed"] = false;
    const auto& raw = row["details_json"];
    // With no details to look into, the outcome can come from the action's name alone, and the row
    // keeps a null "details" and no "detail_items".
    if (!raw.is_string() || raw.get<std::string>().empty()) {
      row["failed"] = action_failed(action, nullptr);
      row["action_label"] = action_label(action, row["failed"]);
      continue;
    }
    // Stored text that is not JSON must not break the page. The parse throws before anything is
    // assigned, so "details" stays null and the outcome is again judged by the action's name.
    try {
      row["details"] = json::parse(raw.get<std::string>());
    } catch (const json::parse_error&) {
      row["details_raw"] = raw;
    }
    // Must follow the parsing, since a login's refusal is recorded in the details and not in its
    // name. The label in turn needs the outcome.
    row["failed"] = action_failed(action, row["details"]);
    row["action_label"] = action_label(action, row["failed"]);
    // A rate is known by its name, not by its row number.
    if (row["target_kind"] == "rate" && row["details"].is_object() && row["details"].contains("name") &&
        row["details"]["name"].is_string())
      row["target"] = "rate " + row["details"]["name"].get<std::string>();
    // The page lists an object's members one by one.
    if (row["details"].is_object()) {
      json items = json::array();
      for (const auto& [key, value] : row["details"].items()) {
        // A login's outcome is the row's own mark already.
        if (key == "success") continue;
        // Both texts are ready for display; the stored key and value remain available under
        // "details".
        auto [name, text] = detail_words(key, value);
        items.push_back({{"key", std::move(name)}, {"value", std::move(text)}});
      }
      row["detail_items"] = std::move(items);
    }
  }
  // Compared with the same constant as on the sales page, because this query has the same limit.
  const bool limit_hit = rows.size() == PAGE_ROWS;
  // Every kind that has rows in the range gets its chip, and the chosen one
  // always: the wizard's rows as much as the vouchers'.
  json kind_options = json::array();
  for (auto& option : options(AUDIT_KINDS, kind_key)) {
    const std::string key = option["key"];
    option["count"] = counts[key];
    // The lookup throws for a missing key and no handler surrounds it, so a kind added to
    // AUDIT_KINDS needs a label in KIND_LABELS too.
    option["label"] = KIND_LABELS.at(key);
    if (key == "all" || key == kind_key || counts[key].get<std::int64_t>() > 0) kind_options.push_back(std::move(option));
  }
  return {{"range_filter", range_key}, {"kind_filter", kind_key},
          {"counts", std::move(counts)}, {"rows", std::move(rows)},
          {"row_limit_hit", limit_hit},  {"range_options", options(AUDIT_RANGES, range_key)},
          {"kind_options", std::move(kind_options)}};
}

std::string audit_csv(const std::string& range_key, const std::string& kind_key) {
  const Where where = _audit_where(range_key, kind_key);
  // Kept apart from the body because it is needed again if reading fails.
  const std::string header = csv_record({"ts_iso", "actor", "action", "target_kind", "target_id", "details_json", "ip"});
  std::string body = header;
  try {
    auto conn = db::open_db(true);
    // Actions, targets and details go out as stored, without the page's wording. The order matches
    // the page, and there is no row limit.
    const auto rows = conn->execute("SELECT actor, action, target_kind, target_id, details_json, ip, " +
                                        LOCAL_AUDIT_TIME + " AS ts_iso FROM audit_log" + where.text +
                                        " ORDER BY ts_unix DESC, id DESC",
                                    where.params)
                          .fetchall();
    for (const auto& row : rows)
      body += csv_record({text_or_empty(row, "ts_iso"), text_or_empty(row, "actor"), text_or_empty(row, "action"),
                          text_or_empty(row, "target_kind"), text_or_empty(row, "target_id"),
                          text_or_empty(row, "details_json"), text_or_empty(row, "ip")});
  } catch (const std::exception& e) {
    logging::error_with_trace(fmt::format("audit_export db error: {}", e.what()), e);
    // Drops records already added, so a failed export holds the header and no rows.
    body = header;
  }
  return body;
}

json collections_context() {
  const auto devices = cash_pickups::list_devices();
  json list = json::array();
  json labels = json::object();
  std::int64_t uncollected_coins = 0, lifetime_coins = 0, custom_pesos = 0;
  for (const auto& d : devices) {
    // Stays null for a box that has not been collected from, so the page can tell that apart from
    // a collection of 0 coins.
    json last = nullptr;
    if (d.last_collection)
      last = {{"id", d.last_collection->id},
              {"collected_at", d.last_collection->collected_at},
              {"expected_coins", d.last_collection->expected_coins},
              {"counted_coins", optional_int(d.last_collection->counted_coins)},
              {"note", d.last_collection->note},
              {"odometer", totals_json(d.last_collection->odometer)}};
    // A box with no centralized setting is reported as centralized. A missing VLAN is passed on as
    // null rather than as a number.
    list.push_back({{"device_key", d.device_key},
                    {"vlan", optional_int(d.vlan)},
                    {"label", d.label},
                    {"centralized", d.centralized.value_or(true)},
                    {"uses_grants", d.uses_grants},
                    {"uncollected", totals_json(d.uncollected)},
                    // A boolean: the number itself would open the section at 0.
                    {"has_custom", d.uncollected.custom_pesos != 0},
                    {"lifetime", totals_json(d.lifetime)},
                    {"last_collection", std::move(last)},
                    {"collecting_since", d.collecting_since}});
    // Gathered for the history below, which knows a box by its key alone. This is why the devices
    // are walked first.
    labels[d.device_key] = d.label;
    // The sums stop at the 64-bit limit instead of overflowing, which would be undefined for
    // signed integers.
    uncollected_coins = checked::saturating_add(uncollected_coins, d.uncollected.coins);
    lifetime_coins = checked::saturating_add(lifetime_coins, d.lifetime.coins);
    custom_pesos = checked::saturating_add(custom_pesos, d.uncollected.custom_pesos);
  }
  json history = json::array();
  for (const auto& h : cash_pickups::history(std::nullopt, 60)) {
    // A pickup may belong to a box that is not among the devices listed now; its key then serves
    // as the label.
    const auto label = labels.find(h.device_key);
    history.push_back({{"id", h.id},
                       {"device_key", h.device_key},
                       {"label", label != labels.end() ? *label : json(h.device_key)},
                       {"collected_at", h.collected_at},
                       {"collected", _format_localtime(h.collected_at)},
                       {"period_from", h.period_from},
                       {"expected_coins", h.expected_coins},
                       {"expected_pesos", h.expected_pesos},
                       {"counted_coins", optional_int(h.counted_coins)},
                       {"note", h.note},
                       {"variance", optional_int(h.variance)}});
  }
  return {{"devices", std::move(list)},
          {"totals",
           {{"uncollected_coins", uncollected_coins},
            {"lifetime_coins", lifetime_coins},
            {"custom_pesos", custom_pesos},
            {"device_count", static_cast<std::int64_t>(devices.size())}}},
          {"history", std::move(history)},
          {"labels", std::move(labels)}};
}

// The expected amounts come from a fresh device list, not from the caller, so what is recorded
// does not depend on figures the page showed earlier. The result carries a short code:
// "unknown_device", "bad_count", "server" or "collected".
CollectOutcome collect(const std::string& device_key, const std::string& record_count,
                       const std::string& counted_coins, const std::string& note) {
  const auto devices = cash_pickups::list_devices();
  const auto device = std::find_if(devices.begin(), devices.end(),
                                   [&](const cash_pickups::CoinBoxEntry& d) { return d.device_key == device_key; });
  if (device == devices.end()) return {false, "unknown_device", nullptr};
  // Empty means that no count was given, which differs from a count of 0.
  std::optional<std::int64_t> count;
  const std::string switch_value = text::to_lower(text::strip(record_count));
  // With the switch off, counted_coins is ignored altogether, so leftover text in that field does
  // not cause a refusal.
  if (switch_value == "1" || switch_value == "true" || switch_value == "on" || switch_value == "yes") {
    // Digits with an optional sign, checked without a regex: the field has
    // no length limit.
    const std::string raw = text::strip(counted_coins);
    // At most one sign is removed, so "+15" leaves "15" and passes, while "+-5" leaves "-5" and
    // fails the digit test. A sign on its own leaves nothing and fails as well.
    const std::string_view digits = std::string_view(raw).substr(raw.starts_with('+') || raw.starts_with('-') ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return {false, "bad_count", nullptr};
    const auto n = text::read_int(raw);
    // Digits alone do not make a usable count: a number too large for the integer has fits unset,
    // and "-3" passes the digit test but is negative. "-0" is accepted as 0.
    if (!n || !n->fits || n->value < 0) return {false, "bad_count", nullptr};
    count = n->value;
  }
  // The same snapshot is recorded and reported below, so the expected coins in the message are
  // those of the stored pickup even if more coins arrive meanwhile.
  if (!cash_pickups::record_collection(device_key, device->uncollected, device->lifetime, count, note))
    return {false, "server", nullptr};
  // Both numbers are handed over as text, with an empty counted_coins when no count was given.
  return {true,
          "collected",
          {{"expected_coins", std::to_string(device->uncollected.coins)},
           {"counted_coins", count ? std::to_string(*count) : std::string()}}};
}

}  // namespace quillet::quillet_admin
