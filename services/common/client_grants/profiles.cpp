// Router user profiles: created on first lookup by name, then tuned by
// router identifier. The values are kept and reported back only.
#include <algorithm>
#include <exception>

#include "client_grants/client_grants.h"
#include "client_grants/grant_rows.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace quillet::client_grants {

// Absence is an empty result, not an error; get_or_create_profile relies on this to tell a missing
// name from a database failure, which is thrown.
std::optional<ProfileRecord> get_profile_by_name(std::int64_t vlan, const std::string& name) {
  auto conn = db::open_db(true);
  const auto row =
      conn->execute("SELECT * FROM rosapi_profiles WHERE vlan = ? AND name = ?", {vlan, name}).fetchone();
  if (!row) return std::nullopt;
  return detail::to_profile(*row);
}

std::optional<ProfileRecord> get_profile_by_ros_id(std::int64_t vlan, const std::string& ros_id) {
  auto conn = db::open_db(true);
  const auto row =
      conn->execute("SELECT * FROM rosapi_profiles WHERE vlan = ? AND ros_id = ?", {vlan, ros_id}).fetchone();
  if (!row) return std::nullopt;
  return detail::to_profile(*row);
}

std::vector<ProfileRecord> list_profiles(std::int64_t vlan) {
  auto conn = db::open_db(true);
  const auto result = conn->execute("SELECT * FROM rosapi_profiles WHERE vlan = ? ORDER BY id", {vlan});
  std::vector<ProfileRecord> out;
  for (const auto& row : result.fetchall()) out.push_back(detail::to_profile(row));
  return out;
}

// The identifier is derived from the row's own id, which exists only after the insert. The row
// therefore goes in with an empty ros_id and is completed by a second statement before the single
// commit: row 300 becomes "*12C".
ProfileRecord get_or_create_profile(std::int64_t vlan, const std::string& name) {
  if (auto existing = get_profile_by_name(vlan, name)) return *existing;
  const std::int64_t now = clock::now();
  auto conn = db::open_db(false);
  std::int64_t row_id = 0;
  try {
    row_id = conn->execute(
                     "INSERT INTO rosapi_profiles(  vlan, ros_id, name, rate_limit, keepalive_timeout,  "
                     "created_at, updated_at) VALUES (?, '', ?, '', '', ?, ?)",
                     {vlan, name, now, now})
                 .lastrowid();
  } catch (const std::exception& e) {
    // The exception type does not tell a duplicate from other failures, so the message is
    // searched, in lower case. If the second lookup finds nothing either, control falls through to
    // the GrantError.
    if (text::to_lower(e.what()).find("unique") != std::string::npos) {
      // Another caller created it a moment ago: theirs is the profile.
      conn->close();
      if (auto existing = get_profile_by_name(vlan, name)) return *existing;
    }
    // Thrown inside the handler, so the database's own exception stays attached as the nested one.
    std::throw_with_nested(GrantError(e.what()));
  }
  const std::string ros_id = _ros_id_for(row_id);
  conn->execute("UPDATE rosapi_profiles SET ros_id = ? WHERE id = ?", {ros_id, row_id});
  conn->commit();
  // Built from the values just written, without reading the row back; it has to equal what a later
  // lookup returns.
  return {row_id, vlan, ros_id, name, "", "", now, now};
}

bool update_profile_by_ros_id(std::int64_t vlan, const std::string& ros_id, const Fields& fields) {
  // Column names come only from the whitelist constants, never from the caller.
  detail::Assignments kept;
  for (const auto& [name, value] : fields) {
    auto allowed = std::find(PROFILE_UPDATABLE.begin(), PROFILE_UPDATABLE.end(), name);
    if (allowed != PROFILE_UPDATABLE.end()) detail::assign(kept, *allowed, value);
  }
  // With no usable field nothing is written and updated_at stays as it was, but the answer still
  // says whether the profile exists.
  if (kept.empty()) return get_profile_by_ros_id(vlan, ros_id).has_value();
  return detail::update_by_ros_id("rosapi_profiles", kept, vlan, ros_id) > 0;
}

}  // namespace quillet::client_grants
