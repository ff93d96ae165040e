#pragma once

// The command handlers behind dispatch. Each builds a new reply; refusals
// are "!trap" replies, database failures of the grant store pass on.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/dispatch.h"
#include "client_grants/client_grants.h"

namespace quillet::quillet_api {

// A hotspot user is a grant record; a centralized voucher is shown through
// one built from its row.
using UserRecord = client_grants::GrantRecord;

inline constexpr std::array<std::string_view, 5> USER_DEFAULT_FIELDS = {".id", "name", "profile", "limit-uptime",
                                                                        "comment"};
inline constexpr std::array<std::string_view, 4> PROFILE_DEFAULT_FIELDS = {".id", "name", "rate-limit",
                                                                           "keepalive-timeout"};

Reply _do_login(ConnState& state, const Attrs& attrs);

// No value for an attribute the user table does not have.
std::optional<std::string> _user_field_value(std::string_view field, const UserRecord& g);
Sentence _grant_to_re(const UserRecord& g, const std::vector<std::string>& proplist);
Reply _user_add(std::int64_t vlan, const Attrs& attrs);
Reply _user_print(std::int64_t vlan, const Attrs& queries, const std::vector<std::string>& proplist);
Reply _user_set(std::int64_t vlan, const Attrs& attrs);
Reply _user_remove(std::int64_t vlan, const Attrs& attrs);

std::optional<std::string> _profile_field_value(std::string_view field, const client_grants::ProfileRecord& p);
Sentence _profile_to_re(const client_grants::ProfileRecord& p, const std::vector<std::string>& proplist);
Reply _profile_print(std::int64_t vlan, const Attrs& queries, const std::vector<std::string>& proplist);
Reply _profile_set(std::int64_t vlan, const Attrs& attrs);

// The attribute's value, empty when absent.
std::string attr(const Attrs& attrs, std::string_view name);
// The change set's field names, sorted, as a bracketed list of quoted
// names: ['comment', 'limit_uptime_s'].
std::string field_list(const client_grants::Fields& changes);
// "!re" and one "=name=value" word per name of proplist (defaults when it is
// empty) that value_of knows, in that order.
Sentence record_sentence(std::span<const std::string_view> defaults, const std::vector<std::string>& proplist,
                         const std::function<std::optional<std::string>(std::string_view)>& value_of);

}  // namespace quillet::quillet_api
