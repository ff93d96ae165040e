#pragma once

// The open coin sessions as rows of the state database, so a crash or a
// power cut of the portal loses no coin: a row is written when a session
// opens and removed in the transaction that credits or drops it. At start
// the portal takes every row back into its tables, marked for the watchdog
// to finish before any coin session starts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db.h"
#include "portal/coin_token.h"
#include "web/web.h"

namespace quillet::quillet_portal {

inline constexpr const char* PURCHASE_KIND = "purchase";
inline constexpr const char* EXTENSION_KIND = "extension";

struct StoredSession {
  std::int64_t id = 0;
  std::string kind;
  std::string client_ip;
  std::string mac;
  std::string voucher_code;  // an extension's voucher
  std::int64_t baseline_event_count = 0;
  std::int64_t started_at = 0;  // span-clock seconds (clock::span_now)
  // The SHA-256 of the page's token: enough to check a page, useless to act
  // as it. Empty in rows an earlier release stored.
  std::string token_hash;
};

// Creates the table on a database the coin service made before it had one,
// or brings an earlier release's table up to date.
void init_stored_sessions();

// Stores a session that opens now and gives its id, in one write with the
// connection's own wait: nothing is paid yet, so a busy database is the
// caller's to answer (database_busy), as any failure thrown.
std::int64_t store_session(const StoredSession& session);
// The row removed on the caller's connection, inside its credit.
void delete_stored_session(db::Connection& conn, std::int64_t id);
// The row removed in a transaction of its own; throws when it stays.
void drop_stored_session(std::int64_t id);

// Takes every stored row that no open session owns into the session
// tables, marked as restored with the slot off, once per process: a later
// call gives true at once. Logs and gives false when the rows cannot be
// read, so the caller tries again later.
bool restore_stored_sessions();

// Whether every session an earlier run stored is finished. Until then no
// coin session starts and the slot is handed to nobody: the coins of a new
// session would count for the stored one too, and its finish would switch
// the slot off under the new one. Before the rows are taken in, any row no
// open session owns is unfinished (a row that cannot be read counts as
// one); after, any restored session still open. Never waits on slot_steps.
bool stored_sessions_finished();

// Answers a coin start 503 with HOTSPOT_STARTING while the stored sessions
// are not finished, and logs it under route; true when it did.
bool refused_until_stored_finished(std::string_view route, const std::string& client, web::Response& response);
// Whether the asker at client has a session an earlier run stored that is
// not finished yet: one its page's token started, or one of its device
// (its MAC where known, else the address); true while the rows cannot be
// read.
bool stored_session_unfinished_for(const std::string& client, const Asker& asker);
// Answers a done without a session of its own the same 503 while the
// asker's stored session is not finished: the page asks again and then
// finds the saved code, never told its coins are gone. True when it did.
bool done_waits_for_stored(std::string_view route, const std::string& client, const Asker& asker,
                           web::Response& response);
inline constexpr const char* HOTSPOT_STARTING = "the hotspot is starting; try again in a moment";

}  // namespace quillet::quillet_portal
