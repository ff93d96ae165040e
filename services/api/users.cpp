/*
 * Answers a unit's requests to add, print, set and remove hotspot users. A user is either a grant
 * of the unit's vlan or a centralized voucher: add and print choose by the vlan's centralize
 * setting, while set and remove choose by the form of the id. Both kinds are printed through
 * _grant_to_re and record_sentence, so they look alike to the unit. Refusals that are handled here
 * go back as trap replies.
 */
#include <algorithm>

#include "api/handlers.h"
#include "api/uptime.h"
#include "api/vouchers.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "remote_units/remote_units.h"

namespace quillet::quillet_api {
namespace {

// Attribute name to grant field, for a user set.
constexpr std::pair<std::string_view, std::string_view> SET_FIELDS[] = {
    {"comment", "comment"}, {"password", "password"}, {"profile", "profile"},
    {"server", "server"},   {"mac-address", "mac"},
};

}  // namespace

// An absent attribute and an empty one look the same here; callers that must tell them apart ask
// attrs.contains first.
std::string attr(const Attrs& attrs, std::string_view name) {
  const auto it = attrs.find(name);
  return it == attrs.end() ? std::string() : it->second;
}

// Gives the names only, so a changed password does not reach the log through it; sorting keeps the
// text the same whatever order the changes came in.
std::string field_list(const client_grants::Fields& changes) {
  std::vector<std::string> names;
  for (const auto& change : changes) names.push_back(change.first);
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + text::quote(names[i]);
  return out + "]";
}

// No value means the name is unknown, and record_sentence then leaves the field out. Uptime and
// the traffic counters are constants here, not measurements.
std::optional<std::string> _user_field_value(std::string_view field, const UserRecord& g) {
  if (field == ".id") return g.ros_id;
  if (field == "name") return g.name;
  if (field == "password") return g.password;
  if (field == "profile") return g.profile;
  if (field == "server") return g.server;
  if (field == "limit-uptime") return format_uptime(static_cast<double>(g.limit_uptime_s));
  if (field == "comment") return g.comment;
  if (field == "mac-address") return g.mac;
  if (field == "uptime") return "0s";
  if (field == "bytes-in" || field == "bytes-out" || field == "packets-in" || field == "packets-out") return "0";
  if (field == "disabled" || field == "dynamic") return "false";
  return std::nullopt;
}

Sentence record_sentence(std::span<const std::string_view> defaults, const std::vector<std::string>& proplist,
                         const std::function<std::optional<std::string>(std::string_view)>& value_of) {
  Sentence sentence{"!re"};
  // An empty value is still written, as "=comment=", and only a field without a value is dropped.
  const auto add = [&](std::string_view name) {
    if (auto value = value_of(name)) sentence.push_back("=" + std::string(name) + "=" + *value);
  };
  // A proplist replaces the defaults altogether and sets the order of the fields.
  if (proplist.empty())
    std::for_each(defaults.begin(), defaults.end(), add);
  else
    std::for_each(proplist.begin(), proplist.end(), add);
  return sentence;
}

Sentence _grant_to_re(const UserRecord& g, const std::vector<std::string>& proplist) {
  return record_sentence(USER_DEFAULT_FIELDS, proplist,
                         [&](std::string_view name) { return _user_field_value(name, g); });
}

Reply _user_add(std::int64_t vlan, const Attrs& attrs) {
  // This test comes before any grant is touched, so on a centralized vlan the new user becomes a
  // voucher and no grant is made.
  if (remote_units::centralize_vouchers(vlan)) return _user_add_centralized(vlan, attrs);
  const std::string name = attr(attrs, "name");
  if (name.empty()) return trap("missing name");
  try {
    const auto grant =
        client_grants::create_grant(vlan, name,
                                    {attr(attrs, "password"), attr(attrs, "profile"), attr(attrs, "server"),
                                     parse_uptime(attr(attrs, "limit-uptime")), attr(attrs, "comment")});
    logging::info("api: user/add vlan={} name={} id={} uptime={}s", vlan, name, grant.ros_id, grant.limit_uptime_s);
    return done_ret(grant.ros_id);
  } catch (const client_grants::GrantExists&) {
    // A taken name gets a fixed text and no log line; other grant errors are logged and passed on
    // in their own words.
    return trap("failure: already have user with this name");
  } catch (const client_grants::GrantError& e) {
    logging::warning("api: user/add failed vlan={} name={}: {}", vlan, name, e.what());
    return trap(std::string("failure: ") + e.what());
  }
}

Reply _user_print(std::int64_t vlan, const Attrs& queries, const std::vector<std::string>& proplist) {
  const bool centralized = remote_units::centralize_vouchers(vlan);
  Reply reply;
  if (const auto query = queries.find("name"); query != queries.end()) {
    const std::string& name = query->second;
    // A voucher wins over a grant of the same name, and a miss falls through to the grants. The
    // voucher lookup takes no vlan, unlike the full listing below, so it can find a voucher added
    // on another segment.
    if (centralized) {
      if (const auto voucher = _voucher_lookup_by_name(name))
        return {_voucher_row_to_re(*voucher, proplist), {"!done"}};
    }
    if (const auto grant = client_grants::get_grant_by_name(vlan, name))
      reply.push_back(_grant_to_re(*grant, proplist));
  } else {
    if (centralized)
      for (const auto& voucher : _voucher_list_for_vlan(vlan)) reply.push_back(_voucher_row_to_re(voucher, proplist));
    // Grants are listed on centralized vlans too, after the vouchers, and names found in both
    // appear twice.
    for (const auto& grant : client_grants::list_grants(vlan)) reply.push_back(_grant_to_re(grant, proplist));
  }
  // A name that matches nothing gives this sentence alone, not a trap.
  reply.push_back({"!done"});
  return reply;
}

Reply _user_set(std::int64_t vlan, const Attrs& attrs) {
  const std::string id = attr(attrs, ".id");
  if (id.empty()) return trap("no such item");
  // The id alone decides, so a voucher can still be changed after its vlan has stopped being
  // centralized.
  if (const auto rowid = _voucher_rowid_from_ros_id(id)) return _user_set_centralized(*rowid, attrs);

  // Only attributes that were sent become changes: an empty comment is passed on as an empty
  // value, a missing one leaves the field alone. limit-uptime stands outside SET_FIELDS because
  // its text must first become seconds.
  client_grants::Fields changes;
  if (attrs.contains("limit-uptime")) changes.emplace_back("limit_uptime_s", parse_uptime(attr(attrs, "limit-uptime")));
  for (const auto& [attribute, field] : SET_FIELDS)
    if (attrs.contains(attribute)) changes.emplace_back(std::string(field), attr(attrs, attribute));
  try {
    if (!client_grants::update_grant_by_ros_id(vlan, id, changes)) return trap("no such item (" + id + ")");
  } catch (const client_grants::GrantError& e) {
    // A value the store refuses, such as a mac-address that is none.
    logging::warning("api: user/set failed vlan={} id={}: {}", vlan, id, e.what());
    return trap(std::string("failure: ") + e.what());
  }
  logging::info("api: user/set vlan={} id={} {}", vlan, id, field_list(changes));
  return done();
}

Reply _user_remove(std::int64_t vlan, const Attrs& attrs) {
  const std::string id = attr(attrs, ".id");
  if (id.empty()) return trap("no such item");
  if (const auto rowid = _voucher_rowid_from_ros_id(id)) return _user_remove_centralized(*rowid);
  // Nothing here looks at whether a grant matched, so an unknown id is not answered with "no such
  // item" as it is in _user_set.
  client_grants::delete_grant_by_ros_id(vlan, id);
  logging::info("api: user/remove vlan={} id={}", vlan, id);
  return done();
}

}  // namespace quillet::quillet_api
