// The account store: validators, creation, reads, updates and deletion.
#include "pppoe_users/pppoe_users.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <regex>

#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "pppoe_users/internal.h"

namespace quillet::pppoe_users {
namespace {

// A whole number from an integer, a fraction (truncated) or decimal text.
std::optional<std::int64_t> whole_number(const Loose& value) {
  switch (value.type()) {
    case Loose::Type::Integer:
      return value.as_int();
    case Loose::Type::Real: {
      const double d = *value.as_double();
      // Casting a double outside the 64-bit range is undefined, so values near the limit of about
      // 9.22e18 are refused, as are infinities and NaN.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case Loose::Type::Text: {
      const auto read = text::read_int(*value.as_text());
      if (!read || !read->fits) return std::nullopt;
      return read->value;
    }
    case Loose::Type::Null:
      break;
  }
  return std::nullopt;
}

// The text form; for a name or a status the number 0 counts as empty.
std::string text_form(const Loose& value, bool zero_is_empty) {
  // Without this the number 0 would become the text "0", which is a valid username. The text "0"
  // is kept, and null fails the comparison and becomes empty on the next line.
  if (zero_is_empty && value.type() != Loose::Type::Text && value.as_double() == 0.0) return "";
  return value.as_text().value_or("");
}

// get_by_id and delete_account catch this exception and log it; update_account lets it through to
// its caller.
std::int64_t account_id_of(const Loose& account_id) {
  const auto id = whole_number(account_id);
  if (!id) throw std::invalid_argument("invalid account id: " + text::quote(account_id.as_text()));
  return *id;
}

// Null columns become 0 or empty text, except expires_at, where null has to stay distinct because
// it means no expiry.
Account account_from(const db::Row& row) {
  return {.id = row.get_int("id").value_or(0),
          .username = row.get_text("username").value_or(""),
          .password = row.get_text("password").value_or(""),
          .down_kbps = row.get_int("down_kbps").value_or(0),
          .up_kbps = row.get_int("up_kbps").value_or(0),
          .expires_at = row.get_int("expires_at"),
          .status = row.get_text("status").value_or(""),
          .created_at = row.get_int("created_at").value_or(0),
          .updated_at = row.get_int("updated_at").value_or(0)};
}

std::optional<Account> read_one(std::string_view sql, const db::Params& params) {
  auto conn = db::open_db(true);
  const auto row = conn->execute(sql, params).fetchone();
  conn->close();
  if (!row) return std::nullopt;
  return account_from(*row);
}

// The argument as the caller passed it, for the warning lines.
std::string shown(const Loose& value) { return value.as_text().value_or("None"); }

}  // namespace

bool breaks_secrets_line(std::string_view value) {
  // Steps by whole decoded characters, so the tests see code points and not single bytes. Invalid
  // input returns before its length is used, and empty text breaks nothing.
  for (std::size_t at = 0; at < value.size();) {
    const auto c = text::decode_utf8(value, at);
    if (!c.valid || c.code_point < 32 || c.code_point == '"' || c.code_point == '\\' || text::is_space(c.code_point))
      return true;
    at += c.length;
  }
  return false;
}

void init() {
  try {
    auto conn = db::open_db(false);
    conn->executescript(SCHEMA_SQL);
    conn->commit();
    conn->close();
  } catch (const std::exception& e) {
    log.warning("pppoe_users.init failed: {}", e.what());
  }
}

std::string validate_username(const Loose& username) {
  const std::string name = text::strip(text_form(username, true));
  static const std::regex pattern(_USERNAME_RE);
  // The size test comes first so that long input does not reach the regex engine, whose recursion
  // can grow with the text.
  if (name.size() > 64 || !std::regex_match(name, pattern)) throw AccountError("username_invalid");
  return name;
}

// Length is counted in characters, so 64 two-byte letters pass at 128 bytes. Nothing is stripped:
// a password with a leading space is refused, not shortened.
std::string validate_password(const Loose& password) {
  const std::string value = text_form(password, false);
  const std::size_t length = text::char_count(value);
  // What would break its line of chap-secrets is refused here, before it
  // is ever stored.
  if (length < 1 || length > 64 || breaks_secrets_line(value)) throw AccountError("password_invalid");
  return value;
}

std::int64_t validate_rate(const Loose& kbps) {
  const auto value = whole_number(kbps);
  if (!value) throw AccountError("rate_invalid");
  // 0 stands for no cap and has to be let through before the range test, which would refuse it as
  // below 64.
  if (*value == 0) return 0;
  if (*value < BW_MIN_KBPS || *value > BW_MAX_KBPS) throw AccountError("rate_invalid");
  return *value;
}

std::string validate_status(const Loose& status) {
  const std::string word = text::to_lower(text::strip(text_form(status, true)));
  for (const char* valid : VALID_STATUS)
    if (word == valid) return word;
  throw AccountError("status_invalid");
}

std::optional<std::int64_t> _coerce_expiry(const Loose& expires_at) {
  if (expires_at.is_null()) return std::nullopt;
  if (expires_at.type() == Loose::Type::Text) {
    const std::string raw = *expires_at.as_text();
    if (raw.empty() || raw == "0") return std::nullopt;
  } else if (expires_at.as_double() == 0.0) {
    return std::nullopt;
  }
  // A fraction such as 0.5 passes the zero test above but truncates to 0 here; is_expired reads a
  // stored 0 as no expiry too.
  const auto value = whole_number(expires_at);
  if (!value) throw AccountError("expiry_invalid");
  return value;
}

// Checks run in a fixed order before the database is opened, so a bad value writes nothing and the
// first failing field gives the reason.
Account create_account(const Loose& username, const Loose& password, const Loose& down_kbps, const Loose& up_kbps,
                       const Loose& expires_at, const Loose& status) {
  Account account;
  account.username = validate_username(username);
  account.password = validate_password(password);
  account.down_kbps = validate_rate(down_kbps);
  account.up_kbps = validate_rate(up_kbps);
  account.status = validate_status(status);
  account.expires_at = _coerce_expiry(expires_at);
  account.created_at = account.updated_at = clock::now();

  auto conn = db::open_db(false);
  db::Result inserted({}, 0, 0);
  try {
    inserted = conn->execute(
        "INSERT INTO pppoe_users(  username, password, down_kbps, up_kbps, expires_at, status,  created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {account.username, account.password, account.down_kbps, account.up_kbps, account.expires_at, account.status,
         account.created_at, account.updated_at});
  } catch (const db::DbError& e) {
    // The username is the one column declared UNIQUE, and SQLite's message for a duplicate
    // contains "UNIQUE constraint failed", so this text tells a taken name from other failures.
    if (text::to_lower(e.what()).find("unique") != std::string::npos) throw AccountExists(account.username);
    throw AccountError(e.what());
  }
  account.id = inserted.lastrowid();
  conn->commit();
  conn->close();
  return account;
}

