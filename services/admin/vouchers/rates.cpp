/*
 * Lists the coin rates and lets the operator add, edit, toggle and delete them, on a device in the
 * vendo role only; elsewhere the page says it does not apply and the actions just go back to it.
 * Each action checks its input, changes the table and commits before it logs and hands out an
 * audit entry, so a refused or failed change leaves no audit. Errors travel as short keys in the
 * redirect's query, and the page turns them into text from the two tables. Toggle and delete share
 * a lookup that refuses locked rates.
 */
#include "admin/vouchers/rates.h"

#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {

// The keys must be those the actions below put into the redirect; a key without an entry here
// shows no message.
const std::map<std::string, std::string> RATE_ERROR_MESSAGES = {
    {"invalid_coins", "Coins must be a positive integer."},
    {"invalid_minutes", "Minutes must be a positive integer."},
    {"invalid_validity", "Validity must be a non-negative integer."},
    {"name_required", "Name is required."},
    {"duplicate", "A rate already exists for that coin amount."},
    {"locked_rate", "Locked rates cannot be deactivated or deleted."},
    {"not_found", "Rate not found."},
    {"server", "Server error. Try again."},
};

const std::map<std::string, std::string> RATE_FLASH_MESSAGES = {
    {"added", "Rate added."},
    {"updated", "Rate updated."},
    {"toggled", "Rate status changed."},
    {"deleted", "Rate deleted."},
};

namespace {

constexpr const char* RATES_PAGE = "/rates";
constexpr const char* TITLE = "SBC Device Rates — Quillet Admin";

// Carries neither a message nor an audit entry, because nothing was attempted.
ActionOutcome back_to_page() { return {RATES_PAGE, {}, std::nullopt}; }

// Add-form errors carry src=add so that the page shows them at that form.
ActionOutcome add_refusal(const char* key) {
  auto outcome = error_outcome(RATES_PAGE, key);
  outcome.query.emplace_back("src", "add");
  return outcome;
}

// The locked-rate and missing-rate refusals of toggle and delete; the row
// when the action may go on.
struct Lookup {
  // Exactly one of the two is set, so a caller may use row without a check once refusal is empty.
  std::optional<db::Row> row;
  std::optional<ActionOutcome> refusal;
};
// The query must select locked besides the columns the caller wants, and takes the rate's id as
// its only parameter. A NULL in locked counts as unlocked.
Lookup find_unlocked(db::Connection& conn, const std::string& sql, std::int64_t rate_id) {
  auto row = conn.execute(sql, {rate_id}).fetchone();
  if (!row) return {std::nullopt, error_outcome(RATES_PAGE, "not_found")};
  if (row->get_int("locked").value_or(0) != 0) return {std::nullopt, error_outcome(RATES_PAGE, "locked_rate")};
  return {std::move(row), std::nullopt};
}

}  // namespace

// Outside the vendo role the database is not opened, and the context has no message keys.
nlohmann::ordered_json rates_page_context(const QueryLookup& query) {
  if (!settings_store::is_vendo())
    return {{"title", TITLE},
            {"current_page", "rates"},
            {"rates", nlohmann::ordered_json::array()},
            {"not_applicable", true},
            {"device_role", settings_store::device_role()}};

  nlohmann::ordered_json rates = nlohmann::ordered_json::array();
  try {
    auto conn = db::open_db(true);
    // Rows are collected apart and moved over only when all of them were read, so an error
    // half-way gives an empty list and not a partial one.
    nlohmann::ordered_json read = nlohmann::ordered_json::array();
    for (const auto& row :
         conn->execute("SELECT id, coins, minutes, validity_minutes, name, active, locked FROM rates ORDER BY coins ASC")
             .fetchall())
      read.push_back(row_json(row));
    rates = std::move(read);
  } catch (const std::exception& e) {
    // The page is still built after a database error, with no rates but with its messages.
    logging::error_with_trace(std::string("rates_page db error: ") + e.what(), e);
  }
  const auto error = query("error");
  return {{"title", TITLE},
          {"current_page", "rates"},
          {"rates", std::move(rates)},
          {"flash_msg", text_or_null(message_text(RATE_FLASH_MESSAGES, query("flash")))},
          {"error_msg", text_or_null(message_text(RATE_ERROR_MESSAGES, error))},
          {"add_form_error", error.has_value() && query("src") == "add"}};
}

