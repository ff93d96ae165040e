/*
 * Remembers between passes when each active row's device was first seen without its set entry.
 * note() rebuilds the map from one pass's readings, carrying earlier times over, and first_found()
 * answers from it, so a pass calls note() first.
 */
#include "session/gone_entries.h"

#include <algorithm>

#include "platform/text.h"

namespace quillet::quillet_session {

void GoneEntries::note(const std::vector<db::Row>& active, const Presence& presence, std::int64_t now_ms) {
  if (!presence.known && !presence.set_unreadable) return;
  std::map<std::string, Found> found;
  for (const auto& row : active) {
    const std::string mac = text::to_lower(row.get_text("mac").value_or(""));
    if (mac.empty()) continue;
    // With an unreadable set this test is skipped, so every row with a mac is kept.
    if (presence.known && (!presence.neighbours.count(mac) || presence.authorized.count(mac))) continue;
    const std::string key = key_of(row);
    Found now{row.get_int("present_at_ms"), row.get_int("lease_ends_ms"), now_ms};
    const auto before = found_.find(key);
    // A changed presence or lease time means a new entry record, so the old finding no longer
    // applies.
    if (before != found_.end() && before->second.present_ms == now.present_ms &&
        before->second.lease_ends_ms == now.lease_ends_ms)
      now.at_ms = before->second.at_ms;
    found.emplace(key, now);
  }
  found_ = std::move(found);
}

std::int64_t GoneEntries::first_found(const db::Row& row, std::int64_t now_ms) const {
  const auto it = found_.find(key_of(row));
  if (it == found_.end() || it->second.present_ms != row.get_int("present_at_ms") ||
      it->second.lease_ends_ms != row.get_int("lease_ends_ms"))
    return now_ms;
  return std::min(it->second.at_ms, now_ms);
}

}  // namespace quillet::quillet_session