bool is_expired(const Account& account, std::optional<std::int64_t> now) {
  if (!account.expires_at || *account.expires_at == 0) return false;
  // With an expiry of 1000 the account is valid at 999 and expired at 1000.
  return now.value_or(clock::now()) >= *account.expires_at;
}

std::optional<Account> get_account(const std::string& username) {
  try {
    return read_one("SELECT * FROM pppoe_users WHERE username = ?", {username});
  } catch (const std::exception& e) {
    log.warning("get_account({}) failed: {}", username, e.what());
    return std::nullopt;
  }
}

std::optional<Account> get_by_id(const Loose& account_id) {
  try {
    // The id is converted inside the try, so a malformed one is logged and reads as no account.
    return read_one("SELECT * FROM pppoe_users WHERE id = ?", {account_id_of(account_id)});
  } catch (const std::exception& e) {
    log.warning("get_by_id({}) failed: {}", shown(account_id), e.what());
    return std::nullopt;
  }
}

// id settles the order of accounts with the same created_at. A failed read gives the same empty
// list as an empty table, with the log line as the difference.
std::vector<Account> list_accounts() {
  try {
    auto conn = db::open_db(true);
    std::vector<Account> accounts;
    for (const auto& row : conn->execute("SELECT * FROM pppoe_users ORDER BY created_at DESC, id DESC").fetchall())
      accounts.push_back(account_from(row));
    conn->close();
    return accounts;
  } catch (const std::exception& e) {
    log.warning("list_accounts failed: {}", e.what());
    return {};
  }
}

std::int64_t count() {
  try {
    auto conn = db::open_db(true);
    const auto row = conn->execute("SELECT COUNT(*) FROM pppoe_users").fetchone();
    conn->close();
    return row ? (*row)[0].as_int().value_or(0) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::vector<Account> authorizable_accounts(std::optional<std::int64_t> now) {
  // One instant for every account.
  const std::int64_t at = now.value_or(clock::now());
  std::vector<Account> allowed;
  for (auto& account : list_accounts())
    if (text::to_lower(account.status) == "active" && !is_expired(account, at)) allowed.push_back(std::move(account));
  return allowed;
}

// Assignments and parameters grow in step, so the placeholders line up: up_kbps 512 then status
// active gives "up_kbps = ?, status = ?" with 512, active, the time and the id. The values are
// validated before the database is opened, so one bad value stops the whole update.
bool update_account(const Loose& account_id, const Changes& changes) {
  std::string assignments;
  db::Params params;
  for (const auto& [name, value] : changes) {
    const auto known = std::find(std::begin(_UPDATABLE), std::end(_UPDATABLE), name);
    // username is not in the list, so an account cannot be renamed here.
    if (known == std::end(_UPDATABLE)) continue;
    if (name == "password")
      params.emplace_back(validate_password(value));
    else if (name == "down_kbps" || name == "up_kbps")
      params.emplace_back(validate_rate(value));
    else if (name == "expires_at")
      params.emplace_back(_coerce_expiry(value));
    else
      params.emplace_back(validate_status(value));
    // The column name comes from our own list, never from the caller's text.
    if (!assignments.empty()) assignments += ", ";
    assignments += std::string(*known) + " = ?";
  }
  // Nothing to change, so updated_at stays as it is. Here a malformed id gives false, because
  // get_by_id swallows the exception that the path below throws.
  if (params.empty()) return get_by_id(account_id).has_value();

  // These two fill the last two placeholders, so the time has to come before the id.
  params.emplace_back(clock::now());
  params.emplace_back(account_id_of(account_id));
  auto conn = db::open_db(false);
  const auto result = conn->execute("UPDATE pppoe_users SET " + assignments + ", updated_at = ? WHERE id = ?", params);
  conn->commit();
  conn->close();
  // SQLite counts rows matched, not values changed, so writing the same values again still gives
  // true.
  return result.rowcount() > 0;
}

bool set_status(const Loose& account_id, const Loose& status) {
  return update_account(account_id, {{"status", status}});
}

bool delete_account(const Loose& account_id) {
  try {
    const std::int64_t id = account_id_of(account_id);
    auto conn = db::open_db(false);
    const auto result = conn->execute("DELETE FROM pppoe_users WHERE id = ?", {id});
    conn->commit();
    conn->close();
    // An id with no row deletes nothing and gives false without a log line; failures give false
    // with one.
    return result.rowcount() > 0;
  } catch (const std::exception& e) {
    log.warning("delete_account({}) failed: {}", shown(account_id), e.what());
    return false;
  }
}

}  // namespace quillet::pppoe_users
