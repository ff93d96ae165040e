#pragma once

// A LAN change applied provisionally: the value to go back to, the value
// applied, the confirmation deadline and the kind, kept as four config rows
// so the record survives the restarts and the reboot that applying and
// reverting cause. At most one change is pending at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/db.h"

namespace quillet::lan_staging {

inline constexpr std::int64_t DEFAULT_CONFIRM_WINDOW_S = 300;
inline constexpr const char* KIND_SUBNET = "subnet";
inline constexpr const char* KIND_IFACE = "iface";

inline constexpr const char* KEY_OLD = "pending_lan_old_subnet";
inline constexpr const char* KEY_NEW = "pending_lan_new_subnet";
inline constexpr const char* KEY_DEADLINE = "pending_lan_deadline_unix";
inline constexpr const char* KEY_KIND = "pending_lan_kind";
inline constexpr std::array<const char*, 4> ALL_KEYS = {KEY_OLD, KEY_NEW, KEY_DEADLINE, KEY_KIND};

struct PendingLanChange {
  std::string old;
  std::string new_;
  std::int64_t deadline = 0;
  std::int64_t seconds_remaining = 0;  // never negative
  bool expired = false;                // now is later than the deadline
  std::string kind;                    // "subnet" when none is stored
  bool operator==(const PendingLanChange&) const = default;
};

// A change that could never be reverted: reason() is "empty_old",
// "empty_new" or "bad_window". Nothing is written.
class StagingError : public std::runtime_error {
 public:
  explicit StagingError(const std::string& reason) : std::runtime_error(reason) {}
  std::string reason() const { return what(); }
};

// Records a pending change, replacing any other, and returns its deadline
// (now plus window_s). Refuses a blank old or new value and a window that is
// not positive (StagingError); database failures propagate as db::DbError
// after the connection is closed, with nothing committed.
std::int64_t create(std::string_view old_subnet, std::string_view new_subnet,
                    std::int64_t window_s = DEFAULT_CONFIRM_WINDOW_S, std::string_view kind = KIND_SUBNET);
// The pending change, or none when nothing complete is stored or it cannot
// be read. Never throws.
std::optional<PendingLanChange> get_active();
// Deletes the record; false when that failed (logged, the rows stay).
// Never throws.
bool clear();

// One upsert of a config row on conn, stamped with now; no commit.
void _set(db::Connection& conn, std::string_view key, std::string_view value);

}  // namespace quillet::lan_staging
