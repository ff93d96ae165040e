#pragma once

// The portal profile: ten portal settings and the live banner as one JSON
// file, exported from one box and imported on another.

#include <array>
#include <cstddef>
#include <string>

namespace quillet::quillet_admin {

struct Admin;

inline constexpr std::array<const char*, 10> _PROFILE_KEYS = {
    "portal_business_name", "portal_welcome_message", "portal_insert_coin_label", "portal_coin_countdown_secs",
    "portal_theme_color",   "portal_bg_color",        "portal_card_color",        "portal_text_color",
    "portal_card_border_color", "portal_mac_auto_reconnect"};
inline constexpr std::size_t MAX_PROFILE_BYTES = 3145728;
inline constexpr const char* PROFILE_FILENAME = "quillet-portal-profile.json";

// The box's current profile as the file's text: two-space indent, pure
// ASCII, no final line break.
std::string export_profile_text();

// GET /customization/export and POST /customization/import.
void register_profile_routes(Admin& admin);

}  // namespace quillet::quillet_admin
