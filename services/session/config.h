#pragma once

// The session service's constants and its three timing settings.

#include <cstdint>
#include <string_view>

#include "platform/db.h"

namespace quillet::quillet_session {

inline constexpr std::int64_t DEFAULT_TICK_INTERVAL_S = 60;
inline constexpr std::int64_t DEFAULT_PENDING_MAX_AGE_S = 3600;
inline constexpr std::int64_t DEFAULT_IDLE_TIMEOUT_S = 30;
inline constexpr std::int64_t MIN_IDLE_TIMEOUT_S = 15;
inline constexpr std::int64_t HISTORY_SAMPLE_INTERVAL_S = 60;
inline constexpr std::int64_t HISTORY_ROLLUP_INTERVAL_S = 300;
inline constexpr std::int64_t VENDO_BYPASS_INTERVAL_S = 60;
inline constexpr std::int64_t ABUSE_GC_INTERVAL_S = 21600;

// The longest a pass waits for the database: the voucher pass and the grant
// pass each wait out one busy lock before they give up.
inline constexpr std::int64_t PASS_DB_WAIT_S = 2 * db::BUSY_TIMEOUT_MS / 1000;

// The presence lease a billing pass gives a present client; set once at
// start-up, before the first pass.
inline std::int64_t IDLE_TIMEOUT_S = DEFAULT_IDLE_TIMEOUT_S;

struct Timing {
  std::int64_t tick_interval_s = DEFAULT_TICK_INTERVAL_S;
  std::int64_t pending_max_age_s = DEFAULT_PENDING_MAX_AGE_S;
  std::int64_t idle_timeout_s = DEFAULT_IDLE_TIMEOUT_S;
  std::int64_t presence_interval_s = 10;
  std::int64_t nft_window_s = 30;
  bool operator==(const Timing&) const = default;
};

// The stored integer of key, or default_value after inserting it when the
// row is missing. A stored text that is no integer gives default_value and
// stays. Never throws.
std::int64_t get_config_int(db::Connection& conn, std::string_view key, std::int64_t default_value);

// The pass length and the firewall window that follow from the settings.
Timing derive_timing(std::int64_t tick_interval_s, std::int64_t pending_max_age_s, std::int64_t idle_timeout_s);

// Reads the three settings through one read-write connection (defaults when
// the database cannot be opened) and derives the timing. Never throws.
Timing read_timing();

}  // namespace quillet::quillet_session
