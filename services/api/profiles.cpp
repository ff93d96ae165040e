/*
 * Answers the router API's print and set of user profiles from the client_grants records of one
 * vlan. Print turns records into reply sentences; set finds its record by the .id that such a
 * sentence carries.
 */
#include "api/handlers.h"
#include "platform/logging.h"

namespace quillet::quillet_api {

std::optional<std::string> _profile_field_value(std::string_view field, const client_grants::ProfileRecord& p) {
  if (field == ".id") return p.ros_id;
  if (field == "name") return p.name;
  if (field == "rate-limit") return p.rate_limit;
  if (field == "keepalive-timeout") return p.keepalive_timeout;
  return std::nullopt;
}

Sentence _profile_to_re(const client_grants::ProfileRecord& p, const std::vector<std::string>& proplist) {
  return record_sentence(PROFILE_DEFAULT_FIELDS, proplist,
                         [&](std::string_view name) { return _profile_field_value(name, p); });
}

// A router holds the profile already; the box creates it on the first print
// by name so that the unit's following set has an id to address.
Reply _profile_print(std::int64_t vlan, const Attrs& queries, const std::vector<std::string>& proplist) {
  Reply reply;
  // A name query is the one filter looked at: without it every profile of the vlan is listed and
  // none is created.
  if (const auto query = queries.find("name"); query != queries.end())
    reply.push_back(_profile_to_re(client_grants::get_or_create_profile(vlan, query->second), proplist));
  else
    for (const auto& profile : client_grants::list_profiles(vlan)) reply.push_back(_profile_to_re(profile, proplist));
  reply.push_back({"!done"});
  return reply;
}

Reply _profile_set(std::int64_t vlan, const Attrs& attrs) {
  const std::string id = attr(attrs, ".id");
  if (id.empty()) return trap("no such item");
  client_grants::Fields changes;
  // Only the attributes sent become changes, so a set of one leaves the other alone; one sent
  // empty still counts as a change. Others, such as name, are ignored.
  if (attrs.contains("rate-limit")) changes.emplace_back("rate_limit", attr(attrs, "rate-limit"));
  if (attrs.contains("keepalive-timeout")) changes.emplace_back("keepalive_timeout", attr(attrs, "keepalive-timeout"));
  // An id that matches no profile ends here, before the line that logs the change.
  if (!client_grants::update_profile_by_ros_id(vlan, id, changes)) return trap("no such item (" + id + ")");
  logging::info("api: profile/set vlan={} id={} {}", vlan, id, field_list(changes));
  return done();
}

}  // namespace quillet::quillet_api
