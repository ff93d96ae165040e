// The page of grants sold by the remote units, with display-ready minutes.

#include <algorithm>
#include <ctime>

#include "device_census/device_census.h"
#include "device_census/minutes.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace quillet::device_census {
namespace {

constexpr const char* NO_VALUE = "—";

// Formats in the process's local time zone and falls back to the dash when the time can't be
// converted. strftime returns the number of characters written, which sets the string's length.
std::string local_time(std::int64_t unix_s) {
  const std::time_t t = static_cast<std::time_t>(unix_s);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return NO_VALUE;
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm));
}

}  // namespace

// The time remaining is the tighter of two limits: 2350 s of uptime left is 39 minutes, but with
// 600 s until expiry the row shows 10. With only one limit that one counts, and with neither the
// field stays empty, which is distinct from 0, meaning used up.
EspGrantRow _annotate_grant(const client_grants::GrantRecord& grant, std::int64_t now) {
  const std::int64_t used = grant.used_s;
  const std::int64_t limit = grant.limit_uptime_s;

  std::optional<std::int64_t> uptime_left;
  if (limit > 0) uptime_left = floor_minutes(std::max<std::int64_t>(limit - used, 0));
  std::optional<std::int64_t> validity_left;
  if (grant.expires_at && *grant.expires_at != 0)
    validity_left = floor_minutes(std::max<std::int64_t>(*grant.expires_at - now, 0));

  std::optional<std::int64_t> remaining = uptime_left ? uptime_left : validity_left;
  if (uptime_left && validity_left) remaining = std::min(*uptime_left, *validity_left);

  // Trimmed and lower-cased for display; a blank status is shown as idle.
  std::string status = text::to_lower(text::strip(grant.status));
  if (status.empty()) status = client_grants::STATUS_IDLE;

  return EspGrantRow{
      .code = grant.name,
      .status = std::move(status),
      .vlan = grant.vlan,
      .segment = "VLAN " + std::to_string(grant.vlan),
      .mac = grant.mac,
      .ip = grant.client_ip,
      .minutes_used = floor_minutes(used),
      .minutes_total = floor_minutes(limit),
      .minutes_remaining = remaining,
      .validity_left = validity_left,
      .created_at = grant.created_at,
      .created = grant.created_at == 0 ? NO_VALUE : local_time(grant.created_at),
  };
}

EspGrantPage esp_grants_page(std::string_view status, std::string_view search, std::int64_t offset,
                             std::int64_t limit) {
  auto [records, total] = client_grants::query_grants(status, search, offset, limit);
  // The counts follow the search but not the chosen status.
  EspGrantPage page{.grants = {}, .counts = client_grants::status_counts(search), .total = total};
  // Read once, so all rows of a page are measured against the same moment.
  const std::int64_t now = clock::now();
  page.grants.reserve(records.size());
  for (const auto& record : records) page.grants.push_back(_annotate_grant(record, now));
  return page;
}

}  // namespace quillet::device_census
