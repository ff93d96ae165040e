// GET /customization/preview: the portal's page with the stored settings,
// single settings replaced by the query's values, and sample rates in
// place of a customer's data.

#include "admin/customization/preview.h"

#include <memory>

#include "admin/pages.h"
#include "admin/service.h"
#include "branding/branding.h"
#include "platform/logging.h"
#include "platform/text.h"
#include "platform/version.h"
#include "settings_store/settings_store.h"

namespace quillet::quillet_admin {
namespace {

using json = nlohmann::ordered_json;

// Has no closing bracket, so tags with attributes match too. Both script patterns are lower case
// because they are searched for in a lower-cased copy of the page.
constexpr std::string_view SCRIPT_OPEN = "<script";
constexpr std::string_view SCRIPT_CLOSE = "</script>";
// The final "?" is the part that gets replaced; _inert_page keeps everything before it and appends
// the version.
constexpr std::string_view VERSION_PLACEHOLDER = "id=\"ver\">v?";

// The cast matters because std::isalnum is undefined for negative values, which bytes above 0x7f
// become where char is signed.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Where the script element opening at or after from ends (one past its
// "</script>"), with its start; npos when no further element is complete.
std::pair<std::size_t, std::size_t> next_script(const std::string& lower, std::size_t from) {
  for (std::size_t start = lower.find(SCRIPT_OPEN, from); start != std::string::npos;
       start = lower.find(SCRIPT_OPEN, start + 1)) {
    // The character after the name decides whether this is a script tag at all. On a longer name
    // the loop resumes one character past the current start.
    const std::size_t name_end = start + SCRIPT_OPEN.size();
    if (name_end < lower.size() && is_word_char(lower[name_end])) continue;  // "<scripts", not a script tag
    const std::size_t tag_end = lower.find('>', name_end);
    if (tag_end == std::string::npos) break;
    const std::size_t close = lower.find(SCRIPT_CLOSE, tag_end + 1);
    if (close == std::string::npos) break;
    return {start, close + SCRIPT_CLOSE.size()};
  }
  return {std::string::npos, std::string::npos};
}

// The query's value when present and not empty, else the stored setting.
json setting_or_query(const web::Request& request, const char* field, const char* key) {
  // The query uses short names of its own, such as "accent" for portal_theme_color, so the two
  // arguments must be paired by hand in preview_context.
  const auto given = web::query_field(request, field);
  if (given && !given->empty()) return *given;
  const auto stored = settings_store::get(key);
  // A stored integer stays a number, but a query value is text even for a numeric setting such as
  // the countdown, so the template can be given either.
  if (stored && stored->is_int()) return stored->integer();
  return stored ? json(stored->to_text()) : json(nullptr);
}

json preview_context(const web::Request& request) {
  json banner = nullptr;
  // An absent field compares unequal to "1", so the banner is shown unless the query turns it off.
  // With neither a staged nor an active banner the URL stays null.
  if (web::query_field(request, "nobanner") != "1") {
    // A banner waiting for confirmation is what the operator wants to see.
    if (branding::has_staged_banner())
      banner = "/customization/banner/staging";
    else if (branding::has_active_banner())
      banner = "/customization/banner/active";
  }
  // One flag drives three template values: a vendo shows its own coin slot, and anything else is
  // presented as a sub-vendo whose device is ready.
  const bool vendo = settings_store::is_vendo();
  return {{"title", setting_or_query(request, "title", "portal_business_name")},
          {"is_sub_vendo", !vendo},
          {"show_own_coin", vendo},
          {"sub_esp_ready", !vendo},
          {"rates", json::array({{{"coins", 1}, {"minutes", 5}},
                                 {{"coins", 5}, {"minutes", 30}},
                                 {{"coins", 10}, {"minutes", 90}}})},
          {"banner_url", banner},
          {"welcome_message", setting_or_query(request, "welcome", "portal_welcome_message")},
          {"theme_color", setting_or_query(request, "accent", "portal_theme_color")},
          {"bg_color", setting_or_query(request, "bg", "portal_bg_color")},
          {"card_color", setting_or_query(request, "card", "portal_card_color")},
          {"text_color", setting_or_query(request, "text", "portal_text_color")},
          {"card_border_color", setting_or_query(request, "cardborder", "portal_card_border_color")},
          {"insert_coin_label", setting_or_query(request, "label", "portal_insert_coin_label")},
          {"coin_countdown_secs", setting_or_query(request, "countdown", "portal_coin_countdown_secs")},
          {"sbc_version", SBC_VERSION}};
}

}  // namespace

// Finds the portal's directory as a sibling of the admin's: "/srv/admin/templates" gives
// "/srv/portal". This holds only while both services share a parent directory and the templates
// sit directly inside the admin's.
std::filesystem::path portal_service_dir(const std::filesystem::path& admin_templates_dir) {
  auto dir = admin_templates_dir.lexically_normal();
  // A path with a trailing slash has an empty last component, and parent_path would remove only
  // that. Without this step "/srv/admin/templates/" would end up as "/srv/admin/portal".
  if (dir.filename().empty()) dir = dir.parent_path();  // "templates/"
  return dir.parent_path().parent_path() / "portal";
}

// Removes the script elements first, then fills in the version, which the second step looks for in
// the text that is left.
std::string _inert_page(const std::string& html) {
  // Offsets found in this copy are used to cut html, so lower-casing must keep each byte at its
  // position.
  const std::string lower = text::to_lower(html);
  std::string out;
  out.reserve(html.size());
  std::size_t kept_from = 0;
  // Each round copies the text between the previous script and this one. For
  // "a<script>x</script>b" the element spans 1 to 19, so "a" is copied here and "b" by the append
  // after the loop.
  for (auto [start, end] = next_script(lower, 0); start != std::string::npos; std::tie(start, end) = next_script(lower, end)) {
    out.append(html, kept_from, start - kept_from);
    kept_from = end;
  }
  out.append(html, kept_from);

  const std::string filled = std::string(VERSION_PLACEHOLDER.substr(0, VERSION_PLACEHOLDER.size() - 1)) + SBC_VERSION;
  // The search resumes after the inserted text, so the version itself is not scanned and the loop
  // moves forward each time.
  for (std::size_t at = out.find(VERSION_PLACEHOLDER); at != std::string::npos;
       at = out.find(VERSION_PLACEHOLDER, at + filled.size()))
    out.replace(at, VERSION_PLACEHOLDER.size(), filled);
  return out;
}

std::string customization_preview_html(const web::Templates& portal_env, const web::Request& request) {
  // The query only chooses between two fixed names, so its text does not become part of a template
  // path. A missing or unknown page gives the login page.
  const std::string name = web::query_field(request, "page") == "status" ? "status.html" : "login.html";
  std::string html;
  // preview_context runs inside the try as well, so an exception while reading settings or banner
  // state also yields the fallback page instead of escaping to the route handler.
  try {
    html = portal_env.render(name, preview_context(request));
  } catch (const std::exception& e) {
    logging::warning("portal preview render failed: {}", e.what());
    return PREVIEW_UNAVAILABLE;
  }
  return _inert_page(html);
}

void register_customization_preview_route(Admin& admin) {
  const auto portal = portal_service_dir(admin.dirs.templates_dir);
  // Shared ownership lets the handler keep the templates alive after this function returns, and
  // they are set up once instead of on each request.
  auto portal_env = std::make_shared<const web::Templates>(portal / "templates");
  // Mounted after the admin's own directory, whose files therefore win.
  admin.app.mount_static("/static", portal / "static");
  admin.routes.add({"GET", "/customization/preview", "customization_preview", {}, 28},
                   [portal_env](const web::Request& request, const Fields&, web::Response& response) {
                     if (require_login(request, response))
                       web::send_html(response, customization_preview_html(*portal_env, request));
                   });
}

}  // namespace quillet::quillet_admin
