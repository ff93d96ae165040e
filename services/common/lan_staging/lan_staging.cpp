/*
 * Stores a provisional LAN change under four fixed keys of the config table and reads it back
 * against the clock. create checks the values, upserts the four rows in one transaction and logs
 * the result; get_active fetches them in one query and works out the time left; clear deletes
 * them. No record is kept in memory, so each call opens its own connection. Database errors leave
 * create as exceptions, while get_active and clear turn them into a warning and an empty or false
 * result.
 */
#include "lan_staging/lan_staging.h"

#include <exception>
#include <limits>
#include <map>

#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::lan_staging {
namespace {

const logging::Logger log("common.lan_staging");

// The count must match the four placeholders in both the SELECT and the DELETE below.
db::Params all_keys() { return {ALL_KEYS[0], ALL_KEYS[1], ALL_KEYS[2], ALL_KEYS[3]}; }

// A revert restores the old value, so neither value may be blank, and a
// change that is expired before anybody could confirm it only forces a
// reboot.
void check_change(std::string_view old_subnet, std::string_view new_subnet, std::int64_t window_s,
                  std::int64_t now) {
  if (text::strip(old_subnet).empty()) throw StagingError("empty_old");
  if (text::strip(new_subnet).empty()) throw StagingError("empty_new");
  // Comparing with max - now avoids the signed overflow that now + window_s could cause. With now
  // = 1000, a window of max - 1000 passes and max - 999 is refused.
  if (window_s <= 0 || window_s > std::numeric_limits<std::int64_t>::max() - now) throw StagingError("bad_window");
}

}  // namespace

void _set(db::Connection& conn, std::string_view key, std::string_view value) {
  conn.execute(
      "INSERT INTO config(key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value, updated_at = excluded.updated_at",
      {key, value, clock::now()});
}

std::int64_t create(std::string_view old_subnet, std::string_view new_subnet, std::int64_t window_s,
                    std::string_view kind) {
  // Read once, so the range check and the deadline use the same time.
  const std::int64_t now = clock::now();
  check_change(old_subnet, new_subnet, window_s, now);
  const std::int64_t deadline = now + window_s;
  // On a failure the connection closes as it goes out of scope, which
  // discards every upsert not yet committed.
  auto conn = db::open_db(false);
  _set(*conn, KEY_OLD, old_subnet);
  _set(*conn, KEY_NEW, new_subnet);
  _set(*conn, KEY_DEADLINE, std::to_string(deadline));
  _set(*conn, KEY_KIND, kind);
  conn->commit();
  conn->close();
  log.info("lan_staging.create[{}]: {} -> {}, confirm by {}", kind, old_subnet, new_subnet, deadline);
  return deadline;
}

std::optional<PendingLanChange> get_active() {
  std::map<std::string, std::string> values;
  try {
    auto conn = db::open_db(true);
    auto rows = conn->execute("SELECT key, value FROM config WHERE key IN (?, ?, ?, ?)", all_keys()).fetchall();
    conn->close();
    for (const auto& row : rows) values[row[0].as_text().value_or("")] = row[1].as_text().value_or("");
  } catch (const std::exception& e) {
    log.warning("lan_staging.get_active: db read failed: {}", e.what());
    return std::nullopt;
  }

  // operator[] yields an empty string for an absent key, so a missing row, a NULL and an empty
  // value all read as incomplete.
  const std::string old = values[KEY_OLD];
  const std::string new_value = values[KEY_NEW];
  const std::string deadline_text = values[KEY_DEADLINE];
  if (old.empty() || new_value.empty() || deadline_text.empty()) return std::nullopt;

  // A number beyond the 64-bit range was never written by create.
  const auto deadline = text::read_int(deadline_text);
  if (!deadline || !deadline->fits) {
    log.warning("lan_staging.get_active: bad deadline {}; treating as none", text::quote(deadline_text));
    return std::nullopt;
  }

  const std::int64_t now = clock::now();
  const std::string kind = values[KEY_KIND];
  // The deadline second itself still counts as in time. With deadline 1000, now = 990 gives 10
  // left, 1000 gives 0 left but not expired, and 1001 gives 0 left and expired.
  return PendingLanChange{
      .old = old,
      .new_ = new_value,
      .deadline = deadline->value,
      .seconds_remaining = deadline->value > now ? deadline->value - now : 0,
      .expired = now > deadline->value,
      .kind = kind.empty() ? KIND_SUBNET : kind,
  };
}

bool clear() {
  try {
    auto conn = db::open_db(false);
    // Matching no rows is no error, so clearing when nothing is pending returns true.
    conn->execute("DELETE FROM config WHERE key IN (?, ?, ?, ?)", all_keys());
    conn->commit();
    conn->close();
    return true;
  } catch (const std::exception& e) {
    log.warning("lan_staging.clear: db delete failed: {}", e.what());
    return false;
  }
}

}  // namespace quillet::lan_staging
