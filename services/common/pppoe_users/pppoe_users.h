#pragma once

// The wired PPPoE subscribers' accounts (table pppoe_users) and the managed
// block of the CHAP secrets file that pppd authenticates them against.
// Suspension and expiry work by absence: only accounts that may log in now
// are written into the secrets file. Nothing here touches traffic or a
// running session.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db.h"
#include "platform/result.h"

namespace quillet::pppoe_users {

inline constexpr const char* SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS pppoe_users (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    username TEXT NOT NULL UNIQUE,\n"
    "    password TEXT NOT NULL DEFAULT '',\n"
    "    down_kbps INTEGER NOT NULL DEFAULT 0,   -- per-account download cap (0 = unshaped)\n"
    "    up_kbps INTEGER NOT NULL DEFAULT 0,     -- per-account upload cap   (0 = unshaped)\n"
    "    expires_at INTEGER,                     -- wall-clock expiry; NULL = no expiry (monthly/manual-suspend)\n"
    "    status TEXT NOT NULL DEFAULT 'active',  -- active | suspended\n"
    "    created_at INTEGER NOT NULL,\n"
    "    updated_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_pppoe_users_username ON pppoe_users(username);\n";

inline constexpr const char* _USERNAME_RE = "^[A-Za-z0-9._@-]{1,64}$";
inline constexpr std::int64_t BW_MIN_KBPS = 64;
inline constexpr std::int64_t BW_MAX_KBPS = 10000000;
inline constexpr const char* VALID_STATUS[] = {"active", "suspended"};
inline constexpr const char* _UPDATABLE[] = {"password", "down_kbps", "up_kbps", "expires_at", "status"};

inline constexpr const char* SECRETS_PATH = "/etc/ppp/chap-secrets";
inline constexpr const char* MANAGED_BEGIN = "# >>> quillet-pppoe (managed \u2014 do not edit between markers) >>>";
inline constexpr const char* MANAGED_END = "# <<< quillet-pppoe <<<";

// One account, one field per column in column order.
struct Account {
  std::int64_t id = 0;
  std::string username;
  std::string password;
  std::int64_t down_kbps = 0;
  std::int64_t up_kbps = 0;
  std::optional<std::int64_t> expires_at;  // none: never expires
  std::string status;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const Account&) const = default;
};

// The store's error; what() is the reason ("username_invalid",
// "password_invalid", "rate_invalid", "status_invalid", "expiry_invalid",
// or a failed insert's database text).
class AccountError : public std::runtime_error {
 public:
  explicit AccountError(const std::string& reason) : std::runtime_error(reason) {}
  std::string reason() const { return what(); }
};

// The username is taken; what() is that (validated) username.
class AccountExists : public AccountError {
 public:
  using AccountError::AccountError;
};

// Form fields and stored values arrive as text, a number or nothing; the
// database's own value type carries all three.
using Loose = db::Value;

// Never throws; a failure is logged.
void init();

std::string validate_username(const Loose& username);
std::string validate_password(const Loose& password);
std::int64_t validate_rate(const Loose& kbps);
std::string validate_status(const Loose& status);
// No value, empty text, 0 and "0" mean no expiry.
std::optional<std::int64_t> _coerce_expiry(const Loose& expires_at);

// Throws AccountExists for a taken name, AccountError for an invalid value
// or another failed insert; other database failures (open, commit) pass
// through as db::DbError.
Account create_account(const Loose& username, const Loose& password, const Loose& down_kbps = 0,
                       const Loose& up_kbps = 0, const Loose& expires_at = {}, const Loose& status = "active");

// Expired from the expiry second on; never without an expiry. now: the
// current time when not given.
bool is_expired(const Account& account, std::optional<std::int64_t> now = std::nullopt);

// Reads: never throw; a failure is logged and gives no value (count: 0,
// silently). Identifiers may be given as decimal text.
std::optional<Account> get_account(const std::string& username);
std::optional<Account> get_by_id(const Loose& account_id);
// Newest first: created_at, then id, descending.
std::vector<Account> list_accounts();
std::int64_t count();
// Active, unexpired accounts at now (default: the current time), newest first.
std::vector<Account> authorizable_accounts(std::optional<std::int64_t> now = std::nullopt);

// Named changes in the caller's order; names outside _UPDATABLE are
// skipped. True when the account exists. Throws AccountError for an invalid
// value (nothing written), std::invalid_argument for an identifier that is
// not a whole number, db::DbError for a database failure.
using Changes = std::vector<std::pair<std::string, Loose>>;
bool update_account(const Loose& account_id, const Changes& changes);
bool set_status(const Loose& account_id, const Loose& status);
// True when a row was removed; never throws.
bool delete_account(const Loose& account_id);

// ---- CHAP secrets managed block ---------------------------------------------

// The block for the accounts that may log in at now, ending with a line feed.
std::string render_secrets(std::optional<std::int64_t> now = std::nullopt);
// text without any managed block, lines joined by LF, no final LF.
std::string _strip_managed_block(std::string_view text);
// Replaces the block at the end of the file, keeping every other line; the
// file is private (0600) from its first byte. Never throws.
OpResult write_secrets(const std::string& path = SECRETS_PATH, std::optional<std::int64_t> now = std::nullopt);

}  // namespace quillet::pppoe_users
