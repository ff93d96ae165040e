#pragma once

// The operator's pages beside the portal: the coin-slot lockout (who is
// locked out, lifting and setting locks) and what is running on the box.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "admin/pages.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {

struct Admin;

// ---- Abuse lockout -----------------------------------------------------------
inline constexpr std::int64_t ABUSE_PAGE_SIZE = 50;

// "mac:<lower case>" for a whole MAC with colons, "ip:<as typed>" for a
// strict dotted IPv4 address (surrounding blanks removed); none otherwise.
std::optional<std::string> _normalize_abuse_key(const std::string& raw);

// GET /abuse, POST /abuse/unlock, /abuse/reset, /abuse/manual-lock.
void register_abuse_routes(Admin& admin);

// ---- Customization page ------------------------------------------------------
inline constexpr const char* CUSTOMIZATION_PAGE = "/customization";
inline constexpr std::size_t MAX_BANNER_BYTES = 1048576;

// A setting's value as JSON: a number, true or false, or text.
nlohmann::ordered_json setting_json(const settings_store::Value& value);

// The page's flash and error texts, shared by the banner and profile routes.
const MessageTables& CUSTOMIZATION_MESSAGES();

// A posted cap and unit as decimal kbps ("5", "mbps" → "5000"); text that
// is no whole number counts as 0.
std::string _to_kbps(const std::string& value, const std::string& unit);

struct KbpsDisplay {
  std::int64_t value;
  std::string unit;  // "mbps" for whole multiples of 1000 from 1000, else "kbps"
  bool operator==(const KbpsDisplay&) const = default;
};
// A cap (an integer or its text; anything else counts as 0) for display.
KbpsDisplay _kbps_display(const nlohmann::ordered_json& kbps);

// GET /customization; POST /customization/portal-settings (registered
// apart: the banner and profile routes stand between them in the table).
void register_customization_page(Admin& admin);
void register_portal_settings_route(Admin& admin);

// ---- About -------------------------------------------------------------------
inline constexpr const char* QLT_ID_PATH = "/etc/quillet/qlt_id";

// The identity file as stored, trimmed; none when absent, empty or
// unreadable (the last one logged).
std::optional<std::string> _read_qlt_id();
// The about record; admin_started_at is the admin's start in Unix seconds.
nlohmann::ordered_json load_about_data(const Admin& admin, std::int64_t admin_started_at);

// GET /about. The admin's start time is taken here, at load.
void register_about_route(Admin& admin);

}  // namespace quillet::quillet_admin
