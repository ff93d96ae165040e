#pragma once

// The PPPoE pages' helpers: the form values (caps in Mbps, expiry dates at
// UTC+8), the trunk VLAN check, and the control of the quillet-pppoe unit
// through systemctl. Nothing here answers HTTP.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/db.h"
#include "platform/result.h"

namespace quillet::quillet_admin {

// ---- Form values ------------------------------------------------------------

// Mbps text to whole kbps: blank, zero and negative give 0 (unlimited);
// halfway products round to even. Throws pppoe_users::AccountError
// ("rate_invalid") for text that is no number, std::domain_error for +inf
// and NaN.
std::int64_t _pppoe_mbps_to_kbps(const std::optional<std::string>& raw);
// "%Y-%m-%d" (one- or two-digit month and day) to 23:59:59 of that day at
// UTC+8; blank gives no expiry. Throws AccountError("expiry_invalid").
std::optional<std::int64_t> _pppoe_expiry_from_date(const std::optional<std::string>& date_str);
// The UTC+8 date of a stored expiry; empty for none, 0 or unreadable text.
std::string _pppoe_date_str(const db::Value& expires_at);
// kbps/1000 in printf's %g ("2.5", "1234.57").
std::string kbps_as_mbps(std::int64_t kbps);
// "Unlimited" for 0 or less, else kbps_as_mbps followed by " Mbps".
std::string kbps_display(std::int64_t kbps);

// ---- Trunk VLAN ---------------------------------------------------------------

// The VLAN the management LAN rides now; none on an untagged port.
std::optional<std::int64_t> _mgmt_vlan_id();
// Who holds vid on the trunk, or none when it is free.
std::optional<std::string> _vlan_conflict_label(std::int64_t vid, bool ignore_pppoe = false,
                                                bool ignore_subs = false);

// ---- Service control ----------------------------------------------------------

inline constexpr const char* PPPOE_UNIT = "quillet-pppoe";

// systemctl with these arguments; never throws.
OpResult _pppoe_systemctl(const std::vector<std::string>& args, int timeout_s = 30);
bool _pppoe_service_active();
// SIGHUP to the unit while it is active; failures only logged.
void _pppoe_signal_reload();
// Firewall, portal and unit brought in line with enabled.
OpResult _apply_pppoe_state(bool enabled);

}  // namespace quillet::quillet_admin