// The checks run in a fixed order and the first that fails names the error. A validity of 0 is
// allowed, while coins and minutes must be at least 1.
ActionOutcome rates_add(const RateForm& form) {
  if (!settings_store::is_vendo()) return back_to_page();
  if (form.coins <= 0) return add_refusal("invalid_coins");
  if (form.minutes <= 0) return add_refusal("invalid_minutes");
  if (form.validity_minutes < 0) return add_refusal("invalid_validity");
  // Stripped before the check, so a name of blanks alone is refused too.
  const std::string name = text::strip(form.name);
  if (name.empty()) return add_refusal("name_required");

  std::int64_t id = 0;
  try {
    auto conn = db::open_db(false);
    // The lookup does not ask for active, so a rate that is switched off also blocks its coin
    // amount.
    if (conn->execute("SELECT id FROM rates WHERE coins = ?", {form.coins}).fetchone())
      return add_refusal("duplicate");
    // Read once, so that created_at and updated_at of a new rate are equal.
    const std::int64_t now = clock::now();
    // A new rate starts active and unlocked. Its id is kept for the audit entry.
    id = conn->execute(
                 "INSERT INTO rates (coins, minutes, validity_minutes, name, active, locked, created_at, updated_at) "
                 "VALUES (?, ?, ?, ?, 1, 0, ?, ?)",
                 {form.coins, form.minutes, form.validity_minutes, name, now, now})
             .lastrowid();
    conn->commit();
  } catch (const std::exception& e) {
    logging::error_with_trace(std::string("rate add failed: ") + e.what(), e);
    return add_refusal("server");
  }
  logging::info("rate added: ₱{} = {} min / {} val ({})", form.coins, form.minutes, form.validity_minutes, name);
  return flash_outcome(RATES_PAGE, "added",
                       AuditEntry{"rate.add", "rate", id,
                                  {{"coins", form.coins},
                                   {"minutes", form.minutes},
                                   {"validity_minutes", form.validity_minutes},
                                   {"name", name}}});
}

// The coin amount is not editable: form.coins is neither checked nor written. Locked rates can be
// edited, since the lock is not looked at here.
ActionOutcome rates_edit(std::int64_t rate_id, const RateForm& form) {
  if (!settings_store::is_vendo()) return back_to_page();
  if (form.minutes <= 0) return error_outcome(RATES_PAGE, "invalid_minutes");
  if (form.validity_minutes < 0) return error_outcome(RATES_PAGE, "invalid_validity");
  const std::string name = text::strip(form.name);
  if (name.empty()) return error_outcome(RATES_PAGE, "name_required");

  std::int64_t changed = 0;
  try {
    auto conn = db::open_db(false);
    changed = conn->execute(
                      "UPDATE rates SET minutes = ?, validity_minutes = ?, name = ?, updated_at = ? WHERE id = ?",
                      {form.minutes, form.validity_minutes, name, clock::now(), rate_id})
                  .rowcount();
    conn->commit();
  } catch (const std::exception& e) {
    logging::error_with_trace(std::string("rate edit failed: ") + e.what(), e);
    return error_outcome(RATES_PAGE, "server");
  }
  // No row had this id. That shows only from the row count, as an UPDATE without a match raises no
  // error.
  if (changed == 0) return error_outcome(RATES_PAGE, "not_found");
  logging::info("rate {} updated", rate_id);
  return flash_outcome(
      RATES_PAGE, "updated",
      AuditEntry{"rate.edit", "rate", rate_id,
                 {{"minutes", form.minutes}, {"validity_minutes", form.validity_minutes}, {"name", name}}});
}

// Reads the present state and writes its opposite on the same connection. A locked rate is refused
// in both directions, so it cannot be switched on here either.
ActionOutcome rates_toggle(std::int64_t rate_id) {
  if (!settings_store::is_vendo()) return back_to_page();
  int active = 0;
  try {
    auto conn = db::open_db(false);
    auto found = find_unlocked(*conn, "SELECT active, locked FROM rates WHERE id = ?", rate_id);
    // Leaves before a write, so there is nothing to commit.
    if (found.refusal) return *found.refusal;
    // Whatever is not 0 becomes 0; 0 and NULL become 1.
    active = found.row->get_int("active").value_or(0) != 0 ? 0 : 1;
    conn->execute("UPDATE rates SET active = ?, updated_at = ? WHERE id = ?", {active, clock::now(), rate_id});
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    logging::error_with_trace(std::string("rate toggle failed: ") + e.what(), e);
    return error_outcome(RATES_PAGE, "server");
  }
  logging::info("rate {} toggled to active={}", rate_id, active);
  // The audit entry holds the new state as a boolean, not the stored 0 or 1.
  return flash_outcome(RATES_PAGE, "toggled", AuditEntry{"rate.toggle", "rate", rate_id, {{"active", active == 1}}});
}

// Deletes the row for good, unlike the toggle, which keeps it for later use.
ActionOutcome rates_delete(std::int64_t rate_id) {
  if (!settings_store::is_vendo()) return back_to_page();
  std::int64_t coins = 0;
  std::string name;
  try {
    auto conn = db::open_db(false);
    auto found = find_unlocked(*conn, "SELECT coins, name, locked FROM rates WHERE id = ?", rate_id);
    if (found.refusal) return *found.refusal;
    // Taken from the row before it is deleted; afterwards the log line and the audit entry have no
    // other source for the amount and the name.
    coins = found.row->get_int("coins").value_or(0);
    name = found.row->get_text("name").value_or("");
    conn->execute("DELETE FROM rates WHERE id = ?", {rate_id});
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    logging::error_with_trace(std::string("rate delete failed: ") + e.what(), e);
    return error_outcome(RATES_PAGE, "server");
  }
  logging::info("rate {} (₱{}) deleted", rate_id, coins);
  return flash_outcome(RATES_PAGE, "deleted", AuditEntry{"rate.delete", "rate", rate_id, {{"coins", coins}, {"name", name}}});
}

}  // namespace quillet::quillet_admin
