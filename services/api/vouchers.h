#pragma once

// Centralized vouchers: on a segment whose vouchers are centralized a unit's
// users are rows of the box's vouchers table (source "esp"), shown to the
// unit as hotspot users with the id "*V" and the row id in hexadecimal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers.h"

namespace quillet::quillet_api {

inline constexpr std::string_view _VOUCHER_ID_PREFIX = "*V";

// The columns a print needs.
struct VoucherRecord {
  std::int64_t rowid = 0;
  std::string code;
  std::string mac;
  std::int64_t minutes_total = 0;
  std::int64_t validity_minutes = 0;
  std::int64_t paid_coins = 0;
};

std::string _voucher_ros_id(std::int64_t row_id);
// "<minutes>m|<coins>||<validity>m", empty without a validity.
std::string _voucher_comment(const VoucherRecord& row);
Sentence _voucher_row_to_re(const VoucherRecord& row, const std::vector<std::string>& proplist);
// No value unless the text is the prefix and hexadecimal digits.
std::optional<std::int64_t> _voucher_rowid_from_ros_id(std::string_view ros_id);

// Reads only; a failure gives no value or an empty list.
std::optional<VoucherRecord> _voucher_lookup_by_name(std::string_view name);
std::vector<VoucherRecord> _voucher_list_for_vlan(std::int64_t vlan);

Reply _user_add_centralized(std::int64_t vlan, const Attrs& attrs);
Reply _user_set_centralized(std::int64_t rowid, const Attrs& attrs);
// Always "!done"; the row is marked expired, never deleted.
Reply _user_remove_centralized(std::int64_t rowid);

}  // namespace quillet::quillet_api
