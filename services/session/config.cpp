/*
 * Reads the timing settings from the config table and derives the pass length and firewall window
 * from them. read_timing fetches each setting through get_config_int, which falls back to the
 * default on its own, and hands all three to derive_timing, which does plain arithmetic and
 * touches no database.
 */
#include "session/config.h"

#include <algorithm>
#include <string>

#include "platform/clock.h"
#include "platform/logging.h"
#include "platform/text.h"

namespace quillet::quillet_session {

namespace {

// Decimal digits with an optional sign and blanks around them; a value
// beyond 64 bits is taken at the nearest end of the range.
std::optional<std::int64_t> stored_integer(const db::Value& value) {
  if (value.type() == db::Value::Type::Integer) return value.as_int();
  const auto text = value.as_text();
  if (!text) return std::nullopt;
  const auto parsed = text::read_int(*text);
  if (!parsed) return std::nullopt;
  return parsed->value;
}

}  // namespace

std::int64_t get_config_int(db::Connection& conn, std::string_view key, std::int64_t default_value) {
  try {
    const auto row = conn.execute("SELECT value FROM config WHERE key=?", {key}).fetchone();
    if (row) {
      if (const auto value = stored_integer((*row)[0])) return *value;
    }
    // Text that is no integer also gets here, and OR IGNORE then keeps the existing row instead of
    // replacing it.
    conn.execute("INSERT OR IGNORE INTO config(key, value, updated_at) VALUES (?, ?, ?)",
                 {key, std::to_string(default_value), clock::now()});
    conn.commit();
    return default_value;
  } catch (const std::exception& e) {
    logging::warning("config read failed for {}: {} — using default {}", key, e.what(), default_value);
    return default_value;
  }
}

Timing derive_timing(std::int64_t tick_interval_s, std::int64_t pending_max_age_s, std::int64_t idle_timeout_s) {
  Timing t;
  t.tick_interval_s = tick_interval_s;
  t.pending_max_age_s = pending_max_age_s;
  t.idle_timeout_s = std::max(idle_timeout_s, MIN_IDLE_TIMEOUT_S);
  // An idle time of 16 gives a pass of 16 / 3 = 5 s. The window is then the larger of 16 - 5 = 11
  // and 2 * 5 = 10, plus the database wait.
  t.presence_interval_s = std::max<std::int64_t>(t.idle_timeout_s / 3, 5);
  // A present client's lease outlasts the longest a pass may wait before
  // it renews: a late pass is no absence.
  t.nft_window_s = std::max(t.idle_timeout_s - t.presence_interval_s, 2 * t.presence_interval_s) + PASS_DB_WAIT_S;
  return t;
}

Timing read_timing() {
  std::int64_t tick = DEFAULT_TICK_INTERVAL_S;
  std::int64_t pending = DEFAULT_PENDING_MAX_AGE_S;
  std::int64_t idle = DEFAULT_IDLE_TIMEOUT_S;
  try {
    auto conn = db::open_db(false);
    tick = get_config_int(*conn, "session_tick_interval_s", DEFAULT_TICK_INTERVAL_S);
    pending = get_config_int(*conn, "pending_voucher_max_age_s", DEFAULT_PENDING_MAX_AGE_S);
    idle = get_config_int(*conn, "session_idle_timeout_s", DEFAULT_IDLE_TIMEOUT_S);
    conn->close();
  } catch (const std::exception& e) {
    logging::warning("config read failed: {} — using defaults", e.what());
    // close() can throw after the settings were read, so all three are set back and the result
    // matches the warning.
    tick = DEFAULT_TICK_INTERVAL_S;
    pending = DEFAULT_PENDING_MAX_AGE_S;
    idle = DEFAULT_IDLE_TIMEOUT_S;
  }
  return derive_timing(tick, pending, idle);
}

}  // namespace quillet::quillet_session
