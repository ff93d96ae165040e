#pragma once

// The captive portal's own login and status pages as a customer sees them,
// rendered inside the admin with the box's settings or values not yet
// saved, and made inert: no script runs in the operator's browser.

#include <filesystem>
#include <string>

#include "web/templates.h"
#include "web/web.h"

namespace quillet::quillet_admin {

struct Admin;

// What the operator sees when the portal's page cannot be rendered.
inline constexpr const char* PREVIEW_UNAVAILABLE =
    "<p style=\"font-family:sans-serif;padding:24px;color:#64748b\">Preview unavailable.</p>";

// The portal service's directory, beside the admin's own service directory
// (both in the build tree and on the box); its "templates" and "static".
std::filesystem::path portal_service_dir(const std::filesystem::path& admin_templates_dir);

// A rendered portal page with every script element removed and each
// version placeholder filled in.
std::string _inert_page(const std::string& html);

// The preview for this request's query, rendered with portal_env; the
// fallback page (logged) when rendering fails.
std::string customization_preview_html(const web::Templates& portal_env, const web::Request& request);

// GET /customization/preview, over the portal's templates read at load;
// the portal's static files are served below the admin's own, so the
// preview has the portal's styles and pictures.
void register_customization_preview_route(Admin& admin);

}  // namespace quillet::quillet_admin
