#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db.h"

namespace quillet::state_db {

inline constexpr const char* DB_PATH = "/var/lib/quillet/state.db";
inline constexpr int SCHEMA_VERSION = 2;

// Every table and index of the state database except idx_rates_coins, which
// init_db creates once duplicate coin counts are gone, and
// idx_coin_events_journal_seq, which needs its column's migration first.
extern const char* const SCHEMA_SQL;
// The portal's open coin sessions ("purchase" or "extension"), one row from
// the moment a session opens until the transaction that credits or drops
// it. Part of the database init_db creates; the portal creates it too.
extern const char* const COIN_SESSIONS_SQL;

struct ConfigSeed {
  const char* key;
  const char* value;
};
struct RateSeed {
  int coins;
  int minutes;
  int validity_minutes;
  const char* name;
  int locked;
};

extern const std::vector<ConfigSeed> DEFAULT_CONFIG;
extern const std::vector<RateSeed> DEFAULT_RATES;

// Creates the state database or brings a file of an earlier release up to
// date: tables, indexes, columns, seeds and version. The rates are seeded
// with the rates table; on a file that has one only a missing locked rate
// is added, so a rate the operator deleted stays deleted. Every service runs it
// at its start, so none waits for another to have started. All of it is one
// write transaction: a service starting at the same moment waits for the
// lock, then finds the work done. Throws db::DbError when a step other than
// a column addition fails (a file locked beyond the busy wait); nothing of
// it is kept then.
void migrate();
// migrate() for the services that start without it: a failure is logged as
// a warning, and what needs the missing part fails when it runs.
void migrate_at_start();

// migrate(), then the coin service's own connection. The platform connection
// opens a transaction before a write; callers that write on it commit after
// each statement.
std::unique_ptr<db::Connection> init_db();

// Creates the coin_sessions table (and credited_extensions, the answer of
// each client's last credited extension, purchase_codes, the code each
// credited purchase bought, and credited_purchases, each client's last of
// them as the release before keeps it), or brings one an earlier release
// made up to date, in conn's transaction (begun here when none is open; the
// caller commits).
void ensure_coin_sessions(db::Connection& conn);

// Appends column to table when a probe misses it, in conn's transaction.
// table and column come only from our own fixed list. Never throws: a
// failure is logged, and what the transaction held before stays.
void _migrate_add_column(db::Connection& conn, std::string_view table, std::string_view column,
                         std::string_view coldef);

}  // namespace quillet::state_db
