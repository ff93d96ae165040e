#include "portal/stored_sessions.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>

#include "platform/clock.h"
#include "platform/logging.h"
#include "portal/coin_sessions.h"
#include "portal/paid_commit.h"
#include "state_db/state_db.h"

namespace quillet::quillet_portal {

void init_stored_sessions() {
  commit_paid([](db::Connection& conn) { state_db::ensure_coin_sessions(conn); });
}

std::int64_t store_session(const StoredSession& s) {
  auto conn = db::open_db(false);
  const std::int64_t id =
      conn->execute(
              "INSERT INTO coin_sessions (kind, client_ip, mac, voucher_code, baseline_event_count, started_at, "
              "token_hash) VALUES (?, ?, ?, ?, ?, ?, ?)",
              {s.kind, s.client_ip, s.mac, s.voucher_code.empty() ? db::Value() : db::Value(s.voucher_code),
               s.baseline_event_count, s.started_at, s.token_hash})
          .lastrowid();
  conn->commit();
  return id;
}

void delete_stored_session(db::Connection& conn, std::int64_t id) {
  conn.execute("DELETE FROM coin_sessions WHERE id = ?", {id});
}

void drop_stored_session(std::int64_t id) {
  commit_paid([&](db::Connection& conn) { delete_stored_session(conn, id); });
}

namespace {

// Whether restore_stored_sessions has taken the rows in.
std::atomic<bool> taken_in{false};

// Sessions this run opened are its own; every other row is left over.
std::set<std::int64_t> own_ids() {
  constexpr std::int64_t EVERY = std::numeric_limits<std::int64_t>::max();
  std::set<std::int64_t> ids;
  for (const auto& [client, session] : coin_sessions().stale_purchases(EVERY))
    if (!session.ending.restored) ids.insert(session.id);
  for (const auto& [client, session] : coin_sessions().stale_extensions(EVERY))
    if (!session.ending.restored) ids.insert(session.id);
  return ids;
}

}  // namespace

bool restore_stored_sessions() {
  if (taken_in) return true;
  std::vector<db::Row> rows;
  try {
    init_stored_sessions();
    rows = db::open_db(true)
               ->execute("SELECT id, kind, client_ip, mac, voucher_code, baseline_event_count, started_at, "
                         "token_hash FROM coin_sessions ORDER BY id")
               .fetchall();
  } catch (const std::exception& e) {
    logging::warning("stored coin sessions could not be read ({}); trying again", e.what());
    return false;
  }
  const std::set<std::int64_t> own = own_ids();
  const Ending restored{.slot_off = true, .restored = true};
  for (const auto& row : rows) {
    const std::int64_t id = row.get_int("id").value_or(0);
    if (own.contains(id)) continue;
    const std::string kind = row.get_text("kind").value_or("");
    const std::string client = row.get_text("client_ip").value_or("");
    const std::int64_t baseline = row.get_int("baseline_event_count").value_or(0);
    const std::string mac = row.get_text("mac").value_or("");
    const std::string token_hash = row.get_text("token_hash").value_or("");
    // Its countdown runs on from the session's own start, and never from
    // later than now: a start stored ahead of this clock (the box came back
    // with its clock behind) counts from here.
    const auto stored_start = row.get_int("started_at");
    const auto started_at = stored_start ? std::optional(std::min(*stored_start, clock::span_now())) : std::nullopt;
    if (kind == PURCHASE_KIND)
      coin_sessions().open_purchase(client, baseline, id, mac, token_hash, restored, started_at);
    else
      coin_sessions().open_extension(client, row.get_text("voucher_code").value_or(""), baseline, id, mac,
                                     token_hash, restored, started_at);
  }
  taken_in = true;
  return true;
}

bool stored_sessions_finished() {
  // Read first: the rows are in the tables before it is set, and a restore
  // meanwhile leaves them unowned below.
  const bool rows_taken_in = taken_in;
  if (coin_sessions().holds_restored()) return false;
  if (rows_taken_in) return true;
  try {
    const std::set<std::int64_t> own = own_ids();
    for (const auto& row : db::open_db(true)->execute("SELECT id FROM coin_sessions").fetchall())
      if (!own.contains(row.get_int("id").value_or(0))) return false;
    return true;
  } catch (const std::exception& e) {
    logging::warning("stored coin sessions could not be read ({}); no coin session starts yet", e.what());
    return false;
  }
}

namespace {

void answer_starting(web::Response& response) {
  web::send_json(response, {{"ok", false}, {"error", "starting"}, {"message", HOTSPOT_STARTING}}, 503);
}

// A row the asker's page started (wherever the device is now), or of its
// device: its MAC where both sides know one, else its address.
bool asker_of_row(const db::Row& row, const std::string& client, const Asker& asker) {
  if (coin_token_matches(row.get_text("token_hash").value_or(""), asker.token)) return true;
  const std::string row_mac = row.get_text("mac").value_or("");
  if (!row_mac.empty() && !asker.mac.empty()) return row_mac == asker.mac;
  return row.get_text("client_ip").value_or("") == client;
}

}  // namespace

bool refused_until_stored_finished(std::string_view route, const std::string& client, web::Response& response) {
  if (stored_sessions_finished()) return false;
  logging::info("{} by {} refused: the coin sessions of the last run are not finished yet", route, client);
  answer_starting(response);
  return true;
}

bool stored_session_unfinished_for(const std::string& client, const Asker& asker) {
  if (stored_sessions_finished()) return false;
  try {
    const std::set<std::int64_t> own = own_ids();
    for (const auto& row :
         db::open_db(true)->execute("SELECT id, client_ip, mac, token_hash FROM coin_sessions").fetchall())
      if (!own.contains(row.get_int("id").value_or(0)) && asker_of_row(row, client, asker)) return true;
    return false;
  } catch (const std::exception& e) {
    // Which device the rows are for cannot be told: they may hold its coins.
    logging::warning("stored coin sessions could not be read ({}); a done waits", e.what());
    return true;
  }
}

bool done_waits_for_stored(std::string_view route, const std::string& client, const Asker& asker,
                           web::Response& response) {
  if (!stored_session_unfinished_for(client, asker)) return false;
  logging::info("{} by {} answered starting: its coin session of the last run is not finished yet", route, client);
  answer_starting(response);
  return true;
}

}  // namespace quillet::quillet_portal
